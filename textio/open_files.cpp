// The opening of the files the door reads: which ones a stream is had on
// (a screen, a data file), how far a data file is read, and the shared lock
// a data file a save may rewrite is read under.
#include <cerrno>

#include "internal.h"
#include "text_files.h"

namespace textio {
namespace {

// Notes why an open failed, where the caller wants to know; always nullptr.
TextStream* failed(Failure* failure, Failure why) {
  if (failure != nullptr) *failure = why;
  return nullptr;
}

TextStream* reading_stream(int handle, Failure* failure) {
  TextStream* stream = detail::stream_on_handle(handle, false);
  if (stream != nullptr) return stream;
  (void)detail::close_handle(handle);
  return failed(failure, Failure{0, "no stream free"});
}

// The handle of an existing file that is no directory, for reading.
int open_no_directory(const char* name, detail::FileKind* kind, Failure* failure, bool keep_access_time = false) {
  const int handle = detail::open_for_reading(name, kind, failure, keep_access_time);
  if (*kind == detail::FileKind::directory) failed(failure, Failure{EISDIR, nullptr});
  return handle;
}

TextStream* open_data_stream(const char* name, Failure* failure, bool keep_access_time) {
  detail::FileKind kind = detail::FileKind::other;
  const int handle = open_no_directory(name, &kind, failure, keep_access_time);
  if (handle < 0) return nullptr;
  if (kind != detail::FileKind::regular) {
    (void)detail::close_handle(handle);
    return failed(failure, Failure{0, detail::not_regular_words});
  }
  TextStream* stream = reading_stream(handle, failure);
  if (stream != nullptr) detail::limit_reading(stream, data_file_limit);
  return stream;
}

}  // namespace

TextStream* open_text_file(const char* name, Failure* failure) {
  detail::FileKind kind = detail::FileKind::other;
  const int handle = open_no_directory(name, &kind, failure);
  return handle < 0 ? nullptr : reading_stream(handle, failure);
}

TextStream* open_data_file(const char* name, Failure* failure) { return open_data_stream(name, failure, false); }

TextStream* open_shared_data_file(const char* name, Failure* failure) {
  // The wait for the lock or for a replaced file counts from the first time
  // it is needed: a file locked and read at once reads no clock.
  detail::FirstWaitDeadline deadline;
  for (;;) {
    // Each save makes the file new: its first read would write the inode
    // again for the access time, a journal entry in the run after every save.
    TextStream* stream = open_data_stream(name, failure, true);
    if (stream == nullptr) return nullptr;
    // Where the system has no such locks, there are no rewrites in place
    // either: the file is then only ever replaced whole. The first block is
    // read under the lock, so that a file replaced on another machine since
    // the open is found again before anything of it is taken.
    const int handle = detail::stream_handle(stream);
    // Without a deadline yet, one try; a lock that is held waits.
    detail::FileLock lock = detail::lock_whole_file(handle, false, deadline.at);
    if (lock == detail::FileLock::busy && deadline.at == 0)
      lock = detail::lock_whole_file(handle, false, deadline.get());
    const bool locked = lock == detail::FileLock::held || lock == detail::FileLock::unsupported;
    if (locked && detail::read_ahead(stream)) return stream;
    const Failure why = detail::system_failure();
    if (lock != detail::FileLock::busy && detail::replaced_elsewhere(why.error) && !deadline.passed()) {
      detail::discard_stream(stream);
      detail::look_up_name_afresh(name);
      continue;
    }
    if (locked) return stream;
    detail::discard_stream(stream);
    return failed(failure, lock == detail::FileLock::busy ? Failure{0, lock_held_words} : why);
  }
}

}  // namespace textio
