// The start of the door on Windows, for its entry point (wmain): the
// process made ready for the layer, and the command line, which arrives as
// UTF-16, turned into UTF-8 for the door's parser.
#pragma once

namespace textio {

// Starts Winsock and returns the arguments in UTF-8, argv-style (a null
// pointer after the last), in room of the layer's own; nullptr when they
// do not fit.
char** start_process(int argc, wchar_t** arguments);

}  // namespace textio
