// Replacing a file whole, over the platform's steps (internal.h): the one
// replacement under way, its content put in place under the lock on the old
// file, by the rename of a new copy or by the rewrite in place, and begun
// again on the file another node's rename put under the name.
#include "internal.h"
#include "replacement.h"

namespace textio {

bool detail::note_failure(Replacement* replacement, const char* words) {
  replacement->failure = words == nullptr ? system_failure() : Failure{0, words};
  return false;
}

namespace {

using detail::note_failure;

using detail::ReplaceStep;

// The one replacement under way.
Replacement the_replacement{};
bool replacement_in_use = false;

// The replacement let go of, for a step that failed (why noted first).
ReplaceStep failed_step(Replacement* replacement) {
  detail::drop_replacement(replacement);
  return ReplaceStep::failed;
}

// The new content as it goes to disk, from the stream's buffer, while
// nothing of it has been written out: its length, or -1.
int pending_content(const Replacement* replacement, unsigned char* content) {
  const int length = detail::pending_output(replacement->stream, content);
  if (length < 0 || (replacement->handle >= 0 && detail::file_position(replacement->handle) != 0)) return -1;
  return length;
}

ReplaceStep put_in_place(Replacement* replacement, unsigned char* content, int length,
                         detail::FirstWaitDeadline* deadline) {
  if (length < 0) {
    note_failure(replacement, "too long to be rewritten in place");
    return failed_step(replacement);
  }
  const ReplaceStep held = detail::hold_old_file(replacement, deadline->get(), true);
  if (held == ReplaceStep::begin_again) return held;
  if (held == ReplaceStep::failed || !detail::rewrite_in_place(replacement, content, length))
    return failed_step(replacement);
  // The close lets go of the lock.
  detail::drop_replacement(replacement);
  return ReplaceStep::done;
}

// Writes the new copy whole and flushes it: from content, or (length -1)
// what the stream holds.
bool write_copy(Replacement* replacement, const unsigned char* content, int length) {
  if (length < 0) return sync_file(replacement->stream) == 0;
  return detail::write_all(replacement->handle, content, length) && detail::sync_handle(replacement->handle);
}

// The copy closed once renamed, through its stream when it has one: after
// the flush nothing is pending, so a close can fail only in itself, and the
// stream is released either way.
bool close_renamed_copy(Replacement* replacement) {
  const bool closed =
      replacement->stream != nullptr ? close_file(replacement->stream) == 0 : detail::close_handle(replacement->handle);
  if (!closed) note_failure(replacement);
  replacement->stream = nullptr;
  replacement->handle = -1;
  return closed;
}

// in_place: the same content in a buffer with room for the rewrite's
// Ctrl-Z, when a rewrite in place may stand in for a refused rename;
// nullptr when it may not.
ReplaceStep put_by_rename(Replacement* replacement, const unsigned char* content, int length, unsigned char* in_place,
                          detail::FirstWaitDeadline* deadline) {
  if (!write_copy(replacement, content, length)) {
    note_failure(replacement);
    return failed_step(replacement);
  }
  const ReplaceStep held = detail::hold_old_file(replacement, deadline->get(), false);
  if (held == ReplaceStep::failed) return failed_step(replacement);
  if (held == ReplaceStep::begin_again) return held;
  const ReplaceStep renamed = detail::rename_copy(replacement);
  if (renamed != ReplaceStep::done) {
    detail::drop_copy(replacement);
    // A file that came under the name meanwhile: the save goes onto it.
    if (renamed == ReplaceStep::begin_again) return renamed;
    // Refused (a sticky directory, a folder that lets no file be renamed in
    // it): the old file, when it is still held, is rewritten in place under
    // the lock already held.
    if (renamed != ReplaceStep::refused || replacement->old_handle < 0 || in_place == nullptr)
      return failed_step(replacement);
    if (!detail::rewrite_in_place(replacement, in_place, length)) return failed_step(replacement);
    detail::drop_replacement(replacement);
    return ReplaceStep::done;
  }
  replacement->temporary[0] = '\0';
  // Readers wait for the rename only, not for the flushes after it.
  if (replacement->old_handle >= 0) detail::close_handle(replacement->old_handle);
  replacement->old_handle = -1;
  const bool closed = close_renamed_copy(replacement);
  const bool finished = detail::finish_rename(replacement);
  return closed && finished ? ReplaceStep::done : ReplaceStep::failed;
}

// Begins the save again on the file another node's save put under the name,
// within the same second: a new copy made for it, its attributes taken
// again. may: the content can be written once more. False when it cannot.
bool begin_again(Replacement* replacement, detail::FirstWaitDeadline* deadline, bool may) {
  detail::drop_replacement(replacement);
  if (!may || deadline->passed()) return note_failure(replacement, "other nodes' saves kept replacing it for a second");
  if (detail::prepare_replacement(replacement, replacement->looked_up)) return true;
  detail::drop_replacement(replacement);
  return false;
}

int commit_content(Replacement* replacement) {
  if (replacement->stream == nullptr) {
    note_failure(replacement, "no stream to write it");
    detail::drop_replacement(replacement);
    return -1;
  }
  unsigned char content[2 * stream_buffer_size + 1];
  const int length = pending_content(replacement, content);
  // Content that fits the stream's buffer is written from here on, so that
  // a save that begins again can write it once more; a longer one (never a
  // message) is already on its way through the stream.
  if (length >= 0 || replacement->handle < 0) {
    detail::release_stream(replacement->stream);
    replacement->stream = nullptr;
  }
  // Where the platform would rather rewrite the old file, the copy made for
  // a commit of bytes goes unused.
  if (replacement->rewrite_preferred && length >= 0 && replacement->handle >= 0) detail::drop_copy(replacement);
  detail::FirstWaitDeadline deadline;  // set at the first wait for the lock
  for (;;) {
    const ReplaceStep step = replacement->handle < 0 ? put_in_place(replacement, content, length, &deadline)
                                                     : put_by_rename(replacement, content, length,
                                                                     length >= 0 ? content : nullptr, &deadline);
    if (step != ReplaceStep::begin_again) return step == ReplaceStep::done ? 0 : -1;
    if (!begin_again(replacement, &deadline, length >= 0)) return -1;
  }
}

int commit_bytes(Replacement* replacement, const unsigned char* bytes, int count) {
  detail::FirstWaitDeadline deadline;  // set at the first wait for the lock
  for (;;) {
    // Only a new copy takes the bytes: the begin chose a rewrite in place, or
    // the rename is refused, and the file stays as it was.
    if (replacement->handle < 0 || replacement->stream != nullptr) {
      note_failure(replacement, "no new copy can stand in for it");
      detail::drop_replacement(replacement);
      return -1;
    }
    const ReplaceStep step = put_by_rename(replacement, bytes, count, nullptr, &deadline);
    if (step != ReplaceStep::begin_again) return step == ReplaceStep::done ? 0 : -1;
    if (!begin_again(replacement, &deadline, true)) return -1;
  }
}

// The replacement's end, whatever the commit gave: its failure or its
// notice told, and the one replacement free again.
int end_replacement(Replacement* replacement, int result, Failure* failure, const char** notice) {
  if (result != 0) *failure = replacement->failure;
  if (notice != nullptr) *notice = result == 0 ? replacement->notice : nullptr;
  replacement_in_use = false;
  return result;
}

}  // namespace

Replacement* begin_replacement(const char* name, Failure* failure) {
  if (replacement_in_use) {
    *failure = Failure{0, "another replacement is under way"};
    return nullptr;
  }
  Replacement* const replacement = &the_replacement;
  *replacement = Replacement{};
  replacement->looked_up = name;
  if (detail::prepare_replacement(replacement, name)) {
    replacement_in_use = true;
    return replacement;
  }
  detail::drop_replacement(replacement);
  *failure = replacement->failure;
  return nullptr;
}

TextStream* open_replacement(Replacement* replacement) {
  // The stream writes through the handle the copy was created with:
  // opening it again by name would follow whatever someone who may write
  // the directory had put in its place meanwhile. A rewrite in place keeps
  // the whole content in the stream's buffer until the commit; the stream
  // then writes to no handle of its own.
  replacement->stream = detail::stream_on_handle(replacement->handle, true);
  return replacement->stream;
}

int commit_replacement(Replacement* replacement, Failure* failure, const char** notice) {
  return end_replacement(replacement, commit_content(replacement), failure, notice);
}

int commit_replacement_bytes(Replacement* replacement, const unsigned char* bytes, int count, Failure* failure) {
  return end_replacement(replacement, commit_bytes(replacement, bytes, count), failure, nullptr);
}

void abandon_replacement(Replacement* replacement) {
  detail::drop_replacement(replacement);
  replacement_in_use = false;
}

int replace_file_bytes(const char* name, const unsigned char* bytes, int count) {
  Failure ignored;
  Replacement* const replacement = begin_replacement(name, &ignored);
  if (replacement == nullptr) return -1;
  return commit_replacement_bytes(replacement, bytes, count, &ignored);
}

}  // namespace textio
