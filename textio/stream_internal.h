// Inside the layer: the text stream's fields, shared by the file code and
// the console code (standard input is a text stream too).
#pragma once

#include "textio.h"

namespace textio {

struct TextStream {
  int handle = -1;
  bool in_use = false;
  bool writing = false;
  bool at_end = false;           // end-of-file indicator
  bool failed = false;           // error indicator, kept until the close
  bool ended_by_ctrl_z = false;  // nothing more is read from the platform
  int fill = 0;                  // bytes in buffer
  int position = 0;              // next byte to deliver (reading)
  unsigned char buffer[stream_buffer_size] = {};
};

namespace detail {
// Standard input as a text stream with its own 512-byte buffer.
TextStream* standard_input();
}  // namespace detail

}  // namespace textio
