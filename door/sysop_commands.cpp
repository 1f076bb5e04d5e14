// The sysop's commands (show, clear, init) and the lines for the sysop and
// the host. Everything here is for the sysop's own terminal, never the
// caller's: answers go to standard output, failures to standard error, the
// stored bytes escaped as sysop_text.h says.
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "default_screens.h"
#include "drop_file.h"
#include "message.h"
#include "message_file.h"
#include "save.h"
#include "sysop_commands.h"
#include "sysop_text.h"
#include "textio/console.h"
#include "textio/process.h"
#include "textio/replacement.h"
#include "textio/sha256.h"
#include "textio/text.h"
#include "textio/text_files.h"

namespace door {
namespace {

// A command that failed: the message on standard error, status 1.
int tell_failure(const char* message) {
  tell_sysop(message);
  return 1;
}

// A command's answer on standard output: status 0, or 1 when it could not
// be written.
int print_answer(SysopLine& line) {
  line.add('\n');
  return textio::write_standard_output(line.text()) ? 0 : 1;
}

// A command that found no message file it can use: the door's message, then
// the file and why, as the host's line names them; where the directory has
// no entry of the name at all, the command that makes one.
int fail_on_message_file(const textio::Failure& failure) {
  char found[textio::path_capacity];
  const bool there = textio::find_file_name(message_file, found, sizeof found);
  tell_sysop(unable_to_process);
  SysopLine line;
  line.add("qovi: ");
  add_name(line, found);
  line.add(": ").add(textio::failure_reason(failure));
  if (!there) line.add("; " QOVI_INIT_COMMAND " makes it");
  return tell_failure(line.text());
}

// show: the author and the two stored lines, a line each, as the sysop
// reads them.
int show_stored_message() {
  StoredMessage stored;
  textio::Failure failure;
  if (!read_message_fields(&stored, &failure)) return fail_on_message_file(failure);
  bool written = true;
  for (const char* field : {stored.author, stored.first_line, stored.second_line}) {
    SysopLine line;
    add_escaped(line, field);
    line.add('\n');
    written = textio::write_standard_output(line.text()) && written;
  }
  return written ? 0 : 1;
}

// show --json: the stored message for a program, one JSON object on a line.
// Each field's text as a caller's screen shows it (add_json_text), then
// each field's bytes as read, without the line feed that ends it, in
// base64, then when the file was last saved.
int show_message_as_json() {
  StoredMessage stored;
  textio::Failure failure;
  char saved[textio::utc_time_size] = "";
  if (!read_message_fields(&stored, &failure, saved)) return fail_on_message_file(failure);
  if (saved[0] == '\0') return tell_failure(unable_to_process);
  struct Field {
    const char* name;
    const char* text;
    int length;
  };
  const Field fields[] = {{"author", stored.author, stored.author_length},
                          {"line1", stored.first_line, stored.first_line_length},
                          {"line2", stored.second_line, stored.second_line_length}};
  JsonLine line;
  line.add('{');
  for (const Field& field : fields) {
    line.add('"').add(field.name).add("\": \"");
    add_json_text(line, field.text);
    line.add("\", ");
  }
  for (const Field& field : fields) {
    line.add('"').add(field.name).add("_bytes\": \"");
    add_base64(line, field.text, length_without_line_feed(field.text, field.length));
    line.add("\", ");
  }
  line.add("\"saved\": \"").add(saved).add("\"}\n");
  return textio::write_standard_output(line.text()) ? 0 : 1;
}

// A message file is one that a run could read: a link to nothing is none,
// and clearing it would create a file at the link's far end. False with why
// in failure.
bool message_file_exists(char* found, int capacity, textio::Failure* failure) {
  if (!textio::find_file_name(message_file, found, capacity)) {
    *failure = textio::Failure{ENOENT};
    return false;
  }
  textio::TextStream* stored = textio::open_data_file(found, failure);
  if (stored == nullptr) return false;
  textio::close_file(stored);
  return true;
}

// clear: the message file emptied, replaced whole as a save replaces it.
int clear_stored_message() {
  char found[textio::path_capacity];
  textio::Failure failure;
  if (!message_file_exists(found, sizeof found, &failure)) return fail_on_message_file(failure);
  if (save_empty_message() != 0) return tell_failure(unable_to_process);
  SysopLine line;
  line.add("The stored message in ");
  add_file_name(line, found);
  line.add(" is empty now.");
  return print_answer(line);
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
  return print_answer(line);
}

// The message file, made empty when there is none under any spelling.
int init_message_file() {
  char found[textio::path_capacity];
  // 0666 less the umask, and the owner may always read and write it.
  bool created = false;
  if (!textio::create_file_once(message_file, nullptr, 0, 0666, 0600, found, sizeof found, &created))
    return tell_failure(unable_to_create);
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
  return tell_failure(line.text());
}

// A screen that is a symbolic link is the sysop's, wherever it leads: the
// file at its far end is not the door directory's to rewrite.
int answer_link_left(const char* name) {
  SysopLine line;
  line.add("The screen ");
  add_file_name(line, name);
  line.add(" is a symbolic link; left as it was.");
  return print_answer(line);
}

// A default screen: made where there is none, put in the place of an
// earlier default (a new copy renamed over the screen's own name), and a
// screen of the sysop's own, or a link, left as it is.
int init_screen(const DefaultScreen& screen) {
  char found[textio::path_capacity];
  bool created = false;
  if (!textio::create_file_once(screen.name, screen.bytes, screen.size, 0644, 0, found, sizeof found, &created))
    return fail_on_screen("creating", screen.name);
  if (!created && textio::is_symbolic_link(found)) return answer_link_left(found);
  if (created || !is_earlier_default(found, screen)) return answer_made_or_found(created, "default", "screen", found);
  if (textio::replace_file_bytes(found, screen.bytes, screen.size) != 0) return fail_on_screen("replacing", found);
  SysopLine line;
  line.add("Replaced ");
  add_file_name(line, found);
  line.add(", an earlier release's default, with this release's.");
  return print_answer(line);
}

// init: the message file and the default screens. Each file on its own: one
// that fails leaves the others to be made.
int init_door_directory() {
  int status = init_message_file();
  for (const DefaultScreen& screen : default_screens) status = init_screen(screen) | status;
  return status;
}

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

int run_sysop_command(const char* command, bool json) {
  if (std::strcmp(command, "show") == 0) return json ? show_message_as_json() : show_stored_message();
  if (std::strcmp(command, "clear") == 0) return clear_stored_message();
  return init_door_directory();
}

}  // namespace door
