// qovi: a message door. The host starts it with the caller's terminal on
// standard input and output, or names the caller's channel in a drop file;
// without arguments it runs in the current directory from XTRN.DAT.
#include "command_line.h"
#include "launch.h"
#include "textio/process.h"

int door_main(int argc, char** argv) { return door::launch(door::parse_command_line(argc, argv)); }
