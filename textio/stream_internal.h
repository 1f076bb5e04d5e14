// Inside the layer: what the file code shares with the console code
// (standard input is a text stream too; its fields are in textio.h).
#pragma once

#include "textio.h"

namespace textio {

namespace detail {
// Standard input as a text stream with its own 512-byte buffer.
TextStream* standard_input();
}  // namespace detail

}  // namespace textio
