// Finding the door's fixed file names among a directory's entries.
//
// A DOS disk gives the message file's name as raw code page 437 bytes; a
// Linux sysop types the same name in UTF-8; files copied from DOS often
// arrive in lower case; a system that reads names in Unicode lists raw
// bytes it cannot read as replacement characters. All of these find the
// same file.
#include <cstring>

#include "internal.h"
#include "private/cp437.h"
#include "text_files.h"

namespace textio {
namespace {

struct CaseBlindSearch {
  const char* exact;
  const char* utf8;
  const char* unreadable;
  char* found;
  int capacity;
  bool matched;
};

// Keeps the first entry in byte order that equals one of the spellings
// without regard to the case of A to Z.
void consider_entry(int /*directory*/, const char* candidate, void* context) {
  auto* search = static_cast<CaseBlindSearch*>(context);
  const bool same = compare_text_nocase(candidate, search->exact) == 0 ||
                    (search->utf8 != nullptr && compare_text_nocase(candidate, search->utf8) == 0) ||
                    (search->unreadable != nullptr && compare_text_nocase(candidate, search->unreadable) == 0);
  if (!same || std::strlen(candidate) >= static_cast<std::size_t>(search->capacity)) return;
  if (search->matched && std::strcmp(candidate, search->found) >= 0) return;
  search->matched = detail::copy_text(search->found, candidate, search->capacity);
}

}  // namespace

bool find_file_name(const char* name, char* found, int capacity) {
  if (detail::entry_exists(name)) return detail::copy_text(found, name, capacity);
  char spelled[path_capacity];
  const bool has_utf8 = detail::cp437_name_in_utf8(name, spelled, sizeof spelled);
  if (has_utf8 && detail::entry_exists(spelled)) return detail::copy_text(found, spelled, capacity);
  char shown[path_capacity];
  const bool has_unreadable = detail::unreadable_spelling(name, shown, sizeof shown);
  if (has_unreadable && detail::entry_exists(shown)) return detail::copy_text(found, shown, capacity);
  CaseBlindSearch search{name, has_utf8 ? spelled : nullptr, has_unreadable ? shown : nullptr, found, capacity, false};
  detail::visit_current_directory(consider_entry, &search);
  if (search.matched) return true;
  detail::copy_text(found, name, capacity);
  return false;
}

}  // namespace textio
