// What the Windows steps keep of a replacement under way between them
// (Replacement, internal.h): the shared parts hold it and never look
// inside.
#pragma once

namespace textio::detail {

struct ReplacementState {
  unsigned long long old_volume = 0;  // the old file, as its name must still find it: its volume's serial number
  unsigned long long old_index = 0;   // and its file index there
};

}  // namespace textio::detail
