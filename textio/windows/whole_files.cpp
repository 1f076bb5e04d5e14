// Files taken whole on Windows: a line appended in one write (the save
// log), the message file and the screens made once, and a screen's digest.
#include "textio/process.h"
#include "windows.h"

namespace textio {
namespace {

// How long an append waits for another's hold of the log, as a save waits
// for another's hold of the message file.
constexpr long long log_lock_wait_ms = 1000;

// Whether the file's last byte is a line feed, or it has none: a line cut
// short by a full disk ends without one.
bool ends_its_last_line(HANDLE handle) {
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(handle, &size) || size.QuadPart == 0) return true;
  OVERLAPPED at_last = {};
  at_last.Offset = static_cast<DWORD>(size.QuadPart - 1);
  at_last.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
  char last = '\n';
  DWORD got = 0;
  return !ReadFile(handle, &last, 1, &got, &at_last) || got != 1 || last == '\n';
}

}  // namespace

// Opened for appending alone, every write goes to the end; but Wine finds
// the end and then writes there, so that two nodes appending at once may
// put their lines in one place. So each append holds an exclusive lock on
// the log while it writes, waiting for another's within a second: held
// longer, the log takes nothing rather than have a line written over
// another's. A log whose system takes no lock is appended to without one;
// a log that is not a disk file is one that cannot be written.
bool append_to_file(const char* path, const char* bytes, int count) {
  HANDLE handle = detail::open_file(path, FILE_APPEND_DATA | GENERIC_READ, OPEN_ALWAYS, 0);
  if (handle == INVALID_HANDLE_VALUE) handle = detail::open_file(path, FILE_APPEND_DATA, OPEN_ALWAYS, 0);
  if (handle == INVALID_HANDLE_VALUE) return false;
  if (!detail::is_disk_file(handle)) {
    CloseHandle(handle);
    return false;
  }
  const detail::FileLock lock =
      detail::lock_whole_file(detail::handle_number(handle), true, detail::monotonic_ms() + log_lock_wait_ms);
  const bool locked = lock == detail::FileLock::held;
  if (lock == detail::FileLock::busy) {
    CloseHandle(handle);
    return false;
  }
  // A line cut short before is ended first, in the same write, so that no
  // line is ever glued to the one before it.
  static char line[2 * 1024 + 1];
  const bool ended = ends_its_last_line(handle);
  const int prefix = ended ? 0 : 1;
  bool whole = false;
  if (count + prefix <= static_cast<int>(sizeof line)) {
    line[0] = '\n';
    for (int i = 0; i < count; ++i) line[prefix + i] = bytes[i];
    whole = detail::write_all(detail::handle_number(handle), line, count + prefix);
  } else {
    whole = (ended || detail::write_all(detail::handle_number(handle), "\n", 1)) &&
            detail::write_all(detail::handle_number(handle), bytes, count);
  }
  OVERLAPPED from_start = {};
  if (locked) (void)UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &from_start);
  const bool closed = CloseHandle(handle) != 0;
  return whole && closed;
}

// The mode is the POSIX door's: a Windows file takes its folder's access
// list.
bool create_file_once(const char* name, const unsigned char* bytes, int count, unsigned /*mode*/, unsigned /*always*/,
                      char* found, int capacity, bool* created) {
  *created = false;
  if (find_file_name(name, found, capacity)) return true;
  const HANDLE handle = detail::open_file(name, GENERIC_WRITE | DELETE, CREATE_NEW, 0);
  if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
    // Made by someone else since the look-up.
    find_file_name(name, found, capacity);
    return true;
  }
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool good = detail::write_all(detail::handle_number(handle), bytes, count);
  if (!good) {
    FILE_DISPOSITION_INFO remove = {static_cast<BOOLEAN>(TRUE)};
    (void)SetFileInformationByHandle(handle, FileDispositionInfo, &remove, sizeof remove);
  }
  if (!CloseHandle(handle)) good = false;
  if (!good) return false;
  *created = true;
  // Named as the folder now lists it: a name's code page 437 bytes in
  // UTF-8.
  find_file_name(name, found, capacity);
  return true;
}

bool file_sha256(const char* name, unsigned char* digest) {
  const HANDLE handle = detail::open_file(name, GENERIC_READ, OPEN_EXISTING, 0);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool good = detail::is_disk_file(handle) && detail::handle_sha256(detail::handle_number(handle), digest);
  CloseHandle(handle);
  return good;
}

// The entry itself, opened without following it, says whether it is a
// reparse point; Wine shows a Unix link as a plain file, whose final path is
// then the far end's.
bool is_symbolic_link(const char* name) {
  const HANDLE entry = detail::open_file(name, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
  if (entry == INVALID_HANDLE_VALUE) return false;
  FILE_BASIC_INFO basic = {};
  const bool reparse = GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof basic) != 0 &&
                       (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  CloseHandle(entry);
  if (reparse) return true;
  static wchar_t final_path[detail::wide_path_capacity];
  static wchar_t directory_path[detail::wide_path_capacity];
  static wchar_t own_name[detail::wide_path_capacity];
  const HANDLE file = detail::open_file(name, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  const HANDLE directory = detail::open_file(".", FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  const DWORD file_length =
      file == INVALID_HANDLE_VALUE
          ? 0
          : GetFinalPathNameByHandleW(file, final_path, detail::wide_path_capacity, FILE_NAME_NORMALIZED);
  const DWORD directory_length =
      directory == INVALID_HANDLE_VALUE
          ? 0
          : GetFinalPathNameByHandleW(directory, directory_path, detail::wide_path_capacity, FILE_NAME_NORMALIZED);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (directory != INVALID_HANDLE_VALUE) CloseHandle(directory);
  // What cannot be told is taken as the entry itself, as before.
  if (file_length == 0 || file_length >= static_cast<DWORD>(detail::wide_path_capacity) || directory_length == 0 ||
      directory_length >= static_cast<DWORD>(detail::wide_path_capacity) ||
      !detail::wide_name(last_path_part(name), own_name, detail::wide_path_capacity))
    return false;
  // The final path is the directory's, a separator (a drive's root ends
  // with its own) and the entry's name, in any case of the letters.
  const DWORD separator = directory_path[directory_length - 1] == L'\\' ? 0 : 1;
  const int own_length = lstrlenW(own_name);
  if (file_length != directory_length + separator + static_cast<DWORD>(own_length)) return true;
  if (separator == 1 && final_path[directory_length] != L'\\') return true;
  const auto same = [](const wchar_t* one, const wchar_t* other, int length) {
    return CompareStringOrdinal(one, length, other, length, TRUE) == CSTR_EQUAL;
  };
  return !same(final_path, directory_path, static_cast<int>(directory_length)) ||
         !same(final_path + directory_length + separator, own_name, own_length);
}

}  // namespace textio
