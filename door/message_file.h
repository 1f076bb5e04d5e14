// The message file: its name, reading it, and what the door says of one it
// cannot use. A data file (the message file or the drop file) that cannot
// be opened or read ends the process with fail_on_data_file's message and
// status 1, and the host is told which file and why.
#pragma once

#include "message.h"
#include "textio/text_files.h"

namespace door {

inline constexpr char message_file[] = "QOVI.\xB0\xB0\xB0";

// What the door says of a message file it cannot use, to the caller and to
// the sysop alike.
inline constexpr char unable_to_process[] = "ERROR: Unable to process data file!";
inline constexpr char unable_to_create[] = "Error creating data file!";

[[noreturn]] void fail_on_data_file(const char* file_name, const textio::Failure& failure);

StoredMessage read_stored_message();

// The message file read into *stored as a run reads it; false when it
// cannot be opened (*stored then empty), why in failure. With saved
// (textio::utc_time_size bytes), also when the file was last modified, in
// UTC; empty when the system cannot tell.
bool read_message_fields(StoredMessage* stored, textio::Failure* failure, char* saved = nullptr);

}  // namespace door
