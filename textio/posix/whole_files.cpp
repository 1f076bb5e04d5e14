// Files taken whole on POSIX: the log opened for appending, a file made
// once with the owner the door's host can save as, and whether a name is a
// link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "posix.h"

namespace textio::detail {

// Opened for reading too where the door's user may, so that the last byte
// can be read; O_APPEND makes every write go to the end in one step. A log
// that is not a regular file (a FIFO, whose lines would go to whoever reads
// it or nowhere; a device) is one that cannot be written. O_NONBLOCK keeps
// a FIFO from hanging the open before its descriptor tells what it is.
int open_for_appending(const char* path, long long* size) {
  PathEnd end;
  int handle = open_path(path, O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK, 0666, &end);
  if (handle < 0 && errno == EACCES && end.name[0] != '\0') {
    handle = openat(end.directory, end.name, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  }
  release_path_end(&end);
  if (handle < 0) return -1;
  struct stat status = {};
  if (fstat(handle, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(handle);
    return -1;
  }
  *size = status.st_size;
  return handle;
}

bool close_appended(int handle) { return close(handle) == 0; }

bool read_byte_at(int handle, long long offset, unsigned char* byte) { return pread(handle, byte, 1, offset) == 1; }

NewFile make_new_file(const char* name, const unsigned char* bytes, int count, unsigned mode, unsigned always) {
  const int handle = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
  if (handle < 0) return errno == EEXIST ? NewFile::exists : NewFile::failed;
  // The umask has taken its bits; those of always stay.
  struct stat made = {};
  bool good = fstat(handle, &made) == 0 && fchmod(handle, (made.st_mode & 07777) | always) == 0 &&
              write_all(handle, bytes, count);
  // Root makes it for the door directory's owner, whom the host runs the
  // door as.
  struct stat directory = {};
  if (good && geteuid() == 0)
    good = stat(".", &directory) == 0 && fchown(handle, directory.st_uid, directory.st_gid) == 0;
  if (close(handle) != 0) good = false;
  if (good) return NewFile::made;
  unlink(name);
  return NewFile::failed;
}

bool leads_elsewhere(const char* name) {
  struct stat status = {};
  return lstat(name, &status) == 0 && S_ISLNK(status.st_mode);
}

}  // namespace textio::detail
