// Files taken whole: a line appended in one write (the save log), the
// message file and the screens made once with the owner the door's host
// can save as, and a screen's digest.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>

#include "posix.h"
#include "textio/process.h"

namespace textio {

namespace {

// Opens the log for appending, for reading too where the door's user may,
// so that its last byte can be read; its status into status. A log that is
// not a regular file (a FIFO, whose lines would go to whoever reads it or
// nowhere; a device) is one that cannot be written: -1. O_NONBLOCK keeps a
// FIFO from hanging the open before its descriptor tells what it is.
int open_log(const char* path, struct stat* status) {
  detail::PathEnd end;
  int handle = detail::open_path(path, O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK, 0666, &end);
  if (handle < 0 && errno == EACCES && end.name[0] != '\0') {
    handle = openat(end.directory, end.name, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  }
  detail::release_path_end(&end);
  if (handle >= 0 && (fstat(handle, status) != 0 || !S_ISREG(status->st_mode))) {
    close(handle);
    return -1;
  }
  return handle;
}

// Whether the file's last byte is a line feed, or it has none: a line cut
// short by a full disk ends without one.
bool ends_its_last_line(int handle, const struct stat& status) {
  if (status.st_size == 0) return true;
  char last = '\n';
  return pread(handle, &last, 1, status.st_size - 1) != 1 || last == '\n';
}

}  // namespace

bool append_to_file(const char* path, const char* bytes, int count) {
  struct stat status = {};
  const int handle = open_log(path, &status);
  if (handle < 0) return false;
  // A line cut short before is ended first, in the same write, so that no
  // line is ever glued to the one before it.
  char line_feed[] = "\n";
  iovec parts[] = {{line_feed, ends_its_last_line(handle, status) ? 0U : 1U},
                   {const_cast<char*>(bytes), static_cast<std::size_t>(count)}};
  const auto whole = static_cast<ssize_t>(parts[0].iov_len + parts[1].iov_len);
  ssize_t written = -1;
  do {
    written = writev(handle, parts, 2);
  } while (written < 0 && errno == EINTR);
  // Cut short, the line is ended if the disk still takes a byte; if not,
  // the next line begins with the line feed.
  if (written > 0 && written < whole) {
    [[maybe_unused]] const ssize_t ended = write(handle, line_feed, 1);
  }
  const bool closed = close(handle) == 0;
  return written == whole && closed;
}

bool create_file_once(const char* name, const unsigned char* bytes, int count, unsigned mode, unsigned always,
                      char* found, int capacity, bool* created) {
  *created = false;
  if (find_file_name(name, found, capacity)) return true;
  const int handle = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
  if (handle < 0 && errno == EEXIST) {
    // Made by someone else since the look-up.
    find_file_name(name, found, capacity);
    return true;
  }
  if (handle < 0) return false;
  // The umask has taken its bits; those of always stay.
  struct stat made = {};
  bool good = fstat(handle, &made) == 0 && fchmod(handle, (made.st_mode & 07777) | always) == 0 &&
              detail::write_all(handle, bytes, count);
  // Root makes it for the door directory's owner, whom the host runs the
  // door as.
  struct stat directory = {};
  if (good && geteuid() == 0)
    good = stat(".", &directory) == 0 && fchown(handle, directory.st_uid, directory.st_gid) == 0;
  if (close(handle) != 0) good = false;
  if (!good) {
    unlink(name);
    return false;
  }
  *created = true;
  return true;
}

bool file_sha256(const char* name, unsigned char* digest) {
  detail::FileKind kind = detail::FileKind::other;
  const int handle = detail::open_for_reading(name, &kind, nullptr);
  if (handle < 0) return false;
  const bool good = kind == detail::FileKind::regular && detail::handle_sha256(handle, digest);
  close(handle);
  return good;
}

bool is_symbolic_link(const char* name) {
  struct stat status = {};
  return lstat(name, &status) == 0 && S_ISLNK(status.st_mode);
}

}  // namespace textio
