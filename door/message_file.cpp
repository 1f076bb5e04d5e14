// Reading the message file, as save.cpp writes it: three DOS text lines,
// the author, the first line and the second line.
#include <algorithm>

#include "message.h"
#include "message_file.h"
#include "sysop_commands.h"
#include "textio/console.h"
#include "textio/process.h"
#include "textio/text_files.h"

namespace door {
namespace {

constexpr int name_read_limit = name_capacity + 1;
constexpr int line_read_limit = stored_line_capacity + 1;

}  // namespace

void fail_on_data_file(const char* file_name, const textio::Failure& failure) {
  tell_host_why(file_name, failure);
  textio::terminal_print(unable_to_process);
  textio::exit_after_notice(1);
}

// The read waits a moment for a save of another node that rewrites the file
// in place; one still busy after that fails as a file that cannot be opened
// does, never giving half a message.
bool read_message_fields(StoredMessage* stored, textio::Failure* failure, char* saved) {
  *stored = StoredMessage{};
  textio::TextStream* file = textio::open_shared_data_file(message_file, failure);
  if (file == nullptr) return false;
  // A field a failed read left short keeps what it has.
  auto read_field = [file](char* field, int limit) {
    return std::max(textio::read_counted_line(field, limit, file), 0);
  };
  stored->author_length = read_field(stored->author, name_read_limit);
  stored->first_line_length = read_field(stored->first_line, line_read_limit);
  stored->second_line_length = read_field(stored->second_line, line_read_limit);
  if (saved != nullptr && !textio::modification_time_utc(file, saved, textio::utc_time_size)) saved[0] = '\0';
  textio::close_file(file);
  return true;
}

StoredMessage read_stored_message() {
  StoredMessage stored;
  textio::Failure failure;
  if (!read_message_fields(&stored, &failure)) fail_on_data_file(message_file, failure);
  return stored;
}

}  // namespace door
