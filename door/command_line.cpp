// The command line: the options as one table with their help text, parsed by
// getopt_long into a value, and the help made from the table.
#include "command_line.h"

#include <getopt.h>
#include <cstring>

namespace door {
namespace {

// Options without a short letter are told apart by codes above any byte.
constexpr int first_long_only_code = 256;
enum OptionCode : int {
  telnet_option = first_long_only_code,
  log_option,
  title_pause_option,
  version_option,
  json_option,
};

struct OptionEntry {
  const char* long_name;
  int code;              // the short letter, or one of the codes above
  const char* argument;  // the value's name in the help; nullptr: takes none
  const char* help;
  // The long option may be given the value (--utf8=auto) or none; the short
  // letter never takes one.
  bool value_optional = false;
};

constexpr OptionEntry option_table[] = {
    {"drop-file", 'd', "PATH", "the drop file: XTRN.DAT, DOOR.SYS, DOOR32.SYS, DORINFOn.DEF or CHAIN.TXT"},
    {"door-dir", 'C', "DIR", "the directory of the screens and the message file"},
    {"idle", 't', "LIMIT", "end the door after LIMIT without a key: minutes (5 or 5m) or seconds (90s)"},
    {"telnet", telnet_option, nullptr, "be the telnet server on standard input and output"},
    {"utf8", 'u', "auto", "the caller's terminal speaks UTF-8; =auto: ask the terminal", true},
    {"log", log_option, "FILE", "append a line to FILE after every save"},
    {"title-pause", title_pause_option, "N", "after the title screen, wait N seconds (0 to 60) or for a key"},
    {"json", json_option, nullptr, "show: the stored message as one JSON object"},
    {"help", 'h', nullptr, "print this help"},
    {"version", version_option, nullptr, "print the version"},
};
constexpr int option_count = sizeof option_table / sizeof option_table[0];

bool has_letter(const OptionEntry& entry) { return entry.code < first_long_only_code; }

struct CommandEntry {
  const char* name;
  const char* help;
};

constexpr CommandEntry command_table[] = {
    {"show", "print the stored message"},
    {"clear", "make the stored message empty"},
    {"init", "create the message file and the screens where they are missing"},
};

constexpr char help_notes[] =
    "Without -d the drop file is XTRN.DAT in the door directory. PATH and FILE\n"
    "count from the directory the door is started in; DIR is the start\n"
    "directory when not given. LIMIT is 1 second to 24 hours.\n"
    "\n"
    "exit status:\n"
    "  0    the caller declined, or the new message was saved\n"
    "  1    the caller timed out, aborted or hung up; a file could not be\n"
    "       opened or is not a regular file; a save could not begin; a sysop\n"
    "       command failed\n"
    "  2    a usage error: a bad option or value, a drop file of no known name,\n"
    "       with too few lines or no caller name, or a DOOR32.SYS comm type or\n"
    "       handle the door cannot use (nothing is sent to the caller)\n"
    "  255  the save failed while writing the new message, or did not get its\n"
    "       lock within a second; the stored one is kept\n";

using Line = CommandLineText;

const OptionEntry* entry_for(int code) {
  for (const OptionEntry& entry : option_table) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

// One bit per option of the table, for the options a command line holds.
unsigned bit_of(int code) { return 1U << static_cast<unsigned>(entry_for(code) - option_table); }

bool is_command(const char* word) {
  for (const CommandEntry& entry : command_table) {
    if (std::strcmp(word, entry.name) == 0) return true;
  }
  return false;
}

// Minutes ("5" or "5m") or seconds ("90s"), 1 second to 24 hours, in
// milliseconds; 0 for anything else.
int idle_limit_ms(const char* value) {
  constexpr long most_seconds = 24L * 60 * 60;
  long number = 0;
  const char* at = value;
  for (; *at >= '0' && *at <= '9'; ++at) {
    number = number * 10 + (*at - '0');
    if (number > most_seconds) return 0;
  }
  if (at == value) return 0;
  long seconds = number * 60;
  if (*at == 's') {
    seconds = number;
    ++at;
  } else if (*at == 'm') {
    ++at;
  }
  if (*at != '\0' || seconds < 1 || seconds > most_seconds) return 0;
  return static_cast<int>(seconds * 1000);
}

// Whole seconds, 0 to 60; -1 for anything else.
int title_pause_seconds(const char* value) {
  constexpr int most_seconds = 60;
  int number = 0;
  const char* at = value;
  for (; *at >= '0' && *at <= '9'; ++at) {
    number = number * 10 + (*at - '0');
    if (number > most_seconds) return -1;
  }
  return at == value || *at != '\0' ? -1 : number;
}

// The option as the sysop wrote it, for messages.
void name_option(Line& line, const OptionEntry& entry) {
  line.add("--").add(entry.long_name);
  if (has_letter(entry)) line.add(" (-").add(static_cast<char>(entry.code)).add(')');
}

// Takes one parsed option into the command line. False (with the problem
// written into problem) when its value is bad.
bool take_option(int code, const char* value, CommandLine& line, Line& problem) {
  switch (code) {
    case 'd':
      line.drop_file = value;
      return true;
    case 'C':
      line.door_directory = value;
      return true;
    case 't':
      line.idle_limit_ms = idle_limit_ms(value);
      if (line.idle_limit_ms != 0) return true;
      problem.add("qovi: the idle limit is minutes (5) or seconds (90s), 1 second to 24 hours, not \"")
          .add(value)
          .add('"');
      return false;
    case telnet_option:
      line.telnet = true;
      return true;
    case 'u':
      if (value == nullptr) {
        line.utf8 = true;
        return true;
      }
      if (std::strcmp(value, "auto") == 0) {
        line.utf8_auto = true;
        return true;
      }
      problem.add("qovi: --utf8 (-u) takes no value but auto, not \"").add(value).add('"');
      return false;
    case log_option:
      line.log_file = value;
      return true;
    case title_pause_option:
      line.title_pause_seconds = title_pause_seconds(value);
      if (line.title_pause_seconds >= 0) return true;
      problem.add("qovi: the title pause is whole seconds from 0 to 60, not \"").add(value).add('"');
      return false;
    case 'h':
      line.action = CommandLine::show_help;
      return true;
    case version_option:
      line.action = CommandLine::show_version;
      return true;
    case json_option:
      line.json = true;
      return true;
    default:
      return false;
  }
}

// A command takes only -C, and show --json too; --json goes with show
// alone; --help and --version stand alone.
bool options_fit_action(const CommandLine& line, unsigned seen, Line& problem) {
  const bool asks_help = (seen & (bit_of('h') | bit_of(version_option))) != 0;
  const bool alone = seen == bit_of('h') || seen == bit_of(version_option);
  if (asks_help && (!alone || line.command != nullptr)) {
    problem.add("qovi: --help and --version stand alone");
    return false;
  }
  const bool is_show = line.command != nullptr && std::strcmp(line.command, "show") == 0;
  const unsigned taken = is_show ? bit_of('C') | bit_of(json_option) : bit_of('C');
  if (line.command != nullptr && (seen & ~taken) != 0) {
    problem.add("qovi: ")
        .add(line.command)
        .add(is_show ? " takes no option but -C and --json" : " takes no option but -C");
    return false;
  }
  if (line.json && !is_show) {
    problem.add("qovi: --json goes with show");
    return false;
  }
  return true;
}

bool take_word(const char* word, CommandLine& line, Line& problem) {
  if (line.command == nullptr && is_command(word)) {
    line.command = word;
    line.action = CommandLine::sysop_command;
    return true;
  }
  problem.add("qovi: unexpected argument \"").add(word).add('"');
  return false;
}

}  // namespace

CommandLine parse_command_line(int argc, char* const* argv) {
  CommandLine line;
  if (argc <= 1) return line;
  // The table as getopt_long wants it; "-" hands over every other word in
  // order, ":" tells a missing value from an unknown option.
  option long_options[option_count + 1] = {};
  char short_options[2 * option_count + 3] = "-:";
  int short_used = 2;
  for (int i = 0; i < option_count; ++i) {
    const OptionEntry& entry = option_table[i];
    const int value = entry.argument == nullptr ? no_argument
                      : entry.value_optional    ? optional_argument
                                                : required_argument;
    long_options[i] = {.name = entry.long_name, .has_arg = value, .flag = nullptr, .val = entry.code};
    if (!has_letter(entry)) continue;
    short_options[short_used++] = static_cast<char>(entry.code);
    if (value == required_argument) short_options[short_used++] = ':';
  }
  short_options[short_used] = '\0';

  Line& problem = line.problem;
  unsigned seen = 0;
  opterr = 0;
  optind = 0;
  bool good = true;
  int code = 0;
  while (good && (code = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
    if (code == 1) {
      good = take_word(optarg, line, problem);
    } else if (code == '?') {
      // optopt names a known option given a value it does not take, a short
      // letter that is unknown, or nothing for an unknown long option.
      if (const OptionEntry* entry = entry_for(optopt); entry != nullptr && optopt != 0) {
        problem.add("qovi: ");
        name_option(problem, *entry);
        problem.add(" takes no value");
      } else if (optopt != 0) {
        problem.add("qovi: unknown option -").add(static_cast<char>(optopt));
      } else {
        problem.add("qovi: unknown option ").add(argv[optind - 1]);
      }
      good = false;
    } else if (code == ':') {
      const OptionEntry* entry = entry_for(optopt);
      problem.add("qovi: ");
      if (entry != nullptr) name_option(problem, *entry);
      problem.add(" needs a value");
      good = false;
    } else {
      const unsigned bit = bit_of(code);
      if ((seen & bit) != 0) {
        problem.add("qovi: ");
        name_option(problem, *entry_for(code));
        problem.add(" given twice");
        good = false;
      } else {
        seen |= bit;
        good = take_option(code, optarg, line, problem);
      }
    }
  }
  // Words after "--".
  for (int i = optind; good && i < argc; ++i) good = take_word(argv[i], line, problem);
  if (good) good = options_fit_action(line, seen, problem);
  if (!good) line.action = CommandLine::usage_error;
  return line;
}

HelpText help_text() {
  HelpText help;
  help.add(usage).add("\noptions:\n");
  constexpr int help_column = 26;
  for (const OptionEntry& entry : option_table) {
    Line line;
    line.add("  ");
    if (has_letter(entry)) {
      line.add('-').add(static_cast<char>(entry.code)).add(", ");
    } else {
      line.add("    ");
    }
    line.add("--").add(entry.long_name);
    if (entry.value_optional) {
      line.add("[=").add(entry.argument).add(']');
    } else if (entry.argument != nullptr) {
      line.add(' ').add(entry.argument);
    }
    help.add(line.pad_to(help_column).add(entry.help).add('\n').text());
  }
  help.add("\ncommands:\n");
  for (const CommandEntry& entry : command_table) {
    Line line;
    help.add(line.add("  ").add(entry.name).pad_to(help_column).add(entry.help).add('\n').text());
  }
  return help.add("\n").add(help_notes);
}

}  // namespace door
