// The launcher: from the command line's value to what it asks for, the
// caller's session started on the caller's channel included. Every answer
// here goes to standard output or standard error, never to the caller.
#include "launch.h"

#include "caller_session.h"
#include "drop_file.h"
#include "message_file.h"
#include "sysop_commands.h"
#include "textio/console.h"
#include "textio/process.h"

namespace door {
namespace {

constexpr char version_text[] = "qovi " QOVI_VERSION "\n";

using Line = CommandLineText;

int fail_usage(const char* problem) {
  tell_host(Line{}.add(problem).add('\n').text());
  tell_host(usage);
  return 2;
}

// Paths from the command line count from the start directory; they are made
// absolute before the door directory becomes the current one.
char drop_file_path[textio::path_capacity];
char log_file_path[textio::path_capacity];

// Points a path that is given (not nullptr) at its absolute form, written
// into absolute; false when it cannot be made.
bool make_absolute(const char*& path, char* absolute) {
  if (path == nullptr) return true;
  if (!textio::absolute_path(path, absolute, textio::path_capacity)) return false;
  path = absolute;
  return true;
}

int enter_door_directory(CommandLine& line) {
  if (line.door_directory == nullptr) return 0;
  if (!make_absolute(line.drop_file, drop_file_path) || !make_absolute(line.log_file, log_file_path))
    return fail_usage("qovi: cannot make a path absolute from the start directory");
  if (!textio::change_directory(line.door_directory))
    return fail_usage(Line{}.add("qovi: cannot enter the door directory \"").add(line.door_directory).add('"').text());
  return 0;
}

int refuse_drop_file(const char* path, const char* problem) {
  Line message;
  message.add("qovi: ").add(path != nullptr ? path : "XTRN.DAT").add(": ").add(problem).add('\n');
  tell_host(message.text());
  return 2;
}

// The caller's channel as the drop file and the command line name it.
// DOOR32.SYS: a terminal on an inherited descriptor, or a telnet socket
// whose host has negotiated it (--telnet changes nothing there). Elsewhere
// standard input and output, and --telnet makes the door the connection's
// server side. A handle the door cannot use refuses the drop file.
int set_caller_channel(const CommandLine& line, const DropFile& drop, textio::Channel& channel) {
  channel.telnet = line.telnet ? textio::Telnet::server : textio::Telnet::none;
  if (drop.comm_type == CommType::standard) return 0;
  const textio::HandleKind kind = textio::handle_kind(drop.handle);
  if (kind == textio::HandleKind::closed) return refuse_drop_file(line.drop_file, "the handle on line 2 is not open");
  if (drop.comm_type == CommType::telnet_socket && kind != textio::HandleKind::socket)
    return refuse_drop_file(line.drop_file, "the handle on line 2 is not a socket");
  channel.input = drop.handle;
  channel.output = drop.handle;
  if (drop.comm_type == CommType::telnet_socket) channel.telnet = textio::Telnet::negotiated_by_host;
  return 0;
}

// Reads the drop file, sets the caller's channel and the console up and
// runs the caller's session.
int launch_caller_session(const CommandLine& line) {
  static DropFile drop{};
  switch (read_drop_file(line.drop_file, &drop)) {
    case DropResult::unopenable:
      fail_on_data_file(line.drop_file != nullptr ? line.drop_file : "XTRN.DAT", drop.failure);
    case DropResult::refused:
      return refuse_drop_file(line.drop_file, drop.problem);
    case DropResult::accepted:
      break;
  }
  textio::Channel channel;
  if (const int status = set_caller_channel(line, drop, channel); status != 0) return status;
  channel.utf8 = line.utf8;
  channel.ask_utf8 = line.utf8_auto;
  channel.idle_limit_ms = line.idle_limit_ms;
  if (line.idle_limit_ms != 0) channel.on_idle = end_on_idle_limit;
  textio::start_console(channel);
  return run_caller_session(drop.caller_name, line.title_pause_seconds * 1000,
                            SaveLog{.path = line.log_file, .node = drop.node});
}

}  // namespace

int launch(const CommandLine& command_line) {
  switch (command_line.action) {
    case CommandLine::usage_error:
      return fail_usage(command_line.problem.text());
    // An answer that could not be written out is a failure.
    case CommandLine::show_help:
      return textio::write_standard_output(help_text().text()) ? 0 : 1;
    case CommandLine::show_version:
      return textio::write_standard_output(version_text) ? 0 : 1;
    default:
      break;
  }
  CommandLine line = command_line;
  if (const int status = enter_door_directory(line); status != 0) return status;
  if (line.action == CommandLine::sysop_command) return run_sysop_command(line.command, line.json);
  return launch_caller_session(line);
}

}  // namespace door
