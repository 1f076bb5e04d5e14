// The sysop's commands (show, clear, init) and the save log.
//
// Everything here is for the sysop's own terminal or a log file, never the
// caller's: answers go to standard output, failures to standard error, and
// the stored message's bytes are escaped so a sysop sees what a caller hid
// in it: bytes 0x00 to 0x1F and 0x7F as \xHH (lower-case hex, so ESC is
// \x1b), a backslash as \\, 0x80 to 0xFF as their code page 437 characters
// in UTF-8.
#include <cstring>
#include <initializer_list>

#include "default_screens.h"
#include "door.h"
#include "drop_file.h"
#include "run_state.h"
#include "textio/console.h"
#include "textio/cp437.h"
#include "textio/process.h"
#include "textio/replacement.h"
#include "textio/sha256.h"
#include "textio/text.h"
#include "textio/text_files.h"

namespace door {
namespace {

// Room for the longest log line: a time stamp, four tabs, a node and three
// texts (name and stored lines), each byte at most four when escaped, the
// line feed and the terminating zero. A line cut short would lose its end
// and could stop inside an escape.
constexpr int time_stamp_length = 20;
using SysopLine = TextLine<time_stamp_length + 4 + 4 * (node_capacity + name_capacity + 2 * stored_line_capacity) + 2>;

void add_escaped_byte(SysopLine& line, unsigned char byte) {
  if (byte < 0x20 || byte == 0x7F) {
    constexpr char hex[] = "0123456789abcdef";
    const char escaped[] = {'\\', 'x', hex[byte >> 4], hex[byte & 0x0F], '\0'};
    line.add(escaped);
  } else if (byte == '\\') {
    line.add("\\\\");
  } else {
    unsigned char encoded[3];
    const int length = textio::cp437_to_utf8(byte, encoded);
    for (int i = 0; i < length; ++i) line.add(static_cast<char>(encoded[i]));
  }
}

// A text as the sysop reads it; a line feed that ends it is left out.
void add_escaped(SysopLine& line, const char* text) {
  int length = textio::text_length(text);
  if (length > 0 && text[length - 1] == '\n') --length;
  for (int i = 0; i < length; ++i) add_escaped_byte(line, static_cast<unsigned char>(text[i]));
}

int fail(const char* message) {
  tell_sysop(message);
  return 1;
}

int answer(SysopLine& line) {
  line.add('\n');
  return textio::write_standard_output(line.text()) ? 0 : 1;
}

// A file's name as it stands in the directory: the message file's code
// page 437 spelling (in any case) shown in UTF-8, any other name as it is.
void add_name(SysopLine& line, const char* name) {
  if (textio::compare_text_nocase(name, message_file) == 0) {
    add_escaped(line, name);
  } else {
    line.add(name);
  }
}

void add_file_name(SysopLine& line, const char* name) {
  line.add("\"");
  add_name(line, name);
  line.add("\"");
}

int show() {
  textio::Failure ignored;
  if (!read_message_fields(&ignored)) return fail(unable_to_process);
  bool written = true;
  for (const char* field : {run.author, run.stored_first_line, run.stored_second_line}) {
    SysopLine line;
    add_escaped(line, field);
    line.add('\n');
    written = textio::write_standard_output(line.text()) && written;
  }
  return written ? 0 : 1;
}

// A message file is one that a run could read: a link to nothing is none,
// and clearing it would create a file at the link's far end.
bool message_file_exists(char* found, int capacity) {
  if (!textio::find_file_name(message_file, found, capacity)) return false;
  textio::TextStream* stored = textio::open_data_file(found);
  if (stored == nullptr) return false;
  textio::close_file(stored);
  return true;
}

int clear() {
  char found[textio::path_capacity];
  if (!message_file_exists(found, sizeof found)) return fail(unable_to_process);
  textio::Failure ignored;
  const int result = replace_message(nullptr, 0, SaveTeller::sysop, &ignored);
  textio::release_termination_signals();
  if (result != 0) return fail(unable_to_process);
  SysopLine line;
  line.add("The stored message in ");
  add_file_name(line, found);
  line.add(" is empty now.");
  return answer(line);
}

// init's line for a file it made (created) or found there: the empty
// message file, say, or the default screen.
int answer_made_or_found(bool created, const char* made_as, const char* kind, const char* name) {
  SysopLine line;
  if (created) {
    line.add("Created the ").add(made_as).add(' ').add(kind).add(' ');
  } else {
    line.add("The ").add(kind).add(' ');
  }
  add_file_name(line, name);
  line.add(created ? "." : " is there already; left as it was.");
  return answer(line);
}

// The message file, made empty when there is none under any spelling.
int init_message_file() {
  char found[textio::path_capacity];
  // 0666 less the umask, and the owner may always read and write it.
  bool created = false;
  if (!textio::create_file_once(message_file, nullptr, 0, 0666, 0600, found, sizeof found, &created))
    return fail(unable_to_create);
  return answer_made_or_found(created, "empty", "message file", found);
}

// Whether the screen there is byte for byte a default that a release
// shipped under its name, and not the current one already.
bool is_earlier_default(const char* found, const DefaultScreen& screen) {
  unsigned char there[textio::sha256_size];
  if (!textio::file_sha256(found, there)) return false;
  unsigned char current[textio::sha256_size];
  textio::Sha256 digest{};
  textio::sha256_begin(&digest);
  textio::sha256_add(&digest, screen.bytes, static_cast<std::size_t>(screen.size));
  textio::sha256_end(&digest, current);
  if (std::memcmp(there, current, sizeof there) == 0) return false;
  for (const ShippedScreen* shipped = shipped_screens; shipped->name != nullptr; ++shipped) {
    if (textio::compare_text_nocase(shipped->name, screen.name) == 0 &&
        std::memcmp(shipped->digest, there, sizeof there) == 0)
      return true;
  }
  return false;
}

int fail_on_screen(const char* doing, const char* name) {
  SysopLine line;
  line.add("Error ").add(doing).add(' ').add(name).add('!');
  return fail(line.text());
}

// A default screen: made where there is none, put in the place of an
// earlier default, and a screen of the sysop's own left as it is.
int init_screen(const DefaultScreen& screen) {
  char found[textio::path_capacity];
  bool created = false;
  if (!textio::create_file_once(screen.name, screen.bytes, screen.size, 0644, 0, found, sizeof found, &created))
    return fail_on_screen("creating", screen.name);
  if (created || !is_earlier_default(found, screen)) return answer_made_or_found(created, "default", "screen", found);
  if (textio::replace_file_bytes(found, screen.bytes, screen.size) != 0) return fail_on_screen("replacing", found);
  SysopLine line;
  line.add("Replaced ");
  add_file_name(line, found);
  line.add(", an earlier release's default, with this release's.");
  return answer(line);
}

// Each file on its own: one that fails leaves the others to be made.
int init() {
  int status = init_message_file();
  for (const DefaultScreen& screen : default_screens) status = init_screen(screen) | status;
  return status;
}

const char* log_path = nullptr;
const char* log_node = "";

}  // namespace

void tell_sysop(const char* message) {
  textio::write_standard_error(message);
  textio::write_standard_error("\n");
}

void tell_host(const char* text) {
  if (!textio::standard_error_is_callers_channel()) textio::write_standard_error(text);
}

void tell_host_why(const char* file_name, const textio::Failure& failure) {
  SysopLine line;
  line.add("qovi: ");
  add_name(line, file_name);
  line.add(": ").add(textio::failure_reason(failure)).add('\n');
  tell_host(line.text());
}

int run_sysop_command(const char* command) {
  if (std::strcmp(command, "show") == 0) return show();
  if (std::strcmp(command, "clear") == 0) return clear();
  return init();
}

void set_save_log(const char* path, const char* node) {
  log_path = path;
  log_node = node != nullptr ? node : "";
}

void log_save(const char* author, const char* first_line, const char* second_line) {
  if (log_path == nullptr) return;
  char time_stamp[32];
  if (!textio::utc_timestamp(time_stamp, sizeof time_stamp)) return;
  SysopLine line;
  line.add(time_stamp);
  for (const char* text : {log_node, author, first_line, second_line}) {
    line.add('\t');
    add_escaped(line, text);
  }
  line.add('\n');
  textio::append_to_file(log_path, line.text(), line.length());
}

}  // namespace door
