// Replacing a file whole: a new copy beside it, renamed over it; or, where
// such a copy cannot stand in for the old file, the old file rewritten in
// place under a lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "internal.h"
#include "textio.h"

namespace textio {
namespace {

using detail::ctrl_z;

// Copies left behind by killed saves of the same process id never stand in
// the way: each try takes the next name, up to this many.
constexpr int name_tries = 1000;
constexpr char copy_prefix[] = ".qovi-new-";
// A named copy this old belongs to a save that was killed: a save takes
// well under a second. Its process id says nothing, for a copy made by
// another host of a shared file system carries that host's ids.
constexpr time_t leftover_age = 3600;

// Room for every extended attribute's name, and for one value, at the
// sizes the system allows.
constexpr int attribute_capacity = 65536;
char old_attribute_names[attribute_capacity];
char new_attribute_names[attribute_capacity];
char attribute_value[attribute_capacity];

// The directory part of path ("." when it has none), into directory.
void directory_of(const char* path, char* directory, int capacity) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    detail::copy_text(directory, ".", capacity);
    return;
  }
  const auto length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
  std::memcpy(directory, path, length);
  directory[length] = '\0';
}

// The last part of path: the name within its directory.
const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// The kernel guards links in shared directories (protected_symlinks) only
// when it follows them itself: the door resolves the message file's links
// on its own, so it applies the same rule. In a sticky directory that
// others may write, a link is followed only when it belongs to the door's
// user or to the directory's owner.
bool may_follow(const char* link_path, const struct stat& link) {
  if (link.st_uid == geteuid()) return true;
  char directory[path_capacity];
  directory_of(link_path, directory, sizeof directory);
  struct stat parent = {};
  if (stat(directory, &parent) != 0) return false;
  const bool shared = (parent.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
  return !shared || parent.st_uid == link.st_uid;
}

// Follows a chain of symbolic links from path, in place, to the name it ends
// at: a file that is not a link, or none. False on a loop, a name too long
// or a link that may not be followed.
bool follow_links(char* path, int capacity) {
  constexpr int most_links = 40;
  for (int depth = 0; depth < most_links; ++depth) {
    struct stat link = {};
    if (lstat(path, &link) != 0 || !S_ISLNK(link.st_mode)) return true;
    if (!may_follow(path, link)) return false;
    char points_at[path_capacity];
    const ssize_t length = readlink(path, points_at, sizeof points_at - 1);
    if (length < 0) return false;
    points_at[length] = '\0';
    if (points_at[0] == '/' || std::strchr(path, '/') == nullptr) {
      if (!detail::copy_text(path, points_at, capacity)) return false;
      continue;
    }
    // A relative target counts from the link's own directory.
    char directory[path_capacity];
    directory_of(path, directory, sizeof directory);
    const int joined = std::snprintf(path, static_cast<std::size_t>(capacity), "%s/%s", directory, points_at);
    if (joined < 0 || joined >= capacity) return false;
  }
  return false;
}

// A named copy of a killed save, by its age: a live save writes its copy
// moments before naming it.
void remove_if_old_leftover(int directory, const char* name, void* context) {
  if (std::strncmp(name, copy_prefix, sizeof copy_prefix - 1) != 0) return;
  struct stat status = {};
  if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) return;
  if (*static_cast<const time_t*>(context) - status.st_mtime > leftover_age) unlinkat(directory, name, 0);
}

void remove_old_leftovers(const char* directory) {
  time_t now = time(nullptr);
  detail::visit_entries(directory, remove_if_old_leftover, &now);
}

// Opens name in the directory, which must be a regular file here and now:
// the type comes from the descriptor opened, so a name swapped meanwhile
// cannot pass; that descriptor's status into status. O_NONBLOCK keeps a
// FIFO put in its place from hanging the open.
int open_regular(int directory, const char* name, int access, struct stat* status) {
  const int handle = openat(directory, name, access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (handle < 0) return -1;
  if (fstat(handle, status) != 0 || !S_ISREG(status->st_mode)) {
    close(handle);
    errno = EINVAL;
    return -1;
  }
  fcntl(handle, F_SETFL, fcntl(handle, F_GETFL) & ~O_NONBLOCK);
  return handle;
}

// The old file, for its attributes, which go into old (and, when it can
// only be written, for the rewrite in place). Opening a device node can act
// on the device, so the type is checked first on a descriptor that opens
// nothing.
int open_old_file(int directory, const char* name, bool* writable, struct stat* old) {
  const int probe = openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (probe < 0) return -1;
  struct stat status = {};
  const bool regular = fstat(probe, &status) == 0 && S_ISREG(status.st_mode);
  close(probe);
  if (!regular) {
    errno = EINVAL;
    return -1;
  }
  *writable = false;
  const int handle = open_regular(directory, name, O_RDONLY, old);
  if (handle >= 0 || errno != EACCES) return handle;
  *writable = true;
  return open_regular(directory, name, O_WRONLY, old);
}

// The name of the copy for one try, in the target's directory.
bool name_for_try(Replacement* replacement, int attempt) {
  const int length = std::snprintf(replacement->temporary, sizeof replacement->temporary, "%s%ld-%d", copy_prefix,
                                   static_cast<long>(getpid()), attempt);
  return length >= 0 && length < static_cast<int>(sizeof replacement->temporary);
}

// Gives the copy a fresh name in the target's directory: make is tried
// with each name in turn until it succeeds (a result of 0 or more) or fails
// for another reason than a name that is taken. The result of the last
// try; the copy is left without a name when none was made.
template <typename Make>
int under_fresh_name(Replacement* replacement, Make make) {
  for (int attempt = 0; attempt < name_tries; ++attempt) {
    if (!name_for_try(replacement, attempt)) break;
    const int result = make(replacement->temporary);
    if (result >= 0) return result;
    if (errno != EEXIST) break;
  }
  replacement->temporary[0] = '\0';
  return -1;
}

// An unnamed file is linked into place through its /proc entry, which
// needs no privilege; without /proc it could never be named.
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
  const int unnamed = openat(replacement->directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0) {
    if (can_be_named_later(unnamed)) return unnamed;
    close(unnamed);
  } else if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENOSPC || errno == EDQUOT) {
    return -1;  // a named copy would fail the same way
  }
  return under_fresh_name(replacement, [replacement](const char* name) {
    return openat(replacement->directory, name, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
  });
}

// Links the unnamed copy under a fresh name, just before the rename.
bool name_copy(Replacement* replacement) {
  char proc_path[proc_path_capacity];
  if (!proc_path_of(replacement->handle, proc_path)) return false;
  return under_fresh_name(replacement, [replacement, &proc_path](const char* name) {
           return linkat(AT_FDCWD, proc_path, replacement->directory, name, AT_SYMLINK_FOLLOW);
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
// its mode). An old file that the door's user may write but not read
// cannot give its extended attributes.
bool copy_stands_in(const Replacement* replacement, const struct stat* old) {
  if (old == nullptr) return fchmod(replacement->handle, new_file_mode()) == 0;
  return !replacement->old_writable && carry_attributes(replacement->old_handle, replacement->handle, *old);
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

void close_handle(int* handle) {
  if (*handle >= 0) close(*handle);
  *handle = -1;
}

// Removes the new copy's name, when it has one.
void unlink_copy(Replacement* replacement) {
  if (replacement->temporary[0] != '\0') unlinkat(replacement->directory, replacement->temporary, 0);
  replacement->temporary[0] = '\0';
}

// Closes the new copy, through its stream when it has one, and removes it
// when it has a name.
void drop_copy(Replacement* replacement) {
  if (replacement->stream != nullptr) {
    detail::discard_stream(replacement->stream);
  } else {
    close_handle(&replacement->handle);
  }
  replacement->stream = nullptr;
  replacement->handle = -1;
  unlink_copy(replacement);
}

// The new copy dropped; the old file and the directory let go.
void drop_replacement(Replacement* replacement) {
  drop_copy(replacement);
  close_handle(&replacement->old_handle);
  close_handle(&replacement->directory);
}

// The old file open for writing, for a rewrite in place; -1 when the
// door's user may not write it.
int writable_old_file(Replacement* replacement) {
  if (replacement->old_handle >= 0 && replacement->old_writable) return replacement->old_handle;
  const char* const name = base_name(replacement->target);
  struct stat status = {};
  int handle = open_regular(replacement->directory, name, O_RDWR, &status);
  if (handle < 0 && errno == EACCES) handle = open_regular(replacement->directory, name, O_WRONLY, &status);
  if (handle < 0) return -1;
  close_handle(&replacement->old_handle);
  replacement->old_handle = handle;
  replacement->old_writable = true;
  return handle;
}

// Rewrites the file in place so that a crash at any point leaves the whole
// old or the whole new content as the reading rules see it: the content
// and one Ctrl-Z go to the file's start in a single write (the Ctrl-Z ends
// the reading before whatever is left of the old content), flushed; then
// the file is cut to the content's length and flushed again. The exclusive
// lock keeps readers of other nodes out of a rewrite half done and two
// rewrites from mixing. content holds length bytes and room for one more.
int rewrite_in_place(int handle, unsigned char* content, int length) {
  if (detail::lock_whole_file(handle, true) != detail::FileLock::held) return -1;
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

// The new content as it goes to disk, from the stream's buffer, while
// nothing of it has been written out: its length, or -1.
int pending_content(const Replacement* replacement, unsigned char* content) {
  const TextStream* const stream = replacement->stream;
  if (stream->failed) return -1;
  if (replacement->handle >= 0 && lseek(replacement->handle, 0, SEEK_CUR) != 0) return -1;
  return detail::expand_line_feeds(stream->buffer, stream->fill, content);
}

// The name about to be renamed over still holds a regular file, or none:
// one swapped for a device, a FIFO or a link since the begin is left alone.
bool still_replaceable(int directory, const char* name) {
  struct stat status = {};
  if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  return S_ISREG(status.st_mode);
}

int commit_in_place(Replacement* replacement, unsigned char* content, int length) {
  const int handle = length < 0 ? -1 : writable_old_file(replacement);
  const int result = handle < 0 ? -1 : rewrite_in_place(handle, content, length);
  drop_replacement(replacement);
  return result;
}

// Chooses the way: makes the new copy, or readies the old file for its
// rewrite. False when neither can be had.
bool prepare_replacement(Replacement* replacement, const char* name) {
  char found[path_capacity];
  const bool present = find_file_name(name, found, sizeof found);
  if (!detail::copy_text(replacement->target, found, sizeof replacement->target)) return false;
  // Replace what a link points at, and keep the link, also when its target
  // has gone (it is then created anew).
  if (present && !follow_links(replacement->target, sizeof replacement->target)) return false;
  char directory[path_capacity];
  directory_of(replacement->target, directory, sizeof directory);
  remove_old_leftovers(directory);
  // Every later step by name works in this directory, the one whose file
  // was checked, whatever a link on the way to it points at by then.
  replacement->directory = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (replacement->directory < 0) return false;
  struct stat old = {};
  replacement->old_handle =
      open_old_file(replacement->directory, base_name(replacement->target), &replacement->old_writable, &old);
  if (replacement->old_handle < 0 && errno != ENOENT) return false;
  const bool has_old = replacement->old_handle >= 0;
  replacement->handle = create_copy(replacement);
  if (replacement->handle < 0) {
    // A directory the door's user may not write: the old file, when it may
    // be written, is rewritten in place.
    const bool refused = errno == EACCES || errno == EPERM;
    return has_old && refused && writable_old_file(replacement) >= 0;
  }
  if (copy_stands_in(replacement, has_old ? &old : nullptr)) return true;
  drop_copy(replacement);
  return has_old && writable_old_file(replacement) >= 0;
}

}  // namespace

int begin_replacement(Replacement* replacement, const char* name) {
  *replacement = Replacement{};
  if (prepare_replacement(replacement, name)) return 0;
  drop_replacement(replacement);
  return -1;
}

TextStream* open_replacement(Replacement* replacement) {
  // The stream writes through the handle of the exclusive create: opening
  // the new copy again by name would follow whatever link someone who may
  // write the directory had put in its place meanwhile. A rewrite in place
  // keeps the whole content in the stream's buffer until the commit.
  replacement->stream = detail::stream_on_handle(replacement->handle, true);
  return replacement->stream;
}

int commit_replacement(Replacement* replacement) {
  TextStream* const written = replacement->stream;
  if (written == nullptr) {
    drop_replacement(replacement);
    return -1;
  }
  unsigned char content[2 * stream_buffer_size + 1];
  const int length = pending_content(replacement, content);
  if (replacement->handle < 0) return commit_in_place(replacement, content, length);

  // A copy without a name yet is the unnamed one: it is linked in now.
  const char* const name = base_name(replacement->target);
  if (sync_file(written) != 0 || !still_replaceable(replacement->directory, name) ||
      (replacement->temporary[0] == '\0' && !name_copy(replacement))) {
    drop_replacement(replacement);
    return -1;
  }
  if (renameat(replacement->directory, replacement->temporary, replacement->directory, name) != 0) {
    // Refused by a sticky directory or the like: the old file, when it may
    // be written, is rewritten in place.
    const bool refused = errno == EACCES || errno == EPERM;
    drop_copy(replacement);
    if (refused && replacement->old_handle >= 0) return commit_in_place(replacement, content, length);
    drop_replacement(replacement);
    return -1;
  }
  replacement->temporary[0] = '\0';
  // After the flush nothing is pending: a close can fail only in itself,
  // and the stream is released either way.
  const bool closed = close_file(written) == 0;
  replacement->stream = nullptr;
  replacement->handle = -1;
  close_handle(&replacement->old_handle);
  const bool flushed = flush_directory(replacement->directory);
  close_handle(&replacement->directory);
  return closed && flushed ? 0 : -1;
}

void abandon_replacement(Replacement* replacement) { drop_replacement(replacement); }

}  // namespace textio
