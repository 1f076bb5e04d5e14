// One caller's text on the next caller's terminal: the author, the stored
// lines and a drop file's name draw what they draw (characters, colours,
// cursor moves) and nothing else reaches it: no query a terminal answers
// (its answer would come back as keys), no switch that outlasts the door.
// By the exact bytes, and behind real terminals that answer queries (tmux,
// libvterm), where the next caller's door must still wait for its answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "harness/case_name.h"
#include "harness/child.h"
#include "harness/door_bytes.h"
#include "harness/door_process.h"
#include "harness/pty_program.h"
#include "harness/screen.h"

namespace {

using harness::after_screens;
using harness::DoorDirectory;
using harness::PrintTo;
using harness::visible;
using namespace std::chrono_literals;
using namespace std::string_literals;

const std::string screens = "TITLE\r\nMAIN\r\n";

// What a terminal answers, or acts on past the door, each in a table row.
struct Query {
  const char* name;
  std::string bytes;
};

const Query queries[] = {
    {"DeviceStatus", "\x1B[5n"},
    {"CursorPosition", "\x1B[6n"},
    {"DeviceAttributes", "\x1B[c"},
    {"SecondaryDeviceAttributes", "\x1B[>c"},
    {"ModeRequest", "\x1B[?25$p"},
    {"WindowSize", "\x1B[18t"},
    {"Enquiry", "\x05"},
    {"Identify", "\x1BZ"},
    {"Reset",
     "\x1B"
     "c"},
    {"EightBitDeviceStatus",
     "\x9B"
     "5n"},
};

class QueryInMessage : public testing::TestWithParam<std::tuple<harness::CallerChannel, Query>> {};

// The query stands inside the author and both lines: none of its bytes is
// written, the rest is shown as without it, "said," right after the name.
TEST_P(QueryInMessage, NoByteOfItReachesTheNextCaller) {
  const auto& [channel, query] = GetParam();
  DoorDirectory dir;
  const std::string& q = query.bytes;
  dir.write_door_files("Joe\r\n", "Au" + q + "thor\r\nfi" + q + "rst\r\r\nsec" + q + "ond");
  harness::RunOptions options;
  options.channel = channel.kind;
  options.keys = "n";
  const auto result = harness::run_door(dir, options);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(visible(result.output), visible(screens + after_screens("Author\n", "first\n", "second")));
  EXPECT_EQ(result.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(DoorRun, QueryInMessage,
                         testing::Combine(testing::ValuesIn(harness::caller_channels), testing::ValuesIn(queries)),
                         harness::NamedCaseOnChannel());

// Stored messages and what of them is written: the author, the first and
// the second line.
struct ShownCase {
  const char* name;
  std::string message;
  std::string author, first, second;
};

class ShownMessage : public testing::TestWithParam<ShownCase> {};

TEST_P(ShownMessage, KeepsWhatDrawsAndDropsTheRestWhole) {
  const ShownCase& shown = GetParam();
  DoorDirectory dir;
  dir.write_door_files("Joe\r\n", shown.message);
  const auto result = harness::run_door(dir, "n");
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(visible(result.output), visible(screens + after_screens(shown.author, shown.first, shown.second)));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible(shown.message));
}

const std::string art_author = "\x1B[0;1;33mA\x1B[5;10Hb\x1B[;H\x1B[m";
const std::string art_first = "\x1B[2A\x1B[3B\x1B[4C\x1B[5D\x1B[E\x1B[F\x1B[12G\x1B[7d\x1B[1;2f";
const std::string art_second =
    "\x1B[2J\x1B[K\x1B[s\x1B[u\a\b\t\x01\x7F\x80\xB0\xFF"
    "end";

INSTANTIATE_TEST_SUITE_P(
    DoorRun, ShownMessage,
    testing::Values(
        // Colours, cursor moves, erasing, the cursor saved and restored,
        // control bytes and code page 437 characters: as they are.
        ShownCase{"ColoursAndCursorMovesAsTheyAre", art_author + "\r\n" + art_first + "\r\r\n" + art_second,
                  art_author + "\n", art_first + "\n", art_second},
        // A string control goes up to BEL or ST; an ESC inside one ends it
        // and starts a sequence of its own.
        ShownCase{"StringControlsWhole",
                  "A\x1B]0;title\aB\x1B]52;c;eA==\x1B\\C\r\nx\x1BPq#0\x9Cy\r\r\n\x1B_app\x1B[1mz", "ABC\n", "xy\n",
                  "\x1B[1mz"},
        // Character sets, the alternate screen, the cursor hidden, insert
        // mode, keypad modes, a private or sub-parameter form of a kept
        // final: none of them.
        ShownCase{
            "SwitchesThatOutlastTheDoor",
            "\x1B(0q\x1B)B\x0E\x0Fx\r\n\x1B[?1049h\x1B[?25l\x1B[4h\x1B[>1u\x1B[1:2my\r\r\n\x1B=\x1B>\x1B#8\x1B%Gz",
            "qx\n", "y\n", "z"},
        // A byte outside a sequence's own ends it unfinished and counts by
        // itself; the end of a text cuts the last one short.
        ShownCase{"UnfinishedSequencesDropped", "A\x1B[1;3\r\nb\x1B\x05\x1B(\r\r\nc\x1B[38;5", "A\n", "b\n", "c"},
        // 0x9B is CSI to an 8-bit terminal: a query or switch in that form
        // goes whole, a kept one and 0x9B before anything else stay.
        ShownCase{"EightBitControlSequences",
                  "5\x9B\r\n\x9B"
                  "31mx\x9B?25h\r\r\n\x9B"
                  "2Jy\x9B"
                  "1$p\x9B\x1B[1mz",
                  "5\x9B\n",
                  "\x9B"
                  "31mx\n",
                  "\x9B"
                  "2Jy\x9B\x1B[1mz"},
        // As an 8-bit terminal reads it: the control bytes it acts on
        // inside, DEL, an ESC sequence dropped from inside it and a 0x9B
        // sequence dropped after it leave the sequence going on; CAN ends
        // it.
        ShownCase{"EightBitSequencesAsTheTerminalReadsThem",
                  "a\x9B\a5nb\x9B\x05"
                  "6nc\x9B\x7F"
                  "6nd\r\ne\x9B\x1B[c5nf\x9B"
                  "5\x1B]0;t\acg\x9B\x9B"
                  "5nch\r\r\ni\x9B\x18"
                  "5nj",
                  "abcd\n", "efgh\n",
                  "i\x9B\x18"
                  "5nj"}),
    harness::NamedCase());

// A drop file's name: the caller's own header shows it as later callers
// will see it, "said," after what is written of it; the save keeps the
// name as read, and the next caller is shown it the same way.
TEST(NameWithQueries, IsShownWithoutThemAndSavedAsRead) {
  DoorDirectory dir;
  const std::string name =
      "Jo\x1B[5n\x05\x1B[1me\x9B"
      "6n\r\n";
  dir.write_door_files(name);
  const auto entry = harness::run_door(dir, "yhi\rthere\r");
  ASSERT_EQ(entry.exit_status, 0) << visible(entry.output);
  const std::string header = harness::header_line("Jo\x1B[1me\n");
  EXPECT_NE(entry.output.find(header), std::string::npos) << visible(entry.output);
  for (const std::string query : {"\x1B[5n", "\x05", "6n"}) {
    EXPECT_EQ(entry.output.find(query), std::string::npos) << visible(query) << " in " << visible(entry.output);
  }
  EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible(name + "hi\r\r\nthere"));
  const auto next = harness::run_door(dir, "n");
  EXPECT_EQ(visible(next.output), visible(screens + after_screens("Jo\x1B[1me\n", "hi\n", "there")));
  EXPECT_EQ(next.exit_status, 0);
}

// The queries tmux and libvterm answer. In the stored message they must
// not reach the terminal; in the sysop's main screen (art may ask for the
// cursor's place) they do, and the answers come back at the prompt, where
// each is one key that rings the bell.
struct AnsweringCase {
  const char* name;
  std::string message;
  std::string main;
  bool answered;  // whether the queries reach the terminal
};

const std::string answered_queries = "\x1B[5n\x1B[6n\x1B[c\x1B[>c\x1B[?25$p";

const AnsweringCase answering_cases[] = {
    {"QueriesInTheMessage", "Au" + answered_queries + "thor\r\nfirst" + answered_queries + "\r\r\nsecond", "MAIN\r\n",
     false},
    {"AnswersAtThePrompt", harness::old_message, "MAIN" + answered_queries + "\r\n", true},
};

std::string quoted(const std::string& word) { return "'" + word + "'"; }

// A tmux server of the test's own (its socket and configuration in a
// directory of their own) running one command in a detached session of 80
// by 25; the pane stays once the command has ended, to be looked at. The
// server is ended by its socket when the object goes, or by its process id
// when that fails.
class Tmux {
 public:
  explicit Tmux(const std::string& command) {
    files_.write("tmux.conf", "set -g remain-on-exit on\n");
    started_ = run({"new-session", "-d", "-x", "80", "-y", "25", command}).status == 0;
    const std::string pid = run({"display-message", "-p", "#{pid}"}).output;
    if (started_ && !pid.empty()) pid_ = std::stoi(pid);
  }
  ~Tmux() {
    if (run({"kill-server"}).status != 0 && pid_ > 0 && is_tmux(pid_)) ::kill(pid_, SIGKILL);
  }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  bool started() const { return started_; }
  // The pane's text as tmux's terminal shows it.
  std::string pane() const { return run({"capture-pane", "-p"}).output; }
  // Keys typed into the pane.
  bool type(const std::string& keys) const { return run({"send-keys", "-l", keys}).status == 0; }
  std::string path(const std::string& name) const { return files_.path_of(name); }

 private:
  static bool is_tmux(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    return std::getline(comm, name) && name.starts_with("tmux");
  }
  struct Ran {
    int status = -1;
    std::string output;
  };
  Ran run(const std::vector<std::string>& arguments) const {
    std::vector<std::string> words = {"/usr/bin/tmux", "-S", path("socket"), "-f", path("tmux.conf")};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "SHELL=/bin/sh", "TERM=xterm"};
    const std::vector<char*> argv = harness::exec_pointers(words);
    const std::vector<char*> envp = harness::exec_pointers(environment);
    harness::Pipe out;
    harness::Child tmux([&] {
      if (::dup2(out.write_end, STDOUT_FILENO) < 0) ::_exit(125);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    });
    out.close_write();
    Ran ran;
    ran.output = harness::read_to_end(out.read_end, 10s);
    ran.status = tmux.wait(10s).exit_status;
    return ran;
  }

  DoorDirectory files_;
  bool started_ = false;
  pid_t pid_ = -1;
};

class BehindAnsweringTerminal : public testing::TestWithParam<AnsweringCase> {};

// tmux answers the device status, the cursor position and both device
// attributes. The pane's command notes the door's exit status in a file.
TEST_P(BehindAnsweringTerminal, TmuxDoorStillWaitsAtThePrompt) {
  ASSERT_EQ(::access("/usr/bin/tmux", X_OK), 0) << "tmux is not installed";
  const AnsweringCase& answering = GetParam();
  DoorDirectory dir;
  dir.write_door_files("Joe\r\n", answering.message, "TITLE\r\n", answering.main);
  std::string door;
  for (const std::string& word : harness::door_launcher()) door += quoted(word) + " ";
  door += quoted(harness::door_executable());
  {
    const std::string command =
        "cd " + quoted(dir.path()) + " && " + door + "; echo $? >" + quoted(dir.path_of("status.noted"));
    const Tmux tmux(command);
    ASSERT_TRUE(tmux.started());
    std::string pane;
    const bool prompted = harness::eventually(
        [&] {
          std::this_thread::sleep_for(50ms);
          pane = tmux.pane();
          return pane.find("(y,N)") != std::string::npos;
        },
        10s);
    ASSERT_TRUE(prompted) << pane;
    // The answers come back at once; a door that took one for n has ended
    // long before this.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(dir.exists("status.noted")) << "the door ended on the terminal's answer";
    ASSERT_TRUE(tmux.type("n"));
    EXPECT_TRUE(harness::eventually([&] { return dir.exists("status.noted"); }, 10s));
  }
  ASSERT_TRUE(dir.exists("status.noted"));
  EXPECT_EQ(dir.read("status.noted"), "0\n");
}

// libvterm answers the device status, the cursor position, both device
// attributes and the mode request: the door on a pty of its own, its output
// fed to libvterm and libvterm's answers typed back, as a terminal does.
TEST_P(BehindAnsweringTerminal, LibvtermDoorStillWaitsAtThePrompt) {
  const AnsweringCase& answering = GetParam();
  DoorDirectory dir;
  dir.write_door_files("Joe\r\n", answering.message, "TITLE\r\n", answering.main);
  const harness::DoorCommand command(harness::door_executable());
  harness::PtyProgram door(command, dir.path());
  ASSERT_TRUE(door.started());
  harness::Screen terminal;
  std::size_t fed = 0;
  std::string answered;
  const auto converse = [&](std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      door.read_for(20ms);
      terminal.feed(std::string_view(door.screen()).substr(fed));
      fed = door.screen().size();
      const std::string answers = terminal.answers();
      answered += answers;
      if (!answers.empty()) door.type(answers);
    }
  };
  ASSERT_TRUE(harness::eventually(
      [&] {
        converse(20ms);
        return door.screen().find("(y,N)") != std::string::npos;
      },
      10s))
      << visible(door.screen());
  converse(1s);
  EXPECT_EQ(!answered.empty(), answering.answered) << visible(answered);
  EXPECT_TRUE(door.running()) << "the door ended on the terminal's answer " << visible(answered);
  ASSERT_TRUE(door.type("n"));
  EXPECT_EQ(door.wait_for_exit(), 0) << visible(door.screen());
}

INSTANTIATE_TEST_SUITE_P(DoorRun, BehindAnsweringTerminal, testing::ValuesIn(answering_cases), harness::NamedCase());

}  // namespace
