// Code page 437 and UTF-8.
//
// Only the upper half of the code page is translated for a terminal or a
// file name: bytes 0x00 to 0x7F are ASCII both ways, so the code page's
// glyphs for the control bytes never turn a character into Enter,
// Backspace or ESC. Those glyphs go one way only, into text for programs
// (cp437_glyph_to_utf8).
#include "private/cp437.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "private/text.h"

namespace textio::detail {
namespace {

// Unicode code points of the code page 437 characters 0x80 to 0xFF.
constexpr unsigned short cp437_upper_half[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 0x88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 0xA8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // 0xC8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // 0xD8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // 0xE8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // 0xF8
};

// Unicode code points of the PC's glyphs for the control bytes 0x01 to
// 0x1F, and for 0x7F.
constexpr unsigned short cp437_control_glyphs[32] = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 0x00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 0x08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 0x10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 0x18
};
constexpr unsigned short cp437_delete_glyph = 0x2302;

// Every byte's UTF-8, for the encoder: up to three bytes and their number
// (a byte below 0x80 is itself).
struct Utf8Of {
  unsigned char bytes[3];
  unsigned char length;
};

constexpr Utf8Of utf8_of(unsigned code) {
  if (code < 0x80) return {{static_cast<unsigned char>(code), 0, 0}, 1};
  if (code < 0x800) {
    return {{static_cast<unsigned char>(0xC0 | (code >> 6)), static_cast<unsigned char>(0x80 | (code & 0x3F)), 0}, 2};
  }
  return {{static_cast<unsigned char>(0xE0 | (code >> 12)), static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F)),
           static_cast<unsigned char>(0x80 | (code & 0x3F))},
          3};
}

struct Utf8Table {
  Utf8Of of[256];
};

constexpr Utf8Table utf8_table = [] {
  Utf8Table table{};
  for (unsigned byte = 0; byte < 256; ++byte)
    table.of[byte] = utf8_of(byte < 0x80 ? byte : cp437_upper_half[byte - 0x80]);
  return table;
}();

// The same with the glyphs of the control bytes.
constexpr Utf8Table glyph_table = [] {
  Utf8Table table = utf8_table;
  for (unsigned byte = 1; byte < 0x20; ++byte) table.of[byte] = utf8_of(cp437_control_glyphs[byte]);
  table.of[0x7F] = utf8_of(cp437_delete_glyph);
  return table;
}();

// Every byte's UTF-8 on its way to the caller as one 32-bit entry: the
// bytes (up to three, a line feed's CR LF among them) in memory order, then
// their number. A character then leaves in one 4-byte store and the output
// moves on by its length, without a branch for the byte's kind: a screen's
// runs of ASCII and of box characters are a few bytes long each.
struct Utf8Entries {
  std::uint32_t of[256];
};

constexpr std::uint32_t entry_of(unsigned char first, unsigned char second, unsigned char third, unsigned char length) {
  return std::bit_cast<std::uint32_t>(std::array<unsigned char, 4>{first, second, third, length});
}

constexpr unsigned length_of(std::uint32_t entry) {
  return std::endian::native == std::endian::little ? entry >> 24 : entry & 0xFFU;
}

// Each byte as its character, line feeds and CRs as they are.
constexpr Utf8Entries utf8_entries = [] {
  Utf8Entries entries{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    const Utf8Of& character = utf8_table.of[byte];
    entries.of[byte] = entry_of(character.bytes[0], character.bytes[1], character.bytes[2], character.length);
  }
  return entries;
}();

// The same with each line feed as CR LF and each CR as carriage says.
constexpr Utf8Entries line_end_entries(CarriageReturn carriage) {
  Utf8Entries entries = utf8_entries;
  entries.of[line_feed] = entry_of(carriage_return, line_feed, 0, 2);
  if (carriage == CarriageReturn::dropped) entries.of[carriage_return] = entry_of(0, 0, 0, 0);
  if (carriage == CarriageReturn::with_nul) entries.of[carriage_return] = entry_of(carriage_return, 0, 0, 2);
  return entries;
}

constexpr Utf8Entries entries_keeping_cr = line_end_entries(CarriageReturn::kept);
constexpr Utf8Entries entries_dropping_cr = line_end_entries(CarriageReturn::dropped);
constexpr Utf8Entries entries_with_cr_nul = line_end_entries(CarriageReturn::with_nul);

// Byte i of eight loaded at once, in the order they stand in memory.
constexpr unsigned byte_of(std::uint64_t eight, int i) {
  const int shift = std::endian::native == std::endian::little ? 8 * i : 56 - 8 * i;
  return static_cast<unsigned>(eight >> shift) & 0xFFU;
}

// One pass through the entries: eight bytes to one load while more than
// eight are left (the loads, not the stores, bound the loop), then one at a
// time. Every entry but the last byte's is stored whole, its fourth byte
// in the next character's room; the last one by its length, so that
// nothing lands past out's 3 * count.
int convert(const Utf8Entries& entries, const unsigned char* bytes, int count, unsigned char* out) {
  if (count <= 0) return 0;
  unsigned char* at = out;
  const unsigned char* const last = bytes + count - 1;
  for (; last - bytes >= 8; bytes += 8) {
    std::uint64_t eight = 0;
    std::memcpy(&eight, bytes, 8);
    for (int i = 0; i < 8; ++i) {
      const std::uint32_t entry = entries.of[byte_of(eight, i)];
      std::memcpy(at, &entry, 4);
      at += length_of(entry);
    }
  }
  for (; bytes < last; ++bytes) {
    const std::uint32_t entry = entries.of[*bytes];
    std::memcpy(at, &entry, 4);
    at += length_of(entry);
  }
  const std::uint32_t entry = entries.of[*last];
  std::memcpy(at, &entry, length_of(entry));
  return static_cast<int>(at + length_of(entry) - out);
}

constexpr unsigned char continuation_low = 0x80;
constexpr unsigned char continuation_high = 0xBF;

// The start of a sequence: how many continuation bytes follow, the range
// the first of them must fall in (which rules out overlong forms,
// surrogates and code points beyond U+10FFFF), and the lead byte's bits.
// False for a byte that starts no sequence (a stray continuation byte,
// C0, C1, F5 to FF).
bool start_sequence(Utf8Input* input, unsigned char lead) {
  input->lower = continuation_low;
  input->upper = continuation_high;
  if (lead >= 0xC2 && lead <= 0xDF) {
    input->needed = 1;
    input->code_point = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    input->needed = 2;
    input->code_point = lead & 0x0FU;
    if (lead == 0xE0) input->lower = 0xA0;
    if (lead == 0xED) input->upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    input->needed = 3;
    input->code_point = lead & 0x07U;
    if (lead == 0xF0) input->lower = 0x90;
    if (lead == 0xF4) input->upper = 0x8F;
  } else {
    return false;
  }
  return true;
}

}  // namespace

int cp437_byte(unsigned code_point) {
  for (int index = 0; index < 128; ++index)
    if (cp437_upper_half[index] == code_point) return 0x80 + index;
  return -1;
}

// Unicode's rule for ill-formed input: each maximal subpart (the longest
// start of a well-formed sequence, or one byte) counts once. So a byte
// that breaks off a sequence is not swallowed with it but starts afresh.
int utf8_decode(Utf8Input* input, unsigned char byte, bool* again) {
  *again = false;
  if (input->needed == 0) {
    if (byte < 0x80) return byte;
    return start_sequence(input, byte) ? utf8_more : utf8_bell;
  }
  if (byte < input->lower || byte > input->upper) {
    *input = Utf8Input{};
    *again = true;
    return utf8_bell;
  }
  input->code_point = input->code_point << 6 | (byte & 0x3FU);
  input->lower = continuation_low;
  input->upper = continuation_high;
  if (--input->needed > 0) return utf8_more;
  const int translated = cp437_byte(input->code_point);
  *input = Utf8Input{};
  return translated >= 0 ? translated : utf8_bell;
}

bool is_utf8(const char* text) {
  Utf8Input input{};
  for (const auto* at = reinterpret_cast<const unsigned char*>(text); *at != 0; ++at) {
    if (input.needed == 0) {
      if (*at >= 0x80 && !start_sequence(&input, *at)) return false;
      continue;
    }
    if (*at < input.lower || *at > input.upper) return false;
    input.lower = continuation_low;
    input.upper = continuation_high;
    --input.needed;
  }
  return input.needed == 0;
}

int cp437_to_utf8_text(const unsigned char* bytes, int count, unsigned char* out) {
  return convert(utf8_entries, bytes, count, out);
}

int cp437_to_utf8_with_line_ends(const unsigned char* bytes, int count, unsigned char* out, CarriageReturn carriage) {
  switch (carriage) {
    case CarriageReturn::kept:
      return convert(entries_keeping_cr, bytes, count, out);
    case CarriageReturn::dropped:
      return convert(entries_dropping_cr, bytes, count, out);
    case CarriageReturn::with_nul:
      break;
  }
  return convert(entries_with_cr_nul, bytes, count, out);
}

}  // namespace textio::detail

namespace textio {

int cp437_to_utf8(unsigned char byte, unsigned char* out) {
  const detail::Utf8Of& character = detail::utf8_table.of[byte];
  std::memcpy(out, character.bytes, character.length);
  return character.length;
}

int cp437_glyph_to_utf8(unsigned char byte, unsigned char* out) {
  const detail::Utf8Of& character = detail::glyph_table.of[byte];
  std::memcpy(out, character.bytes, character.length);
  return character.length;
}

bool detail::cp437_name_in_utf8(const char* name, char* spelled, int capacity) {
  bool changed = false;
  int used = 0;
  for (const auto* at = reinterpret_cast<const unsigned char*>(name); *at != 0; ++at) {
    unsigned char encoded[3];
    const int length = cp437_to_utf8(*at, encoded);
    if (*at >= 0x80) changed = true;
    if (used + length >= capacity) return false;
    std::memcpy(spelled + used, encoded, static_cast<std::size_t>(length));
    used += length;
  }
  spelled[used] = '\0';
  return changed;
}

}  // namespace textio
