// A directory's entries on Windows, for the lookup of the door's fixed
// names (find_file_name): every entry's name in UTF-8.
#include "windows.h"

namespace textio::detail {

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
  return wide_name(name, wide, wide_path_capacity) && GetFileAttributesW(wide) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace textio::detail
