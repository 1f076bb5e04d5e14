// Finding the door's fixed file names among a directory's entries.
//
// A DOS disk gives the message file's name as raw code page 437 bytes; a
// Linux sysop types the same name in UTF-8; files copied from DOS often
// arrive in lower case; a system that reads names in Unicode lists raw
// bytes it cannot read as replacement characters. All of these find the
// same file.
//
// Where a folder holds more than one of them (a Linux node's init made the
// raw bytes, a Windows node's the UTF-8 name), every door on every system
// takes the same one: the UTF-8 spelling first, which a Windows door and a
// Windows file server name as it is, where raw bytes reach them only as
// replacement characters or a made-up short name.
#include <cstring>

#include "internal.h"
#include "private/cp437.h"
#include "text_files.h"

namespace textio {
namespace {

struct CaseBlindSearch {
  const detail::NameSpellings* spellings;
  char* found;
  int capacity;
  int rank;  // of the spelling found so far; spellings->count: none yet
};

// Keeps the entry that equals the earliest of the spellings without regard
// to the case of A to Z, the first in byte order among those of one.
void consider_entry(int /*directory*/, const char* candidate, void* context) {
  auto* search = static_cast<CaseBlindSearch*>(context);
  int rank = 0;
  while (rank < search->spellings->count && compare_text_nocase(candidate, search->spellings->in_order[rank]) != 0)
    ++rank;
  if (rank > search->rank || std::strlen(candidate) >= static_cast<std::size_t>(search->capacity)) return;
  if (rank == search->rank && std::strcmp(candidate, search->found) >= 0) return;
  if (detail::copy_text(search->found, candidate, search->capacity)) search->rank = rank;
}

}  // namespace

void detail::spell_fixed_name(const char* name, NameSpellings* spellings) {
  spellings->count = 0;
  const bool respelled = cp437_name_in_utf8(name, spellings->utf8, sizeof spellings->utf8);
  const bool name_first = !respelled || is_utf8(name);
  spellings->in_order[spellings->count++] = name_first ? name : spellings->utf8;
  if (respelled) spellings->in_order[spellings->count++] = name_first ? spellings->utf8 : name;
  if (unreadable_spelling(name, spellings->unreadable, sizeof spellings->unreadable))
    spellings->in_order[spellings->count++] = spellings->unreadable;
}

bool find_file_name(const char* name, char* found, int capacity) {
  detail::NameSpellings spellings;
  detail::spell_fixed_name(name, &spellings);
  for (int i = 0; i < spellings.count; ++i) {
    const char* spelling = spellings.in_order[i];
    if (detail::entry_exists(spelling)) return detail::copy_text(found, spelling, capacity);
  }
  CaseBlindSearch search{&spellings, found, capacity, spellings.count};
  detail::visit_current_directory(consider_entry, &search);
  if (search.rank < spellings.count) return true;
  detail::copy_text(found, name, capacity);
  return false;
}

}  // namespace textio
