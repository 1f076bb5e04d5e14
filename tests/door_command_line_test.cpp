// The command line: good ones run the door (or answer on standard output);
// every bad one gets a usage message on standard error and status 2, and
// not one byte reaches the caller. The door runs here for one command line
// of each value the parser's table reads into, and of each kind of usage
// error; command_line_parser_test holds every list of arguments with its
// value or its reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness/case_name.h"
#include "harness/child.h"
#include "harness/door_bytes.h"
#include "harness/door_process.h"
#include "harness/paths.h"

namespace {

using harness::DoorDirectory;
using harness::visible;
using namespace std::chrono_literals;

// A start directory with a working door of its own, and below it a second
// door directory and a node directory, so every case shows which files it
// used.
struct Host {
  DoorDirectory start;
  Host() {
    start.write_door_files("Start Joe\r\n", "Starter\r\nfirst\r\r\nsecond");
    ::mkdir(start.path_of("door").c_str(), 0755);
    ::mkdir(start.path_of("node1").c_str(), 0755);
    start.write("door/XTRN.DAT", "Door Joe\r\n");
    start.write("door/QOVITIT.ANS", "TITLE\r\n");
    start.write("door/QOVIMAIN.ANS", "MAIN\r\n");
    start.write("door/" + harness::message_file_name, "Door Author\r\nfirst\r\r\nsecond");
    start.write("node1/XTRN.DAT", "Node Joe\r\n");
  }

  harness::RunResult run(const std::vector<std::string>& arguments, std::string keys,
                         harness::ChannelKind channel = harness::ChannelKind::pty) const {
    harness::RunOptions options;
    options.channel = channel;
    options.arguments = arguments;
    options.keys = std::move(keys);
    options.capture_error = true;
    return harness::run_door(start, options);
  }
};

struct GoodCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string author;  // shown in the header: tells which door directory ran
};

void PrintTo(const GoodCase& good, std::ostream* out) {
  for (const auto& word : good.arguments) *out << word << ' ';
}

class GoodCommandLine : public testing::TestWithParam<GoodCase> {};

TEST_P(GoodCommandLine, RunsTheDoor) {
  const Host host;
  const auto result = host.run(GetParam().arguments, "n");
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0) << visible(result.error_output);
  EXPECT_EQ(result.error_output, "");
  EXPECT_NE(result.output.find("\x1B[5;4H" + GetParam().author + "\r\n"), std::string::npos) << visible(result.output);
  EXPECT_NE(result.output.find("(y,N)"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, GoodCommandLine,
    testing::Values(GoodCase{"NoArguments", {}, "Starter"}, GoodCase{"IdleInMinutes", {"-t", "5"}, "Starter"},
                    GoodCase{"IdleInSeconds", {"-t", "90s"}, "Starter"},
                    GoodCase{"IdleLongestInMinutes", {"--idle=1440m"}, "Starter"},
                    GoodCase{"IdleJoinedAndUtf8", {"-t120s", "-u"}, "Starter"}, GoodCase{"Utf8", {"--utf8"}, "Starter"},
                    GoodCase{"Telnet", {"--telnet"}, "Starter"}, GoodCase{"DropFile", {"-d", "XTRN.DAT"}, "Starter"},
                    GoodCase{"DropFileInANode", {"--drop-file=node1/XTRN.DAT"}, "Starter"},
                    GoodCase{"DoorDirectory", {"-C", "door"}, "Door Author"},
                    GoodCase{"DoorDirectoryAndDropFile", {"--door-dir", "door", "-d", "node1/XTRN.DAT"}, "Door Author"},
                    GoodCase{"EveryOptionWithAValue",
                             {"-d", "node1/XTRN.DAT", "-C", "door", "-t", "2", "--log", "save.log"},
                             "Door Author"}),
    harness::NamedCase());

// A limit in minutes is minutes, with the m or without: a caller idle for
// a few seconds (well past a limit of one second, well short of one of a
// minute) still finds the door at the prompt, and an answer then ends it
// as ever.
TEST(CommandLine, IdleLimitInMinutesIsMinutes) {
  for (const char* limit : {"1m", "1"}) {
    SCOPED_TRACE(limit);
    DoorDirectory dir;
    dir.write_door_files();
    harness::Pipe input;
    harness::Pipe output;
    harness::Child door = harness::start_door(dir, input.read_end, output.write_end, {"-t", limit});
    input.close_read();
    output.close_write();
    std::string shown = harness::read_until_ends_with(output.read_end, "(y,N)");
    ASSERT_TRUE(shown.ends_with("(y,N)")) << visible(shown);
    // Ends early only when the door does.
    shown += harness::read_from(output.read_end, 2500ms, [](const std::string&) { return false; });
    EXPECT_TRUE(shown.ends_with("(y,N)")) << visible(shown);
    EXPECT_EQ(shown.find(harness::timed_out_notice), std::string::npos);
    harness::write_bytes(input.write_end, "n");
    input.close_write();
    const harness::Ended ended = door.wait();
    ASSERT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.exit_status, 0);
  }
}

struct BadCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string problem;  // the first line on standard error
};

void PrintTo(const BadCase& bad, std::ostream* out) {
  for (const auto& word : bad.arguments) *out << word << ' ';
}

class BadCommandLine : public testing::TestWithParam<BadCase> {};

TEST_P(BadCommandLine, GetsTheUsageOnStandardErrorAndStatusTwo) {
  const Host host;
  const auto result = host.run(GetParam().arguments, "");
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(visible(result.output), "");
  EXPECT_EQ(visible(result.error_output.substr(0, result.error_output.find('\n') + 1)),
            visible("qovi: " + GetParam().problem + "\n"));
  EXPECT_NE(result.error_output.find("\nusage: qovi [-d PATH] [-C DIR]"), std::string::npos);
}

const std::string limit_problem = "the idle limit is minutes (5) or seconds (90s), 1 second to 24 hours, not ";
const std::string pause_problem = "the title pause is whole seconds from 0 to 60, not ";

// One of each kind of usage error the parser finds, and every one the door
// finds in the door directory.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, BadCommandLine,
    testing::Values(BadCase{"UnknownShortOption", {"-x"}, "unknown option -x"},
                    BadCase{"Utf8WithAValue", {"--utf8=1"}, "--utf8 (-u) takes no value but auto, not \"1\""},
                    BadCase{"DropFileWithoutItsValue", {"-d"}, "--drop-file (-d) needs a value"},
                    BadCase{"IdleZeroMinutes", {"-t", "0"}, limit_problem + "\"0\""},
                    BadCase{"TitlePauseTooLong", {"--title-pause", "61"}, pause_problem + "\"61\""},
                    BadCase{"IdleTwice", {"-t", "5", "--idle", "6"}, "--idle (-t) given twice"},
                    BadCase{"DoorDirectoryMissing", {"-C", "nowhere"}, "cannot enter the door directory \"nowhere\""},
                    BadCase{"DoorDirectoryAFile", {"-C", "XTRN.DAT"}, "cannot enter the door directory \"XTRN.DAT\""},
                    BadCase{"DoorDirectoryEmpty", {"-C", ""}, "cannot enter the door directory \"\""},
                    BadCase{"UnknownWord", {"frob"}, "unexpected argument \"frob\""},
                    BadCase{"ShowWithIdle", {"show", "-t", "5"}, "show takes no option but -C and --json"},
                    BadCase{"HelpWithUtf8", {"--help", "-u"}, "--help and --version stand alone"}),
    harness::NamedCase());

TEST(CommandLine, HelpAndVersionGoToStandardOutputWithStatusZero) {
  const Host host;
  for (const char* option : {"--help", "--version"}) {
    const auto result = host.run({option}, "", harness::ChannelKind::pipes);
    EXPECT_EQ(result.exit_status, 0) << option;
    EXPECT_EQ(result.error_output, "") << option;
    if (std::string(option) == "--help") {
      EXPECT_EQ(result.output.rfind("usage: qovi [-d PATH] [-C DIR] [-t LIMIT] [--telnet] [-u | --utf8=auto]\n", 0),
                0U);
      // Every option of the table has its line of help.
      for (const char* line : {"  -d, --drop-file PATH", "  -C, --door-dir DIR", "  -t, --idle LIMIT", "      --telnet",
                               "  -u, --utf8[=auto]", "      --log FILE", "      --title-pause N", "  -h, --help",
                               "      --version", "  show", "  clear", "  init"}) {
        EXPECT_NE(result.output.find(std::string("\n") + line + " "), std::string::npos) << line;
      }
      EXPECT_NE(result.output.find("Without -d the drop file is XTRN.DAT in the door directory."), std::string::npos);
    } else {
      EXPECT_EQ(result.output, "qovi 1.0.0\n");
    }
  }
}

TEST(CommandLine, DashHIsHelp) {
  const Host host;
  const auto help = host.run({"--help"}, "", harness::ChannelKind::pipes);
  const auto dash_h = host.run({"-h"}, "", harness::ChannelKind::pipes);
  EXPECT_EQ(dash_h.exit_status, 0);
  EXPECT_EQ(dash_h.error_output, "");
  EXPECT_EQ(dash_h.output, help.output);
}

// Each status and its explanation, from the lines "  N  text" of the help's
// "exit status:" part (and the indented lines that go on with the text),
// or from the rows "| N | text |" of the "## Exit status" table of
// docs/hosts.md.
std::map<int, std::string> statuses_in(const std::string& text, const std::string& heading, const std::regex& row) {
  std::map<int, std::string> statuses;
  const auto start = text.find(heading);
  if (start == std::string::npos) return statuses;
  std::istringstream lines(text.substr(start + heading.size()));
  std::smatch match;
  std::string* last = nullptr;
  const std::regex going_on(" {7}(\\S.*)");
  for (std::string line; std::getline(lines, line) && (line.empty() || line[0] != '#');) {
    if (std::regex_match(line, match, row)) {
      last = &(statuses[std::stoi(match[1])] = match[2]);
    } else if (last != nullptr && std::regex_match(line, match, going_on)) {
      *last += " " + match[1].str();
    } else {
      last = nullptr;
    }
  }
  return statuses;
}

// The help names every exit status the documents' table explains, and no
// other; the wording is each one's own.
TEST(CommandLine, HelpNamesEveryExitStatusOfTheDocuments) {
  const Host host;
  const auto help = host.run({"--help"}, "", harness::ChannelKind::pipes);
  ASSERT_EQ(help.exit_status, 0);
  const auto in_help = statuses_in(help.output, "\nexit status:\n", std::regex("  ([0-9]+) +(\\S.*)"));
  const auto in_documents = statuses_in(harness::read_path(QOVI_SOURCE_DIR "/docs/hosts.md"), "\n## Exit status\n",
                                        std::regex("\\| ([0-9]+) \\| (\\S.*) \\|"));
  const auto numbers = [](const std::map<int, std::string>& statuses) {
    std::vector<int> listed;
    listed.reserve(statuses.size());
    for (const auto& [status, text] : statuses) listed.push_back(status);
    return listed;
  };
  EXPECT_EQ(numbers(in_help), (std::vector<int>{0, 1, 2, 255}));
  EXPECT_EQ(numbers(in_help), numbers(in_documents)) << visible(help.output);
  // A save that waited a second for its lock ends with 255 as one that
  // failed while writing: both give both reasons.
  for (const auto* statuses : {&in_help, &in_documents}) {
    const std::string& reasons = statuses->at(255);
    EXPECT_NE(reasons.find("failed while writing"), std::string::npos) << reasons;
    EXPECT_NE(reasons.find("lock within a second"), std::string::npos) << reasons;
  }
}

// Each status and its whole explanation: in the help, the line "  N  text"
// and the indented lines that go on with it; in the manual page's source,
// the text after ".B N" up to the next request. Blanks and line ends are
// one blank each.
std::map<int, std::string> explained_in_help(const std::string& help) {
  std::map<int, std::string> statuses;
  std::istringstream lines(help.substr(help.find("\nexit status:\n") + 1));
  const std::regex first("  ([0-9]+) +(\\S.*)");
  std::smatch match;
  int status = -1;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, match, first)) {
      status = std::stoi(match[1]);
      statuses[status] = match[2];
    } else if (status >= 0 && line.rfind("       ", 0) == 0) {
      statuses[status] += " " + line.substr(line.find_first_not_of(' '));
    } else {
      status = -1;
    }
  }
  return statuses;
}

std::map<int, std::string> explained_in_manual_page(const std::string& page) {
  std::map<int, std::string> statuses;
  std::string part = page.substr(page.find("\n.SH \"EXIT STATUS\"\n"));
  part = part.substr(0, part.find("\n.SH ", 1));
  const std::regex entry("\n\\.B ([0-9]+)\n([^.][^]*?)(?=\n\\.|$)");
  for (std::sregex_iterator at(part.begin(), part.end(), entry), end; at != end; ++at) {
    statuses[std::stoi((*at)[1])] = std::regex_replace((*at)[2].str(), std::regex("\\s+"), " ");
  }
  return statuses;
}

// The help and the manual page explain each status as the documents' table
// does, in the phrases that tell a sysop what went wrong, and neither says
// what the door no longer does.
TEST(CommandLine, HelpAndManualPageExplainTheStatusesAsTheDocumentsDo) {
  const Host host;
  const auto help = host.run({"--help"}, "", harness::ChannelKind::pipes);
  ASSERT_EQ(help.exit_status, 0);
  const std::string page = harness::read_path(QOVI_SOURCE_DIR "/qovi.1");
  const std::map<std::string, std::map<int, std::string>> sources = {
      {"docs/hosts.md", statuses_in(harness::read_path(QOVI_SOURCE_DIR "/docs/hosts.md"), "\n## Exit status\n",
                                    std::regex("\\| ([0-9]+) \\| (\\S.*) \\|"))},
      {"help", explained_in_help(help.output)},
      {"manual page", explained_in_manual_page(page)},
  };
  const std::pair<int, std::string> phrases[] = {
      {1, "a file could not be opened or is not a regular file"},
      {2, "a drop file of no known name"},
      {2, "too few lines or no caller name"},
  };
  for (const auto& [source, statuses] : sources) {
    for (const auto& [status, phrase] : phrases) {
      const auto explained = statuses.find(status);
      ASSERT_NE(explained, statuses.end()) << source << " " << status;
      EXPECT_NE(explained->second.find(phrase), std::string::npos)
          << source << " " << status << ": " << explained->second;
    }
  }
  const std::string whole_page = std::regex_replace(page, std::regex("\\s+"), " ");
  const std::string whole_help = std::regex_replace(help.output, std::regex("\\s+"), " ");
  for (const std::string* text : {&whole_page, &whole_help}) {
    EXPECT_EQ(text->find("drop file the door cannot use"), std::string::npos)
        << (text == &whole_page ? "the manual page" : "the help") << " says it";
  }
}

// A help or version that could not be written is no success.
TEST(CommandLine, HelpAndVersionOnAFullDeviceFail) {
  const Host host;
  for (const char* option : {"--help", "--version"}) {
    harness::RunOptions options;
    options.channel = harness::ChannelKind::pipes;
    options.arguments = {option};
    options.capture_error = true;
    options.in_child = [] {
      const int full = ::open("/dev/full", O_WRONLY);
      if (full >= 0) ::dup2(full, 1);
    };
    const auto result = harness::run_door(host.start, options);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 1) << option;
  }
}

}  // namespace
