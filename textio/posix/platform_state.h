// What the POSIX steps keep of a replacement under way between them
// (Replacement, internal.h): the shared parts hold it and never look
// inside.
#pragma once

namespace textio::detail {

struct ReplacementState {
  int directory = -1;                 // the replaced file's directory, which every step names it by
  unsigned long long old_device = 0;  // the old file, as its name must still find it
  unsigned long long old_inode = 0;
};

}  // namespace textio::detail
