// The drop file a host writes for the door: which one it is, told by its
// file name in any case, and what the door takes from it.
#pragma once

#include "message.h"
#include "textio/text_files.h"

namespace door {

inline constexpr int node_capacity = 127;

// How DOOR32.SYS hands the caller over.
enum class CommType { standard = 0, terminal = 1, telnet_socket = 2 };

struct DropFile {
  // The caller name as the first line of an XTRN.DAT holding it would be
  // read: at most name_capacity bytes, with its line feed when shorter;
  // string-control escapes removed.
  char caller_name[name_capacity + 1];
  char node[node_capacity + 1];  // empty when the format names none
  CommType comm_type;            // standard for all but DOOR32.SYS
  int handle;                    // DOOR32.SYS line 2, for the other comm types
  const char* problem;           // why the file is refused
  textio::Failure failure;       // why it cannot be opened
};

enum class DropResult { accepted, unopenable, refused };

// Reads the drop file at path, or XTRN.DAT in the door directory when path
// is nullptr. The answer:
//   - accepted: drop holds the caller name, the node and the channel;
//   - unopenable: it cannot be opened or is not a regular file;
//   - refused: a file name of no known format, too few lines, no caller
//     name, a bad comm type or handle; drop->problem says which.
DropResult read_drop_file(const char* path, DropFile* drop);

}  // namespace door
