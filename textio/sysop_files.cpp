// What the sysop's commands and the save log need of the system: the time,
// a line appended whole, and a message file made once with the owner the
// door's host can save as.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <ctime>

#include "textio.h"

namespace textio {

bool utc_timestamp(char* out, int capacity) {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  if (now == static_cast<std::time_t>(-1) || gmtime_r(&now, &parts) == nullptr) return false;
  return std::strftime(out, static_cast<std::size_t>(capacity), "%Y-%m-%dT%H:%M:%SZ", &parts) != 0;
}

bool append_to_file(const char* path, const char* bytes, int count) {
  // O_NONBLOCK: a FIFO with no reader fails the open instead of hanging it.
  const int handle = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (handle < 0) return false;
  ssize_t written = -1;
  do {
    written = write(handle, bytes, static_cast<std::size_t>(count));
  } while (written < 0 && errno == EINTR);
  const bool closed = close(handle) == 0;
  return written == count && closed;
}

int create_file_once(const char* name, char* found, int capacity) {
  if (find_file_name(name, found, capacity)) return 0;
  const int handle = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
  if (handle < 0 && errno == EEXIST) {
    // Made by someone else since the look-up.
    find_file_name(name, found, capacity);
    return 0;
  }
  if (handle < 0) return -1;
  // The umask has taken its bits; the owner may always read and write.
  struct stat made = {};
  bool good = fstat(handle, &made) == 0 && fchmod(handle, (made.st_mode & 07777) | S_IRUSR | S_IWUSR) == 0;
  // Root makes it for the door directory's owner, whom the host runs the
  // door as.
  struct stat directory = {};
  if (good && geteuid() == 0)
    good = stat(".", &directory) == 0 && fchown(handle, directory.st_uid, directory.st_gid) == 0;
  if (close(handle) != 0) good = false;
  if (!good) {
    unlink(name);
    return -1;
  }
  return 1;
}

}  // namespace textio
