// Replacing a file whole on Windows: a new copy beside the old file,
// marked for deletion on its close until just before it takes the old
// name, so that a door killed during the save leaves nothing behind; then
// flushed and moved over the old name. A reader who holds the old file
// open keeps the move out for a moment: it is tried again for a second.
#include <cerrno>

#include "textio/replacement.h"
#include "windows.h"

namespace textio {

// The replacement's state (replacement.h keeps it opaque).
struct Replacement {
  const char* looked_up = nullptr;    // the name begin_replacement was given, alive until the end
  char name[path_capacity];           // the file replaced
  char temporary[path_capacity];      // the new copy's name, while it has one
  int handle = -1;                    // the new copy; -1 for a rewrite in place
  int old_handle = -1;                // the old file open for writing, when there is one
  bool old_readable = false;          // old_handle may read it too
  unsigned long long old_device = 0;  // the old file, as its name must still find it
  unsigned long long old_inode = 0;
  TextStream* stream = nullptr;  // writing the new content
  Failure failure;               // why begin or commit failed
};

namespace {

constexpr long long move_wait_ms = 1000;
constexpr DWORD retry_ms = 5;
constexpr char copy_prefix[] = ".qovi-new-";

bool note_failure(Replacement* replacement, DWORD error) {
  replacement->failure = Failure{detail::error_number(error), nullptr};
  return false;
}

HANDLE copy_handle(const Replacement* replacement) { return detail::system_handle(replacement->handle); }

// Whether the copy goes when its last handle closes.
bool mark_for_deletion(const Replacement* replacement, bool marked) {
  FILE_DISPOSITION_INFO disposition = {static_cast<BOOLEAN>(marked)};
  return SetFileInformationByHandle(copy_handle(replacement), FileDispositionInfo, &disposition, sizeof disposition) !=
         0;
}

// The copy's name: the old file's folder, then .qovi-new-, the process's
// number and the try's.
bool name_copy(Replacement* replacement, int attempt) {
  const char* part = last_path_part(replacement->name);
  const int folder = static_cast<int>(part - replacement->name);
  char number[32];
  int digits = 0;
  for (unsigned long long value = GetCurrentProcessId() * 100ULL + static_cast<unsigned>(attempt);
       value != 0 || digits == 0; value /= 10)
    number[digits++] = static_cast<char>('0' + value % 10);
  const int length = folder + static_cast<int>(sizeof copy_prefix - 1) + digits;
  if (length >= path_capacity) return false;
  char* out = replacement->temporary;
  for (int i = 0; i < folder; ++i) *out++ = replacement->name[i];
  for (const char* at = copy_prefix; *at != '\0'; ++at) *out++ = *at;
  while (digits > 0) *out++ = number[--digits];
  *out = '\0';
  return true;
}

bool make_copy(Replacement* replacement) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!name_copy(replacement, attempt)) return note_failure(replacement, ERROR_FILENAME_EXCED_RANGE);
    const HANDLE copy = detail::open_file(replacement->temporary, GENERIC_READ | GENERIC_WRITE | DELETE, CREATE_NEW, 0);
    if (copy == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) continue;
    if (copy == INVALID_HANDLE_VALUE) return note_failure(replacement, GetLastError());
    replacement->handle = detail::handle_number(copy);
    if (mark_for_deletion(replacement, true)) return true;
    const DWORD error = GetLastError();
    CloseHandle(copy);
    replacement->handle = -1;
    return note_failure(replacement, error);
  }
  return note_failure(replacement, ERROR_FILE_EXISTS);
}

// Only a file that may be written is replaced.
bool may_replace(Replacement* replacement) {
  wchar_t wide[detail::wide_path_capacity];
  if (!detail::wide_name(replacement->name, wide, detail::wide_path_capacity))
    return note_failure(replacement, ERROR_FILENAME_EXCED_RANGE);
  const DWORD attributes = GetFileAttributesW(wide);
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;  // made anew
  if ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return note_failure(replacement, ERROR_ACCESS_DENIED);
  const HANDLE old = detail::open_file(replacement->name, GENERIC_WRITE, OPEN_EXISTING, 0);
  if (old == INVALID_HANDLE_VALUE) return note_failure(replacement, GetLastError());
  CloseHandle(old);
  return true;
}

void drop_copy(Replacement* replacement) {
  if (replacement->stream != nullptr) {
    detail::discard_stream(replacement->stream);
  } else if (replacement->handle >= 0) {
    CloseHandle(copy_handle(replacement));
  }
  replacement->stream = nullptr;
  replacement->handle = -1;
  replacement->temporary[0] = '\0';
}

// The copy, written and flushed, takes the old name.
int move_copy(Replacement* replacement) {
  if (!mark_for_deletion(replacement, false)) {
    note_failure(replacement, GetLastError());
    drop_copy(replacement);
    return -1;
  }
  const bool closed = replacement->stream != nullptr ? close_file(replacement->stream) == 0
                                                     : CloseHandle(copy_handle(replacement)) != 0;
  replacement->stream = nullptr;
  replacement->handle = -1;
  wchar_t from[detail::wide_path_capacity];
  wchar_t to[detail::wide_path_capacity];
  (void)detail::wide_name(replacement->temporary, from, detail::wide_path_capacity);
  (void)detail::wide_name(replacement->name, to, detail::wide_path_capacity);
  const long long deadline = detail::monotonic_ms() + move_wait_ms;
  for (;;) {
    if (closed && MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      replacement->temporary[0] = '\0';
      return 0;
    }
    const DWORD error = closed ? GetLastError() : ERROR_WRITE_FAULT;
    const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    if (!held || detail::monotonic_ms() >= deadline) {
      note_failure(replacement, error);
      DeleteFileW(from);
      replacement->temporary[0] = '\0';
      return -1;
    }
    Sleep(retry_ms);
  }
}

}  // namespace

namespace {

int begin_on(Replacement* replacement, const char* name) {
  *replacement = Replacement{};
  replacement->looked_up = name;
  find_file_name(name, replacement->name, path_capacity);
  if (may_replace(replacement) && make_copy(replacement)) return 0;
  drop_copy(replacement);
  return -1;
}

TextStream* open_on(Replacement* replacement) {
  replacement->stream = detail::stream_on_handle(replacement->handle, true);
  return replacement->stream;
}

int commit_on(Replacement* replacement) {
  if (replacement->stream == nullptr) {
    replacement->failure = Failure{0, "no stream to write it"};
    drop_copy(replacement);
    return -1;
  }
  if (sync_file(replacement->stream) != 0) {
    note_failure(replacement, GetLastError());
    drop_copy(replacement);
    return -1;
  }
  return move_copy(replacement);
}

int commit_bytes_on(Replacement* replacement, const unsigned char* bytes, int count) {
  if (replacement->handle < 0 || replacement->stream != nullptr) {
    replacement->failure = Failure{0, "no new copy can stand in for it"};
    drop_copy(replacement);
    return -1;
  }
  if (!detail::write_all(replacement->handle, bytes, count) || !FlushFileBuffers(copy_handle(replacement))) {
    note_failure(replacement, GetLastError());
    drop_copy(replacement);
    return -1;
  }
  return move_copy(replacement);
}

void abandon_on(Replacement* replacement) { drop_copy(replacement); }

// The one replacement under way.
Replacement the_replacement;
bool replacement_in_use = false;

// The replacement's end, whatever the commit gave: its failure told, and
// the one replacement free again.
int end_replacement(Replacement* replacement, int result, Failure* failure) {
  if (result != 0) *failure = replacement->failure;
  replacement_in_use = false;
  return result;
}

}  // namespace

Replacement* begin_replacement(const char* name, Failure* failure) {
  if (replacement_in_use) {
    *failure = Failure{0, "another replacement is under way"};
    return nullptr;
  }
  if (begin_on(&the_replacement, name) != 0) {
    *failure = the_replacement.failure;
    return nullptr;
  }
  replacement_in_use = true;
  return &the_replacement;
}

TextStream* open_replacement(Replacement* replacement) { return open_on(replacement); }

int commit_replacement(Replacement* replacement, Failure* failure) {
  return end_replacement(replacement, commit_on(replacement), failure);
}

int commit_replacement_bytes(Replacement* replacement, const unsigned char* bytes, int count, Failure* failure) {
  return end_replacement(replacement, commit_bytes_on(replacement, bytes, count), failure);
}

void abandon_replacement(Replacement* replacement) {
  abandon_on(replacement);
  replacement_in_use = false;
}

}  // namespace textio
