// Message entry by the caller, on the main screen: the two typed lines.
#pragma once

#include "message.h"

namespace door {

// The typed message, and the key that ended it, not yet echoed (the save
// echoes it).
struct EnteredMessage {
  TypedMessage typed;
  unsigned char ended_by;
};

// Message entry by the caller of that name. A caller who abandons the entry
// ends the process with status 1.
EnteredMessage enter_message(const char* caller_name);

}  // namespace door
