// The steps of replacing a file whole (internal.h), which replace.cpp takes
// in turn: a new copy beside it, renamed over it; or, where such a copy
// cannot stand in for the old file, the old file rewritten in place under a
// lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "posix.h"
#include "textio/replacement.h"

namespace textio {
namespace {

using detail::note_failure;

using detail::ctrl_z;

// Room for every extended attribute's name, and for one value, at the sizes
// the system allows.
constexpr int attribute_capacity = 65536;
char old_attribute_names[attribute_capacity];
char new_attribute_names[attribute_capacity];
char attribute_value[attribute_capacity];

// The old file, found by its name as reading finds it, open for writing
// and, where the door's user may, reading (for its attributes, and the lock
// a rewrite or a rename takes), its status into old and where it is into
// end. The type is judged on the descriptor opened, so a name swapped
// meanwhile cannot pass, and O_NONBLOCK keeps a FIFO put in its place from
// hanging the open. A file that is not regular is refused; so is one whose
// mode has no write bit at all, which the door leaves alone even where its
// user could write it (root): it is read-only, as is one the system refuses
// to open for writing. -1 with why in failure (ENOENT: there is none).
int open_old_file_once(const char* name, detail::PathEnd* end, bool* readable, struct stat* old, Failure* failure) {
  *readable = true;
  int handle = detail::open_fixed_name(name, O_RDWR | O_NONBLOCK, end);
  if (handle < 0 && errno == EACCES && end->name[0] != '\0') {
    *readable = false;
    handle = openat(end->directory, end->name, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  }
  if (handle < 0) {
    *failure = Failure{errno, end->refused_link ? detail::refused_link_words : nullptr};
    return -1;
  }
  if (fstat(handle, old) != 0) {
    // Replaced on another machine since the open: ESTALE, not ENOENT, for
    // the caller to look again.
    *failure = Failure{detail::replaced_elsewhere(errno) ? ESTALE : errno, nullptr};
  } else if (!S_ISREG(old->st_mode)) {
    *failure = Failure{0, detail::not_regular_words};
  } else if ((old->st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    *failure = Failure{0, "read-only: its mode lets nobody write it"};
  } else {
    return handle;
  }
  close(handle);
  return -1;
}

// A name that still leads to a file another machine replaced is looked up
// afresh, for as long as a save waits for its lock.
int open_old_file(const char* name, detail::PathEnd* end, bool* readable, struct stat* old, Failure* failure) {
  detail::FirstWaitDeadline deadline;
  for (;;) {
    const int handle = open_old_file_once(name, end, readable, old, failure);
    if (handle >= 0 || failure->error != ESTALE || end->name[0] == '\0' || deadline.passed()) return handle;
    detail::look_up_afresh(end->directory, end->name);
    detail::release_path_end(end);
  }
}

// The name of the copy for one try, in the target's directory.
bool name_for_try(Replacement* replacement, int attempt) {
  const int length = std::snprintf(replacement->temporary, sizeof replacement->temporary, "%s%ld-%d",
                                   detail::copy_prefix, static_cast<long>(getpid()), attempt);
  return length >= 0 && length < static_cast<int>(sizeof replacement->temporary);
}

// Gives the copy a fresh name in the target's directory: make is tried with
// each name in turn until it succeeds (a result of 0 or more) or fails for
// another reason than a name that is taken. The result of the last try; the
// copy is left without a name when none was made.
template <typename Make>
int under_fresh_name(Replacement* replacement, Make make) {
  for (int attempt = 0; attempt < detail::copy_name_tries; ++attempt) {
    if (!name_for_try(replacement, attempt)) break;
    const int result = make(replacement->temporary);
    if (result >= 0) return result;
    if (errno != EEXIST) break;
  }
  replacement->temporary[0] = '\0';
  return -1;
}

// An unnamed file is linked into place through its /proc entry, which needs
// no privilege; without /proc it could never be named.
constexpr int proc_path_capacity = 32;

bool proc_path_of(int handle, char* proc_path) {
  const int length = std::snprintf(proc_path, proc_path_capacity, "/proc/self/fd/%d", handle);
  return length > 0 && length < proc_path_capacity;
}

bool can_be_named_later(int handle) {
  char proc_path[proc_path_capacity];
  struct stat status = {};
  return proc_path_of(handle, proc_path) && stat(proc_path, &status) == 0;
}

// The new copy, empty and only the door's: unnamed where the file system
// allows it, so that a killed save leaves nothing; else under a fresh name.
// -1 with errno when it cannot be made.
int create_copy(Replacement* replacement) {
  replacement->temporary[0] = '\0';
  const int unnamed = openat(replacement->platform.directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0) {
    if (can_be_named_later(unnamed)) return unnamed;
    close(unnamed);
  } else if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENOSPC || errno == EDQUOT) {
    return -1;  // a named copy would fail the same way
  }
  return under_fresh_name(replacement, [replacement](const char* name) {
    return openat(replacement->platform.directory, name, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
  });
}

// Links the unnamed copy under a fresh name, just before the rename.
bool name_copy(Replacement* replacement) {
  char proc_path[proc_path_capacity];
  if (!proc_path_of(replacement->handle, proc_path)) return false;
  return under_fresh_name(replacement, [replacement, &proc_path](const char* name) {
           return linkat(AT_FDCWD, proc_path, replacement->platform.directory, name, AT_SYMLINK_FOLLOW);
         }) == 0;
}

bool is_listed(const char* name, const char* names, ssize_t length) {
  for (const char* at = names; at < names + length; at += std::strlen(at) + 1)
    if (std::strcmp(at, name) == 0) return true;
  return false;
}

// Gives the new copy exactly the old file's extended attributes (its access
// list among them): copied one by one, and whatever the copy has beyond
// them (an access list inherited from the directory) removed. False when
// any of it cannot be done.
bool copy_extended_attributes(int from, int to) {
  ssize_t listed = flistxattr(from, old_attribute_names, sizeof old_attribute_names);
  if (listed < 0) {
    if (errno != ENOTSUP) return false;
    listed = 0;  // a file system without them: there is nothing to carry
  }
  for (const char* name = old_attribute_names; name < old_attribute_names + listed; name += std::strlen(name) + 1) {
    const ssize_t size = fgetxattr(from, name, attribute_value, sizeof attribute_value);
    if (size < 0 || fsetxattr(to, name, attribute_value, static_cast<std::size_t>(size), 0) != 0) return false;
  }
  const ssize_t now = flistxattr(to, new_attribute_names, sizeof new_attribute_names);
  if (now < 0) return errno == ENOTSUP && listed == 0;
  for (const char* name = new_attribute_names; name < new_attribute_names + now; name += std::strlen(name) + 1) {
    if (!is_listed(name, old_attribute_names, listed) && fremovexattr(to, name) != 0) return false;
  }
  return true;
}

// Whether the new copy now carries the old file's owner, group, mode and
// extended attributes. Another user's file, or a group the door's user is
// not in, cannot be given to the copy: the old file is then rewritten in
// place, which keeps them all.
bool carry_attributes(int old_handle, int copy, const struct stat& old) {
  if (fchown(copy, old.st_uid, old.st_gid) != 0) return false;
  if (!copy_extended_attributes(old_handle, copy)) return false;
  if (fchmod(copy, old.st_mode & 07777) != 0) return false;
  struct stat now = {};
  return fstat(copy, &now) == 0 && now.st_uid == old.st_uid && now.st_gid == old.st_gid &&
         (now.st_mode & 07777) == (old.st_mode & 07777);
}

// A message file made anew gets 0666 less the umask, but always read and
// write for its owner, so that the next run can read it and save again.
mode_t new_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return (0666 & ~mask) | S_IRUSR | S_IWUSR;
}

// Whether the new copy can stand in for the old file (or, with none, has
// its mode). An old file that the door's user may write but not read cannot
// give its extended attributes.
bool copy_stands_in(const Replacement* replacement, const struct stat* old) {
  if (old == nullptr) return fchmod(replacement->handle, new_file_mode()) == 0;
  return replacement->old_readable && carry_attributes(replacement->old_handle, replacement->handle, *old);
}

// A file system that cannot flush a directory (EINVAL) has nothing to
// flush; any other failure means the rename may not outlast a crash.
bool flush_directory(int directory) {
  const int handle = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle < 0) return false;
  const bool flushed = fsync(handle) == 0 || errno == EINVAL;
  close(handle);
  return flushed;
}

void close_if_open(int* handle) {
  if (*handle >= 0) close(*handle);
  *handle = -1;
}

// Removes the new copy's name, when it has one.
void unlink_copy(Replacement* replacement) {
  if (replacement->temporary[0] != '\0') unlinkat(replacement->platform.directory, replacement->temporary, 0);
  replacement->temporary[0] = '\0';
}

// Rewrites the file in place so that a crash at any point leaves the whole
// old or the whole new content as the reading rules see it: the content and
// one Ctrl-Z go to the file's start in a single write (the Ctrl-Z ends the
// reading before whatever is left of the old content), flushed; then the
// file is cut to the content's length and flushed again. The caller holds
// the exclusive lock, which keeps readers of other nodes out of a rewrite
// half done and two saves from mixing. content holds length bytes and room
// for one more.
int rewrite_old_file(int handle, unsigned char* content, int length) {
  const auto written = static_cast<std::size_t>(length) + 1;
  content[length] = ctrl_z;
  // Room for the write, taken first, so that a full disk leaves the old
  // file as it was; the old bytes, to put back after a short write.
  if (fallocate(handle, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(written)) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS) {
    return -1;
  }
  struct stat old = {};
  if (fstat(handle, &old) != 0) return -1;
  // A file the door may write but not read cannot give its old bytes.
  unsigned char previous[2 * stream_buffer_size + 1];
  const ssize_t saved = pread(handle, previous, written, 0);
  if (saved < 0 && errno != EBADF) return -1;
  const ssize_t put = pwrite(handle, content, written, 0);
  if (put != static_cast<ssize_t>(written)) {
    if (put > 0 && saved >= 0) {
      [[maybe_unused]] const ssize_t restored = pwrite(handle, previous, static_cast<std::size_t>(saved), 0);
      [[maybe_unused]] const int cut = ftruncate(handle, old.st_size);
    }
    return -1;
  }
  if (fsync(handle) != 0 || ftruncate(handle, length) != 0 || fsync(handle) != 0) return -1;
  return 0;
}

// Without an old file, the rename must not replace one that came meanwhile;
// a system that cannot tell (no RENAME_NOREPLACE) renames as usual.
int rename_over_name(const Replacement* replacement) {
  const int directory = replacement->platform.directory;
  if (replacement->old_handle < 0 &&
      renameat2(directory, replacement->temporary, directory, replacement->name, RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (replacement->old_handle < 0 && errno != EINVAL && errno != ENOSYS) return -1;
  return renameat(directory, replacement->temporary, directory, replacement->name);
}

// ---- Copies of killed saves (sweep.cpp) ---------------------------------------------

bool is_own_file(const struct stat& status) { return S_ISREG(status.st_mode) && status.st_uid == geteuid(); }

struct Listing {
  detail::CopyVisitor visit;
  void* context;
};

// Only a regular file of the name is a copy; a link there is never
// followed.
void visit_if_copy(int directory, const char* name, void* context) {
  if (std::strncmp(name, detail::copy_prefix, sizeof detail::copy_prefix - 1) != 0) return;
  struct stat status = {};
  if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) return;
  const auto* listing = static_cast<const Listing*>(context);
  listing->visit(name, static_cast<long long>(status.st_mtime) * detail::file_ticks_per_second, listing->context);
}

}  // namespace

namespace detail {

// Every later step by name works in the directory the walk checked,
// whatever a link on the way to it points at by then. A link is replaced at
// what it points at, and stays, also when its target has gone (it is then
// created anew).
bool prepare_replacement(Replacement* replacement, const char* name) {
  PathEnd end;
  struct stat old = {};
  Failure opened;
  replacement->old_handle = open_old_file(name, &end, &replacement->old_readable, &old, &opened);
  replacement->platform.directory = end.directory;
  const bool reached = copy_text(replacement->name, end.name, sizeof replacement->name) && replacement->name[0] != '\0';
  const bool has_old = replacement->old_handle >= 0;
  if (!has_old && (opened.error != ENOENT || !reached)) {
    replacement->failure = opened;
    return false;
  }
  replacement->platform.old_device = has_old ? old.st_dev : 0;
  replacement->platform.old_inode = has_old ? old.st_ino : 0;
  replacement->handle = create_copy(replacement);
  if (replacement->handle < 0) {
    // A directory the door's user may not write: the old file is rewritten
    // in place.
    const bool refused = errno == EACCES || errno == EPERM;
    return (has_old && refused) || note_failure(replacement);
  }
  if (copy_stands_in(replacement, has_old ? &old : nullptr)) return true;
  if (!has_old) note_failure(replacement);
  drop_copy(replacement);
  return has_old;
}

// Another node's save may have renamed its own copy over the old file while
// this one waited, and a save that went on would then write into a file no
// longer named. in_place: the rewrite needs the lock; a rename goes on
// without it where the file system has no such locks.
ReplaceStep hold_old_file(Replacement* replacement, long long deadline_ms, bool in_place) {
  if (replacement->old_handle >= 0) {
    switch (lock_whole_file(replacement->old_handle, true, deadline_ms)) {
      case FileLock::held:
        break;
      case FileLock::unsupported:
        if (!in_place) break;
        note_failure(replacement);
        return ReplaceStep::failed;
      case FileLock::busy:
        note_failure(replacement, lock_held_words);
        return ReplaceStep::failed;
      case FileLock::failed:
        note_failure(replacement);
        if (!replaced_elsewhere(errno)) return ReplaceStep::failed;
        // Another machine replaced the file since it was opened.
        look_up_afresh(replacement->platform.directory, replacement->name);
        return ReplaceStep::begin_again;
    }
  }
  struct stat now = {};
  if (fstatat(replacement->platform.directory, replacement->name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      note_failure(replacement);
      return ReplaceStep::failed;
    }
    return replacement->old_handle < 0 ? ReplaceStep::done : ReplaceStep::begin_again;
  }
  const bool same = replacement->old_handle >= 0 && now.st_dev == replacement->platform.old_device &&
                    now.st_ino == replacement->platform.old_inode;
  return same ? ReplaceStep::done : ReplaceStep::begin_again;
}

bool rewrite_in_place(Replacement* replacement, unsigned char* content, int length) {
  return rewrite_old_file(replacement->old_handle, content, length) == 0 || note_failure(replacement);
}

// A copy without a name yet is the unnamed one: it is linked in now.
ReplaceStep rename_copy(Replacement* replacement) {
  if (replacement->temporary[0] == '\0' && !name_copy(replacement)) {
    note_failure(replacement);
    return ReplaceStep::failed;
  }
  if (rename_over_name(replacement) == 0) return ReplaceStep::done;
  note_failure(replacement);
  if (errno == EEXIST) return ReplaceStep::begin_again;
  // Refused by a sticky directory or the like.
  return errno == EACCES || errno == EPERM ? ReplaceStep::refused : ReplaceStep::failed;
}

bool finish_rename(Replacement* replacement) {
  const bool flushed = flush_directory(replacement->platform.directory);
  if (!flushed) note_failure(replacement);
  sweep_copies_when_due(replacement);
  close_if_open(&replacement->platform.directory);
  return flushed;
}

// Closes the new copy, through its stream when it has one, and removes it
// when it has a name.
void drop_copy(Replacement* replacement) {
  if (replacement->stream != nullptr) {
    discard_stream(replacement->stream);
  } else {
    close_if_open(&replacement->handle);
  }
  replacement->stream = nullptr;
  replacement->handle = -1;
  unlink_copy(replacement);
}

// The new copy dropped; the old file and the directory let go.
void drop_replacement(Replacement* replacement) {
  drop_copy(replacement);
  close_if_open(&replacement->old_handle);
  close_if_open(&replacement->platform.directory);
}

Failure system_failure() { return Failure{errno, nullptr}; }

long long file_clock_now() { return static_cast<long long>(time(nullptr)) * file_ticks_per_second; }

// The folder is the replacement's directory, which the walk checked.
bool begin_sweep(Replacement* /*replacement*/) { return true; }

bool second_marker_name(const char* first, char* name, int capacity) {
  const int length =
      std::snprintf(name, static_cast<std::size_t>(capacity), "%s.%lu", first, static_cast<unsigned long>(geteuid()));
  return length > 0 && length < capacity;
}

MarkerHeld look_at_marker(Replacement* replacement, const char* name, long long* dated) {
  struct stat status = {};
  *dated = 0;
  if (fstatat(replacement->platform.directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? MarkerHeld::missing : MarkerHeld::unknown;
  if (S_ISREG(status.st_mode)) {
    if (!is_own_file(status)) return MarkerHeld::kept;
    *dated = static_cast<long long>(status.st_mtime) * file_ticks_per_second;
    return MarkerHeld::own_file;
  }
  return S_ISDIR(status.st_mode) ? MarkerHeld::kept : MarkerHeld::gives_way;
}

// Its temporary name is a copy's, which a later sweep removes should the
// door be killed here.
bool put_new_marker(Replacement* replacement, const char* name) {
  const int made = under_fresh_name(replacement, [replacement](const char* copy) {
    return openat(replacement->platform.directory, copy, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
  });
  if (made < 0) return false;
  close(made);
  const bool renamed =
      renameat(replacement->platform.directory, replacement->temporary, replacement->platform.directory, name) == 0;
  // Renamed, the copy's name is gone; not, the copy goes.
  if (renamed) replacement->temporary[0] = '\0';
  unlink_copy(replacement);
  return renamed;
}

void date_marker(Replacement* replacement, const char* name, long long when) {
  const int marker = openat(replacement->platform.directory, name,
                            O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (marker < 0) return;
  struct stat status = {};
  const timespec dated[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(when / file_ticks_per_second), static_cast<long>(when % file_ticks_per_second) * 100}};
  if (fstat(marker, &status) == 0 && is_own_file(status)) futimens(marker, dated);
  close(marker);
}

void visit_copies(Replacement* replacement, CopyVisitor visit, void* context) {
  Listing listing{visit, context};
  visit_entries(replacement->platform.directory, visit_if_copy, &listing);
}

// Only the name goes, never what a link there points at.
void remove_copy(Replacement* replacement, const char* name) { unlinkat(replacement->platform.directory, name, 0); }

}  // namespace detail
}  // namespace textio
