// Files on POSIX: opening the files the door reads by the link rule, the
// directory's entries, whole-file locks and the monotonic clock.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "posix.h"

namespace textio {
namespace {

// Opens the file once, with the flags in extra (O_NOATIME or none):
// O_NONBLOCK keeps a FIFO from hanging the open; a file under a lease
// refuses such an open: wait for the lease instead. O_NOATIME is refused
// (EPERM) unless the door's user owns the file: the entry the name led to
// is opened without it. -1 with errno, and with the name's directory and
// last part in end for a fresh look-up; opened: a descriptor was had, and
// its status failed.
int open_once_for_reading(const char* name, int extra, struct stat* status, detail::PathEnd* end, bool* opened) {
  int handle = detail::open_fixed_name(name, O_RDONLY | O_NONBLOCK | extra, end);
  if (handle < 0 && errno == EPERM && extra != 0 && end->name[0] != '\0') {
    extra = 0;
    handle = openat(end->directory, end->name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  }
  if (handle < 0 && errno == EWOULDBLOCK) {
    handle = openat(end->directory, end->name, O_RDONLY | extra | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  }
  *opened = handle >= 0;
  if (handle < 0 || fstat(handle, status) == 0) return handle;
  const int error = errno;
  close(handle);
  errno = error;
  return -1;
}

// The open, tried again while the name still leads to a file another
// machine replaced: the open's own look-up knew no better, so the name is
// looked up afresh. Its status into status; -1 with why in failure.
int open_and_tell(const char* name, int extra, struct stat* status, Failure* failure) {
  // The wait counts from the first failure that may pass: an open that
  // succeeds reads no clock.
  detail::FirstWaitDeadline deadline;
  for (;;) {
    detail::PathEnd end;
    bool opened = false;
    const int handle = open_once_for_reading(name, extra, status, &end, &opened);
    const int error = errno;
    const bool again =
        handle < 0 && end.name[0] != '\0' && (error == ESTALE || (opened && error == ENOENT)) && !deadline.passed();
    if (again) detail::look_up_afresh(end.directory, end.name);
    detail::release_path_end(&end);
    if (again) continue;
    if (handle < 0 && failure != nullptr)
      *failure = Failure{error, end.refused_link ? detail::refused_link_words : nullptr};
    return handle;
  }
}

}  // namespace

int detail::open_for_reading(const char* name, FileKind* kind, Failure* failure, bool keep_access_time) {
  struct stat status = {};
  *kind = FileKind::other;
  const int handle = open_and_tell(name, keep_access_time ? O_NOATIME : 0, &status, failure);
  if (handle < 0) return -1;
  if (S_ISDIR(status.st_mode)) {
    close(handle);
    *kind = FileKind::directory;
    return -1;
  }
  // A regular file never makes a read wait; a FIFO or a device does again.
  if (S_ISREG(status.st_mode)) {
    *kind = FileKind::regular;
  } else {
    fcntl(handle, F_SETFL, 0);
  }
  return handle;
}

bool detail::replaced_elsewhere(int error) { return error == ESTALE || error == ENOENT; }

void detail::look_up_name_afresh(const char* name) { look_up_afresh(AT_FDCWD, name); }

// A call by name that reaches the file's server fails there with ESTALE
// when the name still leads to the replaced file, and the kernel then looks
// the name up again (LOOKUP_REVAL) instead of trusting what it remembers,
// which a network file system keeps for a second or so. The attribute asked
// for is none the door sets: on any file the answer is "none", and nothing
// changes.
void detail::look_up_afresh(int directory, const char* name) {
  char path[path_capacity + 32];
  const int length = directory == AT_FDCWD ? std::snprintf(path, sizeof path, "%s", name)
                                           : std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", directory, name);
  if (length <= 0 || length >= static_cast<int>(sizeof path)) return;
  char value[1];
  [[maybe_unused]] const ssize_t ignored = getxattr(path, "user.qovi.look-up", value, sizeof value);
}

// Reads the directory with getdents64 into a buffer of its own, so nothing
// is allocated.
void detail::visit_entries(int directory, EntryVisitor visit, void* context) {
  const int handle = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle < 0) return;
  alignas(8) char entries[4096];
  for (;;) {
    const ssize_t got = getdents64(handle, entries, sizeof entries);
    if (got <= 0) break;
    for (ssize_t offset = 0; offset < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
      offset += entry->d_reclen;
      visit(handle, entry->d_name, context);
    }
  }
  close(handle);
}

void detail::visit_current_directory(EntryVisitor visit, void* context) { visit_entries(AT_FDCWD, visit, context); }

bool detail::entry_exists(const char* name) {
  struct stat status = {};
  return lstat(name, &status) == 0;
}

// Every name is listed by its bytes.
bool detail::unreadable_spelling(const char* /*name*/, char* /*spelled*/, int /*capacity*/) { return false; }

namespace {

// A case variant of the name, opened in its place; -1 with ENOENT when
// there is none. Kept out of open_fixed_name: the name found takes a
// path's room on the stack, which only a name no exact spelling finds needs.
[[gnu::noinline]] int open_case_variant(const char* name, int flags, detail::PathEnd* end) {
  char found[path_capacity];
  if (!find_file_name(name, found, sizeof found) || std::strcmp(found, name) == 0) {
    errno = ENOENT;
    return -1;
  }
  detail::release_path_end(end);
  return detail::open_path(found, flags, 0, end);
}

}  // namespace

int detail::open_fixed_name(const char* name, int flags, PathEnd* end) {
  NameSpellings spellings;
  spell_fixed_name(name, &spellings);
  int handle = -1;
  for (int i = 0; i < spellings.count; ++i) {
    if (i > 0) release_path_end(end);
    handle = open_path(spellings.in_order[i], flags, 0, end);
    // A link to nothing is an entry of the name.
    if (handle >= 0 || errno != ENOENT || end->through_link) return handle;
  }
  // Where no spelling is there, end is the name's own, where a save
  // creates it.
  if (spellings.in_order[spellings.count - 1] != name) {
    release_path_end(end);
    handle = open_path(name, flags, 0, end);
  }
  if (handle >= 0 || errno != ENOENT || end->name[0] == '\0' || end->through_link) return handle;
  return open_case_variant(name, flags, end);
}

long long detail::monotonic_ms() {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);  // the monotonic clock is always there
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// An open-file-description lock. A file system without them answers EINVAL,
// ENOLCK or EOPNOTSUPP; a descriptor that cannot take the lock is a fault.
detail::FileLock detail::lock_whole_file(int handle, bool exclusive, long long deadline_ms) {
  // The waiting form, F_OFD_SETLKW, has no time limit but a timer signal,
  // and the door's signals belong to the host (an alarm it set survives the
  // exec): the lock is asked for without waiting, again and again.
  constexpr long retry_nanoseconds = 5'000'000;
  struct flock whole = {};
  whole.l_type = exclusive ? F_WRLCK : F_RDLCK;
  whole.l_whence = SEEK_SET;
  for (;;) {
    if (fcntl(handle, F_OFD_SETLK, &whole) == 0) return FileLock::held;
    if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP) return FileLock::unsupported;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return FileLock::failed;
    if (monotonic_ms() >= deadline_ms) return FileLock::busy;
    const timespec pause{0, retry_nanoseconds};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace textio
