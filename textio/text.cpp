// The text operations the door and the layer use: length, comparison without
// regard to case, upper-casing one byte, copying into a field, the reading
// rules of a text file and the line ends' way out. Only the letters a to z
// fold; bytes from 0x80 up have no case here.
#include "private/text.h"

#include <cstring>

namespace textio {

int text_length(const char* text) { return static_cast<int>(std::strlen(text)); }

int upper_case(int byte) { return byte >= 'a' && byte <= 'z' ? byte - 'a' + 'A' : byte; }

int compare_text_nocase(const char* left, const char* right) {
  for (;; ++left, ++right) {
    const int a = upper_case(static_cast<unsigned char>(*left));
    const int b = upper_case(static_cast<unsigned char>(*right));
    if (a != b) return a - b;
    if (a == 0) return 0;
  }
}

bool detail::copy_text(char* to, const char* from, int capacity) {
  const auto length = std::strlen(from);
  if (length >= static_cast<std::size_t>(capacity)) {
    if (capacity > 0) to[0] = '\0';
    return false;
  }
  std::memcpy(to, from, length + 1);
  return true;
}

int detail::copy_run_as_is(const unsigned char* bytes, int count, unsigned char* out) {
  std::memcpy(out, bytes, static_cast<std::size_t>(count));
  return count;
}

int detail::copy_with_line_ends(const unsigned char* bytes, int count, unsigned char* out, const LineEnds& ends) {
  unsigned char* at = out;
  const unsigned char* const end = bytes + count;
  // Each search is made again only once the byte it found is passed; a CR
  // that stays as it is needs none.
  const bool carriage_returns_change = ends.carriage_return != CarriageReturn::kept;
  const unsigned char* feed = find(bytes, end, line_feed);
  const unsigned char* carriage = carriage_returns_change ? find(bytes, end, carriage_return) : nullptr;
  for (;;) {
    const unsigned char* next = carriage == nullptr || (feed != nullptr && feed < carriage) ? feed : carriage;
    const unsigned char* const run_end = next != nullptr ? next : end;
    at += ends.copy_run(bytes, static_cast<int>(run_end - bytes), at);
    if (next == nullptr) break;
    bytes = next + 1;
    if (next == feed) {
      *at++ = carriage_return;
      *at++ = line_feed;
      feed = find(bytes, end, line_feed);
      continue;
    }
    if (ends.carriage_return == CarriageReturn::with_nul) {
      *at++ = carriage_return;
      *at++ = 0;
    }
    carriage = find(bytes, end, carriage_return);
  }
  return static_cast<int>(at - out);
}

int detail::expand_line_feeds(const unsigned char* bytes, int count, unsigned char* out) {
  return copy_with_line_ends(bytes, count, out, {CarriageReturn::kept, copy_run_as_is, 2});
}

int detail::cut_at_ctrl_z(const unsigned char* block, int count, bool* ended_by_ctrl_z) {
  const void* const stop = std::memchr(block, ctrl_z, static_cast<std::size_t>(count));
  if (stop == nullptr) return count;
  *ended_by_ctrl_z = true;
  return static_cast<int>(static_cast<const unsigned char*>(stop) - block);
}

int detail::apply_reading_rules(unsigned char* block, int count, bool* ended_by_ctrl_z) {
  count = cut_at_ctrl_z(block, count, ended_by_ctrl_z);
  // Close each gap a CR leaves by moving the run of bytes after it down,
  // a run at a time: a line of text has one CR, not one per byte.
  unsigned char* const end = block + count;
  auto* kept = static_cast<unsigned char*>(std::memchr(block, carriage_return, static_cast<std::size_t>(count)));
  if (kept == nullptr) return count;
  for (const unsigned char* run = kept + 1;;) {
    const auto* next_cr =
        static_cast<const unsigned char*>(std::memchr(run, carriage_return, static_cast<std::size_t>(end - run)));
    const unsigned char* run_end = next_cr != nullptr ? next_cr : end;
    std::memmove(kept, run, static_cast<std::size_t>(run_end - run));
    kept += run_end - run;
    if (next_cr == nullptr) break;
    run = next_cr + 1;
  }
  return static_cast<int>(kept - block);
}

}  // namespace textio
