// The process's surroundings on POSIX: the two standard streams, the
// handles the host handed over, the directory the door works in and paths
// counted from where it was started, the time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <ctime>

#include "posix.h"

namespace textio {

bool detail::write_to_standard(StandardStream which, const char* text, int length) {
  return write_all(which == StandardStream::output ? STDOUT_FILENO : STDERR_FILENO, text, length);
}

HandleKind detail::inherited_handle_kind(int handle) {
  struct stat status = {};
  if (handle < 0 || fcntl(handle, F_GETFD) < 0 || fstat(handle, &status) != 0) return HandleKind::closed;
  return S_ISSOCK(status.st_mode) ? HandleKind::socket : HandleKind::other;
}

// Linux's own ceiling on a process's descriptors (nr_open) is 2^20 unless
// the system raised it.
long long detail::largest_system_handle() { return 1 << 20; }

bool detail::enter_directory(const char* path) {
  // A slash after the path makes its last part a directory on the way, so a
  // link there meets the rule like any other.
  char as_directory[path_capacity];
  const std::size_t length = std::strlen(path);
  if (length + 2 > sizeof as_directory) return false;
  std::memcpy(as_directory, path, length);
  as_directory[length] = '/';
  as_directory[length + 1] = '\0';
  PathEnd end;
  const int directory = open_path(as_directory, O_PATH | O_DIRECTORY, 0, &end);
  release_path_end(&end);
  if (directory < 0) return false;
  const bool entered = fchdir(directory) == 0;
  close(directory);
  return entered;
}

bool detail::ends_path_part(const char* /*path*/, const char* at) { return *at == '/'; }

bool detail::full_path(const char* path, char* out, int capacity) {
  if (path[0] == '/') return copy_text(out, path, capacity);
  if (getcwd(out, static_cast<std::size_t>(capacity)) == nullptr) return false;
  const std::size_t used = std::strlen(out);
  const std::size_t length = std::strlen(path);
  if (used + 1 + length >= static_cast<std::size_t>(capacity)) return false;
  out[used] = '/';
  std::memcpy(out + used + 1, path, length + 1);
  return true;
}

namespace {

// gmtime_r's parts, counted from 1900 and from month 0.
bool to_utc_time(std::time_t time, detail::UtcTime* parts) {
  std::tm broken_down{};
  if (time == static_cast<std::time_t>(-1) || gmtime_r(&time, &broken_down) == nullptr) return false;
  *parts = {broken_down.tm_year + 1900, broken_down.tm_mon + 1, broken_down.tm_mday,
            broken_down.tm_hour,        broken_down.tm_min,     broken_down.tm_sec};
  return true;
}

}  // namespace

bool detail::utc_now(UtcTime* now) { return to_utc_time(std::time(nullptr), now); }

bool detail::modified_utc(int handle, UtcTime* modified) {
  struct stat status = {};
  return fstat(handle, &status) == 0 && to_utc_time(status.st_mtime, modified);
}

}  // namespace textio
