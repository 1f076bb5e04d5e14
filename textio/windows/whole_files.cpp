// Files taken whole on Windows: the log opened for appending under its
// lock, a file made once, and whether a name leads elsewhere.
#include "textio/process.h"
#include "win32.h"

namespace textio::detail {

// Opened for appending alone, every write goes to the end; but Wine finds
// the end and then writes there, so that two nodes appending at once may
// put their lines in one place. So each append holds an exclusive lock on
// the log while it writes, waiting for another's within a second: held
// longer, the log takes nothing rather than have a line written over
// another's. A log whose system takes no lock is appended to without one; a
// log that is not a disk file is one that cannot be written.
int open_for_appending(const char* path, long long* size) {
  HANDLE handle = open_file(path, FILE_APPEND_DATA | GENERIC_READ, OPEN_ALWAYS, 0);
  if (handle == INVALID_HANDLE_VALUE) handle = open_file(path, FILE_APPEND_DATA, OPEN_ALWAYS, 0);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  if (!is_disk_file(handle) ||
      lock_whole_file(handle_number(handle), true, monotonic_ms() + save_wait_ms) == FileLock::busy) {
    CloseHandle(handle);
    return -1;
  }
  LARGE_INTEGER held_size = {};
  *size = GetFileSizeEx(handle, &held_size) ? held_size.QuadPart : -1;
  return handle_number(handle);
}

// The lock is let go before the close, which may leave it for a while; a
// log taken without one refuses the unlock, which changes nothing.
bool close_appended(int handle) {
  const HANDLE log = system_handle(handle);
  OVERLAPPED from_start = {};
  (void)UnlockFileEx(log, 0, MAXDWORD, MAXDWORD, &from_start);
  return CloseHandle(log) != 0;
}

bool read_byte_at(int handle, long long offset, unsigned char* byte) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  return ReadFile(system_handle(handle), byte, 1, &got, &at) && got == 1;
}

// The mode is the POSIX door's: a Windows file takes its folder's access
// list.
NewFile make_new_file(const char* name, const unsigned char* bytes, int count, unsigned /*mode*/, unsigned /*always*/) {
  const HANDLE handle = open_file(name, GENERIC_WRITE | DELETE, CREATE_NEW, 0);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_EXISTS ? NewFile::exists : NewFile::failed;
  bool good = write_all(handle_number(handle), bytes, count);
  if (!good) {
    FILE_DISPOSITION_INFO remove = {static_cast<BOOLEAN>(TRUE)};
    (void)SetFileInformationByHandle(handle, FileDispositionInfo, &remove, sizeof remove);
  }
  if (!CloseHandle(handle)) good = false;
  return good ? NewFile::made : NewFile::failed;
}

// The entry itself, opened without following it, says whether it is a
// reparse point; Wine shows a Unix link as a plain file, whose final path is
// then the far end's.
bool leads_elsewhere(const char* name) {
  const HANDLE entry =
      open_file(name, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
  if (entry == INVALID_HANDLE_VALUE) return false;
  FILE_BASIC_INFO basic = {};
  const bool reparse = GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof basic) != 0 &&
                       (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  CloseHandle(entry);
  if (reparse) return true;
  static wchar_t file_path[wide_path_capacity];
  static wchar_t directory_path[wide_path_capacity];
  static wchar_t own_name[wide_path_capacity];
  const HANDLE file = open_file(name, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  const HANDLE directory = open_file(".", FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  const bool file_named = file != INVALID_HANDLE_VALUE && final_path(file, file_path, wide_path_capacity);
  const bool directory_named =
      directory != INVALID_HANDLE_VALUE && final_path(directory, directory_path, wide_path_capacity);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (directory != INVALID_HANDLE_VALUE) CloseHandle(directory);
  // What cannot be told is taken as the entry itself, as before.
  if (!file_named || !directory_named || !wide_name(last_path_part(name), own_name, wide_path_capacity)) return false;
  const auto file_length = static_cast<DWORD>(lstrlenW(file_path));
  const auto directory_length = static_cast<DWORD>(lstrlenW(directory_path));
  // The final path is the directory's, a separator (a drive's root ends
  // with its own) and the entry's name, in any case of the letters.
  const DWORD separator = directory_path[directory_length - 1] == L'\\' ? 0 : 1;
  const int own_length = lstrlenW(own_name);
  if (file_length != directory_length + separator + static_cast<DWORD>(own_length)) return true;
  if (separator == 1 && file_path[directory_length] != L'\\') return true;
  const auto same = [](const wchar_t* one, const wchar_t* other, int length) {
    return CompareStringOrdinal(one, length, other, length, TRUE) == CSTR_EQUAL;
  };
  return !same(file_path, directory_path, static_cast<int>(directory_length)) ||
         !same(file_path + directory_length + separator, own_name, own_length);
}

}  // namespace textio::detail
