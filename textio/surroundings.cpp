// The process's surroundings: the sysop's standard output and error, the
// handles the host hands over, and paths and directories, over the
// platform's own rules for each.
#include "internal.h"
#include "process.h"

namespace textio {

bool write_standard_output(const char* text) {
  return detail::write_to_standard(detail::StandardStream::output, text, text_length(text));
}

bool write_standard_error(const char* text) {
  return detail::write_to_standard(detail::StandardStream::error, text, text_length(text));
}

HandleKind handle_kind(int handle) { return detail::inherited_handle_kind(handle); }

long long largest_handle() { return detail::largest_system_handle(); }

// An empty path names no directory, though a system may take it for the
// current one.
bool change_directory(const char* path) { return path[0] != '\0' && detail::enter_directory(path); }

const char* last_path_part(const char* path) {
  const char* part = path;
  for (const char* at = path; *at != '\0'; ++at) {
    if (detail::ends_path_part(path, at)) part = at + 1;
  }
  return part;
}

bool absolute_path(const char* path, char* out, int capacity) { return detail::full_path(path, out, capacity); }

}  // namespace textio
