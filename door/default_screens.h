// The default screens built into the door, for `qovi init` to create where
// they are missing, and every default screen a release has shipped, by
// which init tells one nobody restyled (it gets the current default) from
// the sysop's own (never touched). The build writes both tables from the
// directory of default screens (screens/, see screens/defaults.cmake).
#pragma once

#include "textio/sha256.h"

namespace door {

struct DefaultScreen {
  const char* name;
  const unsigned char* bytes;
  int size;
};

// The title screen, then the main screen.
inline constexpr int default_screen_count = 2;
extern const DefaultScreen default_screens[default_screen_count];

// A screen as a release shipped it: its name and the SHA-256 of its bytes.
struct ShippedScreen {
  const char* name;
  unsigned char digest[textio::sha256_size];
};

// Ends with an entry whose name is nullptr.
extern const ShippedScreen shipped_screens[];

}  // namespace door
