// Files taken whole: a line appended in one write (the save log), the
// message file and the screens made once, and a file's digest, over the
// platform's opening, making and reading of files.
#include <cstddef>
#include <cstring>

#include "internal.h"
#include "process.h"
#include "sha256.h"

namespace textio {
namespace {

// A line of the save log and the line feed that may go before it, in one
// write: no line the door appends comes near the size.
constexpr int whole_append_size = 4 * 1024;

// Whether the file of size bytes ends its last line, or has none: a line
// cut short by a full disk ends without a line feed. A file whose last byte
// cannot be read (one the door's user may only append to) is taken as
// ended.
bool ends_its_last_line(int handle, long long size) {
  unsigned char last = '\n';
  return size <= 0 || !detail::read_byte_at(handle, size - 1, &last) || last == '\n';
}

// Writes the line after a line feed when one is wanted, in one write where
// it fits: the count of bytes the file took of the two.
int write_line(int handle, bool after_line_feed, const char* bytes, int count) {
  static unsigned char line[whole_append_size];
  const int prefix = after_line_feed ? 1 : 0;
  volatile sig_atomic_t sent = 0;
  if (prefix + count <= whole_append_size) {
    line[0] = '\n';
    std::memcpy(line + prefix, bytes, static_cast<std::size_t>(count));
    (void)detail::write_robustly(handle, detail::OutputKind::file, line, &sent, prefix + count, {});
    return sent;
  }
  if (after_line_feed && !detail::write_all(handle, "\n", 1)) return 0;
  (void)detail::write_robustly(handle, detail::OutputKind::file, reinterpret_cast<const unsigned char*>(bytes), &sent,
                               count, {});
  return prefix + sent;
}

}  // namespace

bool append_to_file(const char* path, const char* bytes, int count) {
  long long size = -1;
  const int handle = detail::open_for_appending(path, &size);
  if (handle < 0) return false;
  // A line cut short before is ended first, in the same write, so that no
  // line is ever glued to the one before it.
  const bool after_line_feed = !ends_its_last_line(handle, size);
  const int whole = count + (after_line_feed ? 1 : 0);
  const int written = write_line(handle, after_line_feed, bytes, count);
  // Cut short, the line is ended if the disk still takes a byte; if not,
  // the next line begins with the line feed.
  if (written > 0 && written < whole) (void)detail::write_all(handle, "\n", 1);
  const bool closed = detail::close_appended(handle);
  return written == whole && closed;
}

bool create_file_once(const char* name, const unsigned char* bytes, int count, unsigned mode, unsigned always,
                      char* found, int capacity, bool* created) {
  *created = false;
  if (find_file_name(name, found, capacity)) return true;
  const detail::NewFile made = detail::make_new_file(name, bytes, count, mode, always);
  if (made == detail::NewFile::failed) return false;
  *created = made == detail::NewFile::made;
  // Named as the folder now lists it (on Windows, a name's code page 437
  // bytes in UTF-8), or as whoever made it since the look-up named it.
  find_file_name(name, found, capacity);
  return true;
}

bool file_sha256(const char* name, unsigned char* digest) {
  detail::FileKind kind = detail::FileKind::other;
  const int handle = detail::open_for_reading(name, &kind, nullptr);
  if (handle < 0) return false;
  const bool good = kind == detail::FileKind::regular && detail::handle_sha256(handle, digest);
  (void)detail::close_handle(handle);
  return good;
}

bool is_symbolic_link(const char* name) { return detail::leads_elsewhere(name); }

bool detail::handle_sha256(int handle, unsigned char* digest) {
  Sha256 state{};
  sha256_begin(&state);
  static unsigned char block[screen_block_size];
  int got = 0;
  while ((got = read_robustly(handle, block, screen_block_size, no_deadline)) > 0)
    sha256_add(&state, block, static_cast<std::size_t>(got));
  if (got < 0) return false;
  sha256_end(&state, digest);
  return true;
}

}  // namespace textio
