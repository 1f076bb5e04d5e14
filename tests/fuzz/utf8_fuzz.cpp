// A UTF-8 caller's keys under arbitrary input, against a plain model: a
// well-formed sequence of a code page 437 character (ASCII, or a character
// of the upper half in the harness's own table) gives its byte; everything
// else gives one bell per maximal subpart (the longest start of a
// well-formed sequence, or one byte) and no byte.
//
// The input: byte 0 even, the rest is the caller's bytes as they stand;
// odd, the rest is spelled in pairs (kind, value), so that characters of
// the table, whole and cut short, come often: kind 0 the value as a byte,
// 1 the UTF-8 of the code page character for value | 0x80, 2 that cut
// after one byte, 3 the UTF-8 of the code point (value << 4) | (kind >> 2).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "harness/screen.h"
#include "textio/private/cp437.h"

namespace {

constexpr int bell = textio::detail::utf8_bell;

void require(bool holds, const char* rule) {
  if (holds) return;
  (void)std::fprintf(stderr, "decoding rule broken: %s\n", rule);  // the abort tells it anyway
  std::abort();
}

std::string spelled(const std::uint8_t* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const unsigned kind = data[i];
    const unsigned value = data[i + 1];
    std::string character;
    harness::append_utf8(character, harness::cp437_character(static_cast<unsigned char>(value | 0x80)));
    switch (kind & 3) {
      case 0:
        out += static_cast<char>(value);
        break;
      case 1:
        out += character;
        break;
      case 2:
        out += character[0];
        break;
      default:
        harness::append_utf8(out, static_cast<char32_t>(value << 4 | kind >> 2));
        break;
    }
  }
  return out;
}

// How the bytes from bytes[0] on start, by the table of well-formed byte
// sequences: a whole sequence, the start of one that the input ends in, or
// an ill-formed maximal subpart; length is the bytes it takes.
enum class Start { whole, unfinished, ill_formed };
Start classify(const unsigned char* bytes, std::size_t left, std::size_t* length) {
  struct Row {
    unsigned char lead_low, lead_high, second_low, second_high;
    std::size_t length;
  };
  static const Row rows[] = {
      {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
      {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
      {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  *length = 1;
  for (const Row& row : rows) {
    if (bytes[0] < row.lead_low || bytes[0] > row.lead_high) continue;
    std::size_t matched = 1;
    while (matched < row.length && matched < left) {
      const unsigned char low = matched == 1 ? row.second_low : 0x80;
      const unsigned char high = matched == 1 ? row.second_high : 0xBF;
      if (bytes[matched] < low || bytes[matched] > high) break;
      ++matched;
    }
    *length = matched;
    if (matched == row.length) return Start::whole;
    return matched == left ? Start::unfinished : Start::ill_formed;
  }
  return Start::ill_formed;
}

// The byte whose code page 437 character the sequence is, or the bell.
int model_key(const std::string& sequence) {
  if (sequence.size() == 1) return static_cast<unsigned char>(sequence[0]);
  static const std::map<std::string, int> upper_half = [] {
    std::map<std::string, int> characters;
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
      std::string character;
      harness::append_utf8(character, harness::cp437_character(static_cast<unsigned char>(byte)));
      characters[character] = byte;
    }
    return characters;
  }();
  const auto found = upper_half.find(sequence);
  return found != upper_half.end() ? found->second : bell;
}

// What the caller's bytes give; a sequence left unfinished at the end gives
// nothing yet.
std::vector<int> model(const std::string& bytes) {
  std::vector<int> keys;
  const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    std::size_t length = 0;
    const Start start = classify(at, left, &length);
    if (start == Start::unfinished) break;
    keys.push_back(start == Start::whole ? model_key(std::string(reinterpret_cast<const char*>(at), length)) : bell);
    at += length;
    left -= length;
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string bytes =
      (data[0] & 1) != 0 ? spelled(data + 1, size - 1) : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<int> keys;
  textio::detail::Utf8Input input{};
  for (const char each : bytes) {
    bool again = true;
    for (int feeds = 0; again; ++feeds) {
      require(feeds < 2, "a byte was fed more than twice");
      const int result = textio::detail::utf8_decode(&input, static_cast<unsigned char>(each), &again);
      require(result == textio::detail::utf8_more || result == bell || (result >= 0 && result <= 255),
              "a result out of range");
      require(!again || result == bell, "a byte to feed again without a bell");
      if (result != textio::detail::utf8_more) keys.push_back(result);
    }
  }
  require(keys == model(bytes), "the keys differ from the model's");
  return 0;
}
