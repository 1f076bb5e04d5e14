// Finding the door's fixed file names among a Linux directory's entries.
//
// A DOS disk gives the message file's name as raw code page 437 bytes; a
// Linux sysop types the same name in UTF-8; files copied from DOS often
// arrive in lower case. All of these find the same file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "cp437.h"
#include "internal.h"
#include "text_files.h"

namespace textio {
namespace {

bool entry_exists(const char* name) {
  struct stat status = {};
  return lstat(name, &status) == 0;
}

// The name with each byte from 0x80 up written as its code page 437
// character in UTF-8. False when it does not fit or has no such byte.
bool utf8_spelling(const char* name, char* spelled, int capacity) {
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

struct CaseBlindSearch {
  const char* exact;
  const char* utf8;
  char* found;
  int capacity;
  bool matched;
};

// Keeps the first entry in byte order that equals one of the spellings
// without regard to the case of A to Z.
void consider_entry(int /*directory*/, const char* candidate, void* context) {
  auto* search = static_cast<CaseBlindSearch*>(context);
  const bool same = compare_text_nocase(candidate, search->exact) == 0 ||
                    (search->utf8 != nullptr && compare_text_nocase(candidate, search->utf8) == 0);
  if (!same || std::strlen(candidate) >= static_cast<std::size_t>(search->capacity)) return;
  if (search->matched && std::strcmp(candidate, search->found) >= 0) return;
  search->matched = detail::copy_text(search->found, candidate, search->capacity);
}

}  // namespace

// Reads the directory with getdents64 into a buffer of its own, so nothing
// is allocated.
void detail::visit_entries(int directory, EntryVisitor visit, void* context) {
  const int handle = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle < 0) return;
  alignas(8) char entries[4096];
  for (;;) {
    const ssize_t got = getdents64(handle, entries, sizeof entries);
    if (got <= 0) break;
    for (ssize_t offset = 0; offset < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
      offset += entry->d_reclen;
      visit(handle, entry->d_name, context);
    }
  }
  close(handle);
}

bool find_file_name(const char* name, char* found, int capacity) {
  if (entry_exists(name)) return detail::copy_text(found, name, capacity);
  char spelled[path_capacity];
  const bool has_utf8 = utf8_spelling(name, spelled, sizeof spelled);
  if (has_utf8 && entry_exists(spelled)) return detail::copy_text(found, spelled, capacity);
  CaseBlindSearch search{name, has_utf8 ? spelled : nullptr, found, capacity, false};
  detail::visit_entries(AT_FDCWD, consider_entry, &search);
  if (search.matched) return true;
  detail::copy_text(found, name, capacity);
  return false;
}

int detail::open_fixed_name(const char* name, int flags, PathEnd* end) {
  const int handle = open_path(name, flags, 0, end);
  // A link to nothing is an entry of the name.
  if (handle >= 0 || errno != ENOENT || end->name[0] == '\0' || end->through_link) return handle;
  char found[path_capacity];
  if (!find_file_name(name, found, sizeof found) || std::strcmp(found, name) == 0) {
    errno = ENOENT;
    return -1;
  }
  release_path_end(end);
  return open_path(found, flags, 0, end);
}

}  // namespace textio
