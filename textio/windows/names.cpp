// A directory's entries on Windows, for the lookup of the door's fixed
// names (find_file_name): every entry's name in UTF-8, as FindFirstFileW
// lists it. Windows finds a name in any case of its letters; the lookup
// wants the entry's own spelling, so an entry exists here only when its
// listed name, in UTF-8, is exactly the one asked for (a name's raw code
// page 437 bytes are found by their UTF-8 spelling).
#include <cstring>

#include "win32.h"

namespace textio::detail {
namespace {

// U+FFFD, the replacement character, in UTF-8: how Wine lists a byte of a
// Linux name that is no part of a UTF-8 character.
constexpr char replacement_character[] = "\xEF\xBF\xBD";

}  // namespace

void visit_current_directory(EntryVisitor visit, void* context) {
  WIN32_FIND_DATAW entry = {};
  const HANDLE search = FindFirstFileW(L"*", &entry);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    char name[path_capacity];
    if (utf8_name(entry.cFileName, name, sizeof name)) visit(-1, name, context);
  } while (FindNextFileW(search, &entry));
  FindClose(search);
}

bool entry_exists(const char* name) {
  wchar_t wide[wide_path_capacity];
  if (!wide_name(name, wide, wide_path_capacity)) return false;
  WIN32_FIND_DATAW entry = {};
  const HANDLE search = FindFirstFileW(wide, &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  char listed[path_capacity];
  return utf8_name(entry.cFileName, listed, sizeof listed) && std::strcmp(listed, last_path_part(name)) == 0;
}

bool unreadable_spelling(const char* name, char* spelled, int capacity) {
  bool changed = false;
  int used = 0;
  for (const auto* at = reinterpret_cast<const unsigned char*>(name); *at != 0; ++at) {
    const bool unreadable = *at >= 0x80;
    const int length = unreadable ? static_cast<int>(sizeof replacement_character - 1) : 1;
    if (used + length >= capacity) return false;
    for (int i = 0; i < length; ++i) spelled[used + i] = unreadable ? replacement_character[i] : static_cast<char>(*at);
    used += length;
    changed = changed || unreadable;
  }
  spelled[used] = '\0';
  return changed;
}

}  // namespace textio::detail
