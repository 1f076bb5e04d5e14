// Files on Windows: opening the files the door reads, whole-file locks, and
// the system's errors in the C library's numbers.
//
// Every open shares reading, writing and deleting, so that the door never
// keeps another node, a reader of an older kind or the sysop's editor out.
// Links are followed as the system follows them.
#include <cerrno>

#include "textio/text_files.h"
#include "windows.h"

namespace textio {
namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr long long sharing_wait_ms = 1000;
constexpr DWORD retry_ms = 5;

// Notes why an open failed, where the caller wants to know; always nullptr.
TextStream* failed(Failure* failure, int error, const char* words = nullptr) {
  if (failure != nullptr) *failure = Failure{error, words};
  return nullptr;
}

TextStream* system_failure(Failure* failure) { return failed(failure, detail::error_number(GetLastError())); }

// Opens an existing file for reading, under the spelling of its fixed name
// that find_file_name takes: for a name with other spellings, always (the
// system's own open would take the first case variant it met); for another,
// when the name itself is not there.
HANDLE open_for_reading(const char* name) {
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

TextStream* reading_stream(HANDLE handle, Failure* failure) {
  TextStream* stream = detail::stream_on_handle(detail::handle_number(handle), false);
  if (stream != nullptr) return stream;
  CloseHandle(handle);
  return failed(failure, 0, "no stream free");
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

bool detail::lock_whole_file(HANDLE handle, bool exclusive, long long deadline_ms) {
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  for (;;) {
    OVERLAPPED from_start = {};
    if (LockFileEx(handle, flags, 0, MAXDWORD, MAXDWORD, &from_start)) return true;
    const DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION || monotonic_ms() >= deadline_ms) {
      SetLastError(error);
      return false;
    }
    Sleep(retry_ms);
  }
}

TextStream* open_text_file(const char* name, Failure* failure) {
  if (is_directory(name)) return failed(failure, EISDIR);
  const HANDLE handle = open_for_reading(name);
  if (handle == INVALID_HANDLE_VALUE) return system_failure(failure);
  return reading_stream(handle, failure);
}

TextStream* open_data_file(const char* name, Failure* failure) {
  if (is_directory(name)) return failed(failure, EISDIR);
  const HANDLE handle = open_for_reading(name);
  if (handle == INVALID_HANDLE_VALUE) return system_failure(failure);
  if (!detail::is_disk_file(handle)) {
    CloseHandle(handle);
    return failed(failure, 0, detail::not_regular_words);
  }
  TextStream* stream = reading_stream(handle, failure);
  if (stream != nullptr) detail::limit_reading(stream, data_file_limit);
  return stream;
}

TextStream* open_shared_data_file(const char* name, Failure* failure) {
  TextStream* stream = open_data_file(name, failure);
  if (stream == nullptr) return nullptr;
  const HANDLE handle = detail::system_handle(detail::stream_handle(stream));
  if (detail::lock_whole_file(handle, false, detail::monotonic_ms() + sharing_wait_ms)) return stream;
  const DWORD error = GetLastError();
  detail::discard_stream(stream);
  return error == ERROR_LOCK_VIOLATION ? failed(failure, 0, detail::busy_words)
                                       : failed(failure, detail::error_number(error));
}

}  // namespace textio
