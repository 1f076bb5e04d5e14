// The process's surroundings: the two standard streams for answers meant
// for the sysop, never the caller; the handles the host handed over; the
// directory the door works in and paths counted from where it was started;
// the time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <ctime>

#include "posix.h"
#include "textio/process.h"

namespace textio {
namespace {

bool write_text_to(int fd, const char* text) { return detail::write_all(fd, text, text_length(text)); }

}  // namespace

bool write_standard_output(const char* text) { return write_text_to(STDOUT_FILENO, text); }

bool write_standard_error(const char* text) { return write_text_to(STDERR_FILENO, text); }

HandleKind handle_kind(int handle) {
  struct stat status = {};
  if (handle < 0 || fcntl(handle, F_GETFD) < 0 || fstat(handle, &status) != 0) return HandleKind::closed;
  return S_ISSOCK(status.st_mode) ? HandleKind::socket : HandleKind::other;
}

// Linux's own ceiling on a process's descriptors (nr_open) is 2^20 unless
// the system raised it.
long long largest_handle() { return 1 << 20; }

bool change_directory(const char* path) {
  // A slash after the path makes its last part a directory on the way, so a
  // link there meets the rule like any other; an empty path names nothing.
  char as_directory[path_capacity];
  const std::size_t length = std::strlen(path);
  if (length == 0 || length + 2 > sizeof as_directory) return false;
  std::memcpy(as_directory, path, length);
  as_directory[length] = '/';
  as_directory[length + 1] = '\0';
  detail::PathEnd end;
  const int directory = detail::open_path(as_directory, O_PATH | O_DIRECTORY, 0, &end);
  detail::release_path_end(&end);
  if (directory < 0) return false;
  const bool entered = fchdir(directory) == 0;
  close(directory);
  return entered;
}

const char* last_path_part(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

bool absolute_path(const char* path, char* out, int capacity) {
  if (path[0] == '/') return detail::copy_text(out, path, capacity);
  if (getcwd(out, static_cast<std::size_t>(capacity)) == nullptr) return false;
  const std::size_t used = std::strlen(out);
  const std::size_t length = std::strlen(path);
  if (used + 1 + length >= static_cast<std::size_t>(capacity)) return false;
  out[used] = '/';
  std::memcpy(out + used + 1, path, length + 1);
  return true;
}

namespace {

bool write_utc(std::time_t time, char* out, int capacity) {
  std::tm parts{};
  if (time == static_cast<std::time_t>(-1) || gmtime_r(&time, &parts) == nullptr) return false;
  return std::strftime(out, static_cast<std::size_t>(capacity), "%Y-%m-%dT%H:%M:%SZ", &parts) != 0;
}

}  // namespace

bool utc_timestamp(char* out, int capacity) { return write_utc(std::time(nullptr), out, capacity); }

bool modification_time_utc(const TextStream* stream, char* out, int capacity) {
  struct stat status = {};
  return fstat(detail::stream_handle(stream), &status) == 0 && write_utc(status.st_mtime, out, capacity);
}

}  // namespace textio
