// Finding the door's fixed file names among a Linux directory's entries.
//
// A DOS disk gives the message file's name as raw code page 437 bytes; a
// Linux sysop types the same name in UTF-8; files copied from DOS often
// arrive in lower case. All of these find the same file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>

#include "platform.h"
#include "textio.h"

namespace textio {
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

bool entry_exists(const char* name) {
  struct stat status {};
  return lstat(name, &status) == 0;
}

// The name with each byte from 0x80 up written as its code page 437
// character in UTF-8. False when it does not fit or has no such byte.
bool utf8_spelling(const char* name, char* spelled, int capacity) {
  bool changed = false;
  int used = 0;
  for (const auto* at = reinterpret_cast<const unsigned char*>(name); *at != 0; ++at) {
    char encoded[3];
    int length = 0;
    if (*at < 0x80) {
      encoded[length++] = static_cast<char>(*at);
    } else {
      changed = true;
      const unsigned code = cp437_upper_half[*at - 0x80];
      if (code < 0x800) {
        encoded[length++] = static_cast<char>(0xC0 | (code >> 6));
      } else {
        encoded[length++] = static_cast<char>(0xE0 | (code >> 12));
        encoded[length++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      }
      encoded[length++] = static_cast<char>(0x80 | (code & 0x3F));
    }
    if (used + length >= capacity) return false;
    std::memcpy(spelled + used, encoded, static_cast<std::size_t>(length));
    used += length;
  }
  spelled[used] = '\0';
  return changed;
}

// The first entry in byte order that equals one of the spellings without
// regard to the case of A to Z. Reads the directory with getdents64 into a
// buffer of its own, so nothing is allocated.
bool find_case_blind(const char* exact, const char* utf8, char* found, int capacity) {
  const int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return false;
  bool matched = false;
  alignas(8) char entries[4096];
  for (;;) {
    const ssize_t got = getdents64(directory, entries, sizeof entries);
    if (got <= 0) break;
    for (ssize_t offset = 0; offset < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
      offset += entry->d_reclen;
      const char* candidate = entry->d_name;
      const bool same =
          compare_text_nocase(candidate, exact) == 0 || (utf8 != nullptr && compare_text_nocase(candidate, utf8) == 0);
      if (!same || std::strlen(candidate) >= static_cast<std::size_t>(capacity)) continue;
      if (matched && std::strcmp(candidate, found) >= 0) continue;
      matched = detail::copy_text(found, candidate, capacity);
    }
  }
  close(directory);
  return matched;
}

}  // namespace

bool find_file_name(const char* name, char* found, int capacity) {
  if (entry_exists(name)) return detail::copy_text(found, name, capacity);
  char spelled[path_capacity];
  const bool has_utf8 = utf8_spelling(name, spelled, sizeof spelled);
  if (has_utf8 && entry_exists(spelled)) return detail::copy_text(found, spelled, capacity);
  if (find_case_blind(name, has_utf8 ? spelled : nullptr, found, capacity)) return true;
  detail::copy_text(found, name, capacity);
  return false;
}

}  // namespace textio
