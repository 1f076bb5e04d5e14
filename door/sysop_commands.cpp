// The sysop's commands and the save log.
#include "door.h"
#include "textio/textio.h"

namespace door {

int run_sysop_command(const char* command) {
  (void)command;
  textio::write_standard_error("qovi: not built yet\n");
  return 1;
}

void set_save_log(const char* path, const char* node) {
  (void)path;
  (void)node;
}

}  // namespace door
