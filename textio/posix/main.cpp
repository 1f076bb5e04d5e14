// The process's entry: the command line as the system hands it over, to the
// door's entry.
#include "textio/process.h"

int main(int argc, char** argv) { textio::exit_process(door_main(argc, argv)); }
