// The command line's parser in this process: each list of arguments and the
// value it reads into, or the reason of its usage error. No door is started
// here; door_command_line_test runs the door for each kind of command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "door/command_line.h"

namespace {

using door::CommandLine;

// The value a command line should read into; a text that is not given is
// nullptr.
struct Value {
  CommandLine::Action action = CommandLine::caller_session;
  const char* drop_file = nullptr;
  const char* door_directory = nullptr;
  const char* log_file = nullptr;
  const char* command = nullptr;
  int idle_limit_ms = 0;
  int title_pause_seconds = 0;
  bool telnet = false;
  bool utf8 = false;
  bool utf8_auto = false;
  bool json = false;
};

std::string text_or_none(const char* text) { return text != nullptr ? "\"" + std::string(text) + "\"" : "none"; }

// The words after the program's name, parsed as main hands them over; the
// texts of the value point into them, so the check is made while they live.
class Arguments {
 public:
  explicit Arguments(const std::vector<std::string>& words) : words_{"qovi"} {
    words_.insert(words_.end(), words.begin(), words.end());
    for (std::string& word : words_) argv_.push_back(word.data());
    argv_.push_back(nullptr);
  }
  CommandLine parse() { return door::parse_command_line(static_cast<int>(words_.size()), argv_.data()); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> argv_;
};

// A list of arguments and what it reads into: the value, or for a usage
// error its reason.
struct Case {
  const char* name;
  std::vector<std::string> words;
  Value value;
  std::string problem;  // a usage error's reason, after "qovi: "; empty: none
};

void PrintTo(const Case& parsed, std::ostream* out) { *out << parsed.name; }

Case good(const char* name, std::vector<std::string> words, Value value) { return {name, std::move(words), value, ""}; }

Case bad(const char* name, std::vector<std::string> words, std::string problem) {
  return {name, std::move(words), {.action = CommandLine::usage_error}, std::move(problem)};
}

class ParsedCommandLine : public testing::TestWithParam<Case> {};

// A usage error's other fields are whatever the words before it set.
TEST_P(ParsedCommandLine, ReadsIntoItsValueOrItsUsageError) {
  const Case& parsed = GetParam();
  Arguments arguments(parsed.words);
  const CommandLine line = arguments.parse();
  const Value& value = parsed.value;
  EXPECT_EQ(line.action, value.action) << line.problem.text();
  EXPECT_EQ(std::string(line.problem.text()), parsed.problem.empty() ? "" : "qovi: " + parsed.problem);
  if (value.action == CommandLine::usage_error) return;
  EXPECT_EQ(text_or_none(line.drop_file), text_or_none(value.drop_file));
  EXPECT_EQ(text_or_none(line.door_directory), text_or_none(value.door_directory));
  EXPECT_EQ(text_or_none(line.log_file), text_or_none(value.log_file));
  EXPECT_EQ(text_or_none(line.command), text_or_none(value.command));
  EXPECT_EQ(line.idle_limit_ms, value.idle_limit_ms);
  EXPECT_EQ(line.title_pause_seconds, value.title_pause_seconds);
  EXPECT_EQ(line.telnet, value.telnet);
  EXPECT_EQ(line.utf8, value.utf8);
  EXPECT_EQ(line.utf8_auto, value.utf8_auto);
  EXPECT_EQ(line.json, value.json);
}

constexpr int minutes = 60 * 1000;

INSTANTIATE_TEST_SUITE_P(
    Good, ParsedCommandLine,
    testing::Values(
        good("None", {}, {}), good("IdleMinutes", {"-t", "5"}, {.idle_limit_ms = 5 * minutes}),
        good("IdleSeconds", {"-t", "90s"}, {.idle_limit_ms = 90 * 1000}),
        good("IdleMinutesWithM", {"-t", "5m"}, {.idle_limit_ms = 5 * minutes}),
        good("IdleLongestInMinutesWithM", {"--idle=1440m"}, {.idle_limit_ms = 1440 * minutes}),
        good("IdleLongestInMinutes", {"--idle=1440"}, {.idle_limit_ms = 1440 * minutes}),
        good("IdleLongestInSeconds", {"--idle", "86400s"}, {.idle_limit_ms = 1440 * minutes}),
        good("IdleShortestInSeconds", {"-t", "1s"}, {.idle_limit_ms = 1000}),
        good("IdleJoinedAndUtf8", {"-t120s", "-u"}, {.idle_limit_ms = 120 * 1000, .utf8 = true}),
        good("Utf8", {"--utf8"}, {.utf8 = true}), good("Utf8Auto", {"--utf8=auto"}, {.utf8_auto = true}),
        good("Telnet", {"--telnet"}, {.telnet = true}), good("DropFile", {"-d", "XTRN.DAT"}, {.drop_file = "XTRN.DAT"}),
        good("DropFileLong", {"--drop-file=node1/XTRN.DAT"}, {.drop_file = "node1/XTRN.DAT"}),
        good("DoorDirectory", {"-C", "door"}, {.door_directory = "door"}),
        good("DoorDirectoryAndDropFile", {"--door-dir", "door", "-d", "node1/XTRN.DAT"},
             {.drop_file = "node1/XTRN.DAT", .door_directory = "door"}),
        good("AllOfARun", {"-d", "node1/XTRN.DAT", "-C", "door", "-t", "2", "--log", "save.log"},
             {.drop_file = "node1/XTRN.DAT",
              .door_directory = "door",
              .log_file = "save.log",
              .idle_limit_ms = 2 * minutes}),
        good("DoorDirectoryJoinedThenEndOfOptions", {"-Cdoor", "--"}, {.door_directory = "door"}),
        good("TitlePauseNone", {"--title-pause", "0"}, {}),
        good("TitlePauseLongest", {"--title-pause", "60"}, {.title_pause_seconds = 60}),
        good("TitlePauseLeadingZeroAndTelnet", {"--title-pause=00", "--telnet"}, {.telnet = true}),
        good("Help", {"--help"}, {.action = CommandLine::show_help}),
        good("DashH", {"-h"}, {.action = CommandLine::show_help}),
        good("Version", {"--version"}, {.action = CommandLine::show_version}),
        good("Show", {"show"}, {.action = CommandLine::sysop_command, .command = "show"}),
        good("ClearInDoorDirectory", {"-C", "door", "clear"},
             {.action = CommandLine::sysop_command, .door_directory = "door", .command = "clear"}),
        good("InitThenDoorDirectory", {"init", "--door-dir=door"},
             {.action = CommandLine::sysop_command, .door_directory = "door", .command = "init"}),
        good("ShowAsJson", {"show", "--json", "-C", "door"},
             {.action = CommandLine::sysop_command, .door_directory = "door", .command = "show", .json = true}),
        good("JsonBeforeShow", {"--json", "show"},
             {.action = CommandLine::sysop_command, .command = "show", .json = true}),
        good("CommandAfterEndOfOptions", {"--", "show"}, {.action = CommandLine::sysop_command, .command = "show"})),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

const std::string limit_problem = "the idle limit is minutes (5) or seconds (90s), 1 second to 24 hours, not ";
const std::string pause_problem = "the title pause is whole seconds from 0 to 60, not ";

INSTANTIATE_TEST_SUITE_P(
    UsageError, ParsedCommandLine,
    testing::Values(bad("UnknownLetter", {"-x"}, "unknown option -x"),
                    bad("UnknownLongOption", {"--bogus"}, "unknown option --bogus"),
                    bad("Utf8WithValue", {"--utf8=1"}, "--utf8 (-u) takes no value but auto, not \"1\""),
                    bad("Utf8AndAuto", {"-u", "--utf8=auto"}, "--utf8 (-u) given twice"),
                    bad("TelnetWithValue", {"--telnet=yes"}, "--telnet takes no value"),
                    bad("DropFileWithoutValue", {"-d"}, "--drop-file (-d) needs a value"),
                    bad("LogWithoutValue", {"--log"}, "--log needs a value"),
                    bad("IdleWithoutValue", {"-t"}, "--idle (-t) needs a value"),
                    bad("IdleZero", {"-t", "0"}, limit_problem + "\"0\""),
                    bad("IdleZeroSeconds", {"-t", "0s"}, limit_problem + "\"0s\""),
                    bad("IdleOverADayInMinutes", {"-t", "1441"}, limit_problem + "\"1441\""),
                    bad("IdleOverADayInSeconds", {"-t", "86401s"}, limit_problem + "\"86401s\""),
                    bad("IdleHuge", {"-t", "99999999999999999999"}, limit_problem + "\"99999999999999999999\""),
                    bad("IdleZeroMinutes", {"-t", "0m"}, limit_problem + "\"0m\""),
                    bad("IdleOverADayWithM", {"-t", "1441m"}, limit_problem + "\"1441m\""),
                    bad("IdleHours", {"-t", "5h"}, limit_problem + "\"5h\""),
                    bad("IdleUnitAlone", {"-t", "m"}, limit_problem + "\"m\""),
                    bad("IdleTwoUnits", {"-t", "5ms"}, limit_problem + "\"5ms\""),
                    bad("IdleNegative", {"-t", "-5"}, limit_problem + "\"-5\""),
                    bad("IdleEmpty", {"-t", ""}, limit_problem + "\"\""),
                    bad("IdleBlankBeforeUnit", {"-t", "5 s"}, limit_problem + "\"5 s\""),
                    bad("IdleTwice", {"-t", "5", "--idle", "6"}, "--idle (-t) given twice"),
                    bad("UnknownWord", {"frob"}, "unexpected argument \"frob\""),
                    bad("OptionAfterEndOfOptions", {"--", "-t"}, "unexpected argument \"-t\""),
                    bad("TwoCommands", {"show", "clear"}, "unexpected argument \"clear\""),
                    bad("CommandInOtherCase", {"Show"}, "unexpected argument \"Show\""),
                    bad("ShowWithIdle", {"show", "-t", "5"}, "show takes no option but -C and --json"),
                    bad("ClearAsJson", {"clear", "--json"}, "clear takes no option but -C"),
                    bad("JsonWithoutACommand", {"--json"}, "--json goes with show"),
                    bad("JsonTwice", {"show", "--json", "--json"}, "--json given twice"),
                    bad("InitWithDropFile", {"-d", "XTRN.DAT", "init"}, "init takes no option but -C"),
                    bad("ClearWithUtf8", {"clear", "-u"}, "clear takes no option but -C"),
                    bad("HelpWithOption", {"--help", "-u"}, "--help and --version stand alone"),
                    bad("VersionWithCommand", {"--version", "show"}, "--help and --version stand alone"),
                    bad("HelpAndVersion", {"--help", "--version"}, "--help and --version stand alone"),
                    bad("TitlePauseWithoutValue", {"--title-pause"}, "--title-pause needs a value"),
                    bad("TitlePauseOverAMinute", {"--title-pause", "61"}, pause_problem + "\"61\""),
                    bad("TitlePauseNegative", {"--title-pause", "-1"}, pause_problem + "\"-1\""),
                    bad("TitlePauseEmpty", {"--title-pause", ""}, pause_problem + "\"\""),
                    bad("TitlePauseWithUnit", {"--title-pause", "5s"}, pause_problem + "\"5s\""),
                    bad("TitlePauseFraction", {"--title-pause", "1.5"}, pause_problem + "\"1.5\""),
                    bad("TitlePauseHuge", {"--title-pause", "99999999999999999999"},
                        pause_problem + "\"99999999999999999999\""),
                    bad("TitlePauseTwice", {"--title-pause", "1", "--title-pause", "2"}, "--title-pause given twice"),
                    bad("ShowWithTitlePause", {"show", "--title-pause", "5"}, "show takes no option but -C and --json"),
                    bad("DashHWithCommand", {"-h", "init"}, "--help and --version stand alone")),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The help is made from the option table: every option and command has its
// line, and the notes end it, whole.
TEST(CommandLineHelp, HasALineForEveryOptionAndEndsWithTheNotes) {
  const door::HelpText help = door::help_text();
  const std::string text = help.text();
  EXPECT_EQ(text.rfind(door::usage, 0), 0U);
  for (const char* line : {"  -d, --drop-file PATH", "  -C, --door-dir DIR", "  -t, --idle LIMIT", "      --telnet",
                           "  -u, --utf8[=auto]", "      --log FILE", "      --title-pause N", "  -h, --help",
                           "      --json", "      --version", "  show", "  clear", "  init"}) {
    EXPECT_NE(text.find(std::string("\n") + line + " "), std::string::npos) << line;
  }
  EXPECT_TRUE(text.ends_with("lock within a second; the stored one is kept\n")) << text;
}

}  // namespace
