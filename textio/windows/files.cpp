// Files on Windows: opening the files the door reads, whole-file locks, and
// the system's errors in the C library's numbers.
//
// Every open shares reading, writing and deleting, so that the door never
// keeps another node, a reader of an older kind or the sysop's editor out.
// Links are followed as the system follows them.
#include <cerrno>

#include "textio/text_files.h"
#include "win32.h"

namespace textio {
namespace {

constexpr long long sharing_wait_ms = 1000;
constexpr DWORD retry_ms = 5;

// Opens an existing file for reading, under the spelling of its fixed name
// that find_file_name takes: for a name with other spellings, always (the
// system's own open would take the first case variant it met); for another,
// when the name itself is not there.
HANDLE open_existing(const char* name) {
  char found[path_capacity];
  detail::NameSpellings spellings;
  detail::spell_fixed_name(name, &spellings);
  if (spellings.count > 1)
    return detail::open_file(find_file_name(name, found, sizeof found) ? found : name, GENERIC_READ, OPEN_EXISTING, 0);
  HANDLE handle = detail::open_file(name, GENERIC_READ, OPEN_EXISTING, 0);
  if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND) return handle;
  if (!find_file_name(name, found, sizeof found)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return detail::open_file(found, GENERIC_READ, OPEN_EXISTING, 0);
}

bool is_directory(const char* name) {
  wchar_t wide[detail::wide_path_capacity];
  if (!detail::wide_name(name, wide, detail::wide_path_capacity)) return false;
  const DWORD attributes = GetFileAttributesW(wide);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

int detail::error_number(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    default:
      return EIO;
  }
}

HANDLE detail::open_file(const char* name, DWORD access, DWORD disposition, DWORD flags) {
  wchar_t wide[wide_path_capacity];
  if (!wide_name(name, wide, wide_path_capacity)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  const long long deadline = monotonic_ms() + sharing_wait_ms;
  for (;;) {
    const HANDLE handle =
        CreateFileW(wide, access, share_all, nullptr, disposition, flags | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION || monotonic_ms() >= deadline) {
      return handle;
    }
    Sleep(retry_ms);
  }
}

bool detail::is_disk_file(HANDLE handle) { return GetFileType(handle) == FILE_TYPE_DISK; }

bool detail::final_path(HANDLE handle, wchar_t* path, int capacity) {
  const DWORD length =
      GetFinalPathNameByHandleW(handle, path, static_cast<DWORD>(capacity), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  return length > 0 && length < static_cast<DWORD>(capacity);
}

detail::FileLock detail::lock_whole_file(int handle, bool exclusive, long long deadline_ms) {
  const HANDLE file = system_handle(handle);
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  for (;;) {
    OVERLAPPED from_start = {};
    if (LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &from_start)) return FileLock::held;
    const DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION || monotonic_ms() >= deadline_ms) {
      SetLastError(error);
      return error == ERROR_LOCK_VIOLATION ? FileLock::busy : FileLock::failed;
    }
    Sleep(retry_ms);
  }
}

// A directory is told by its name: an open for reading, without the flag
// for directories, would only be refused. The access time is the file
// system's to keep (NTFS writes it late, if at all).
int detail::open_for_reading(const char* name, FileKind* kind, Failure* failure, bool /*keep_access_time*/) {
  *kind = FileKind::other;
  if (is_directory(name)) {
    *kind = FileKind::directory;
    return -1;
  }
  const HANDLE handle = open_existing(name);
  if (handle == INVALID_HANDLE_VALUE) {
    if (failure != nullptr) *failure = Failure{error_number(GetLastError()), nullptr};
    return -1;
  }
  if (is_disk_file(handle)) *kind = FileKind::regular;
  return handle_number(handle);
}

// A name here always finds the file it names now.
bool detail::replaced_elsewhere(int /*error*/) { return false; }
void detail::look_up_name_afresh(const char* /*name*/) {}

}  // namespace textio
