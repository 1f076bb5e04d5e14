// The drop files of today's hosts, each told by its file name: the caller
// name the door takes from each (its header bytes and the author it saves),
// and every file it refuses, with status 2 and not a byte to the caller.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "harness/case_name.h"
#include "harness/door_bytes.h"
#include "harness/door_process.h"

namespace {

using harness::DoorDirectory;
using harness::header_line;
using harness::PrintTo;
using harness::visible;

// A file of numbered lines: the given ones, every other one a filler; the
// ends as a host writes them.
std::string numbered_lines(int count, const std::map<int, std::string>& lines, const char* end = "\r\n") {
  std::string file;
  for (int number = 1; number <= count; ++number) {
    const auto given = lines.find(number);
    // The end follows the last line too: count 2 with {1, "a"} and "\n" gives "a\nline 2\n".
    // Short-file cases therefore differ in the number of lines and not in an unfinished last one.
    file += (given != lines.end() ? given->second : "line " + std::to_string(number)) + end;
  }
  return file;
}

std::string door_sys(int count, const std::string& full_name, const std::string& handle, const char* end = "\r\n") {
  std::map<int, std::string> lines{{1, "COM0:"}, {4, "3"}, {10, full_name}};
  if (count >= 36) lines[36] = handle;
  return numbered_lines(count, lines, end);
}

std::string door32_sys(const std::string& real_name, const std::string& handle, const char* end = "\r\n",
                       const std::string& type = "0", const std::string& descriptor = "0", int count = 11) {
  return numbered_lines(count, {{1, type}, {2, descriptor}, {6, real_name}, {7, handle}, {11, "2"}}, end);
}

std::string dorinfo(const std::string& first, const std::string& last, const char* end = "\r\n", int count = 13) {
  return numbered_lines(count, {{7, first}, {8, last}}, end);
}

// The alias goes before the real name. Both lines are set in each file, so an empty argument gives
// an empty line and not a filler that would read as a name.
std::string chain_txt(const std::string& alias, const std::string& real_name, const char* end = "\r\n") {
  return numbered_lines(30, {{2, alias}, {3, real_name}}, end);
}

// Runs the door from a start directory with the drop file in node1/ and
// the door's own files in the start directory.
struct Node {
  // The message file is read back from here after a run; node1/ is given nothing but the drop
  // file.
  DoorDirectory start;
  explicit Node(const std::string& file_name, const std::string& drop) {
    start.write_door_files();
    ::mkdir(start.path_of("node1").c_str(), 0755);
    // The path goes through node1/, so the directory has to be made before this write.
    start.write("node1/" + file_name, drop);
  }
  harness::RunResult run(const std::string& file_name, const std::string& keys) const {
    harness::RunOptions options;
    // The path is relative to the start directory. The expected error lines repeat it as given
    // here, "node1/" and the file name.
    options.arguments = {"-d", "node1/" + file_name};
    options.keys = keys;
    // Keeps standard error apart from what the caller's terminal receives, so a test can demand a
    // message in one and nothing in the other.
    options.capture_error = true;
    return harness::run_door(start, options);
  }
};

struct DropCase {
  const char* name;
  std::string file_name;
  std::string drop;
  std::string caller;  // as the door takes it: at most 29 bytes, line feed included
  // The line feed of caller becomes "\r\n" here. A name of 28 bytes plus its line feed just fills
  // the 29, so its author field has 30 bytes; a name of 34 is cut to 29, has no line feed left,
  // and its author field gets no line end either.
  std::string author;  // the author field a save writes for it
};

class DropFile : public testing::TestWithParam<DropCase> {};

TEST_P(DropFile, GivesTheCallerName) {
  const DropCase& drop = GetParam();
  const Node node(drop.file_name, drop.drop);
  // The y accepts the offer to leave a message, the first Enter ends line one and the second ends
  // line two, which saves. The save is needed for the author field checked below.
  const auto result = node.run(drop.file_name, "yhi\rthere\r");
  ASSERT_FALSE(result.timed_out) << visible(result.output);
  EXPECT_EQ(result.exit_status, 0) << visible(result.error_output);
  EXPECT_EQ(result.error_output, "");
  // The last main screen is the one drawn for the message entry, and the header follows it
  // directly. Only as many bytes as the expected header are compared, because the typing colours
  // and the echo come after it.
  EXPECT_EQ(visible(harness::after_last(result.output, "MAIN\r\n").substr(0, header_line(drop.caller).size())),
            visible(header_line(drop.caller)));
  // The whole file is compared: author field, first line, "\r\r\n", second line, and no line end
  // after that.
  EXPECT_EQ(visible(node.start.read(harness::message_file_name)), visible(drop.author + "hi\r\r\nthere"));
}

const std::string long_name = "Bartholomew Fitzgerald-Worthington";  // 34 bytes
const std::string bom = "\xEF\xBB\xBF";

INSTANTIATE_TEST_SUITE_P(
    Formats, DropFile,
    testing::Values(
        DropCase{"XtrnDatAsWithoutArguments", "XTRN.DAT", "  Joe Blow  \r\nmore\r\n", "  Joe Blow  \n",
                 "  Joe Blow  \r\n"},
        DropCase{"XtrnDatEmptyFirstLine", "xtrn.dat", "\r\nJoe\r\n", "\n", "\r\n"},
        DropCase{"XtrnDatLongLineCut", "XTRN.DAT", long_name + "\r\n", long_name.substr(0, 29),
                 long_name.substr(0, 29)},
        DropCase{"DoorSysHandle", "DOOR.SYS", door_sys(52, "Joe Blow", "Joey"), "Joey\n", "Joey\r\n"},
        DropCase{"DoorSysBlankHandle", "DOOR.SYS", door_sys(52, "Joe Blow", "   "), "Joe Blow\n", "Joe Blow\r\n"},
        DropCase{"DoorSysWithoutHandleLine", "DOOR.SYS", door_sys(31, "Joe Blow", ""), "Joe Blow\n", "Joe Blow\r\n"},
        DropCase{"DoorSysTenLinesLf", "door.sys", door_sys(10, "Joe Blow", "", "\n"), "Joe Blow\n", "Joe Blow\r\n"},
        DropCase{"DoorSysTrailingBlanks", "Door.Sys", door_sys(36, "x", "Joey \t ", "\n"), "Joey\n", "Joey\r\n"},
        DropCase{"DoorSysLongNameCut", "DOOR.SYS", door_sys(52, "x", long_name), long_name.substr(0, 29),
                 long_name.substr(0, 29)},
        DropCase{"DoorSysNameOf28", "DOOR.SYS", door_sys(52, "x", long_name.substr(0, 28)),
                 long_name.substr(0, 28) + "\n", long_name.substr(0, 28) + "\r\n"},
        DropCase{"Door32SysHandle", "DOOR32.SYS", door32_sys("Joe Blow", "Joey"), "Joey\n", "Joey\r\n"},
        DropCase{"Door32SysRealName", "DOOR32.SYS", door32_sys("Joe Blow", ""), "Joe Blow\n", "Joe Blow\r\n"},
        DropCase{"Door32SysLf", "door32.sys", door32_sys("Joe Blow", "Joey", "\n"), "Joey\n", "Joey\r\n"},
        DropCase{"Door32SysSevenLines", "Door32.SYS", door32_sys("Joe", "Joey", "\n", "0", "0", 7), "Joey\n",
                 "Joey\r\n"},
        DropCase{"DorinfoFirstAndLast", "DORINFO1.DEF", dorinfo("JOE", "BLOW"), "JOE BLOW\n", "JOE BLOW\r\n"},
        DropCase{"DorinfoFirstOnly", "DORINFO1.DEF", dorinfo("JOE", "  "), "JOE\n", "JOE\r\n"},
        DropCase{"DorinfoLfEightLines", "dorinfo2.def", dorinfo("JOE", "BLOW", "\n", 8), "JOE BLOW\n", "JOE BLOW\r\n"},
        DropCase{"DorinfoLettered", "DorInfoA.Def", dorinfo("JOE", "BLOW"), "JOE BLOW\n", "JOE BLOW\r\n"},
        DropCase{"ChainAlias", "CHAIN.TXT", chain_txt("Joey", "Joe Blow"), "Joey\n", "Joey\r\n"},
        DropCase{"ChainRealName", "chain.txt", chain_txt("", "Joe Blow", "\n"), "Joe Blow\n", "Joe Blow\r\n"},
        // A string control in the name would reach every later caller's
        // terminal: its ESC goes; colours stay.
        DropCase{"XtrnDatStringControlsCleaned", "XTRN.DAT", "\x1B]0;t\a\x1B[1mJoe\x1BP\x1B\x1B_\x1B^\x1BX\r\n",
                 "]0;t\a\x1B[1mJoeP_^X\n", "]0;t\a\x1B[1mJoeP_^X\r\n"},
        DropCase{"DoorSysStringControlCleaned", "DOOR.SYS", door_sys(52, "x", "\x1B]52;c;eA==\a"), "]52;c;eA==\a\n",
                 "]52;c;eA==\a\r\n"},
        // A UTF-8 byte-order mark first, as a Windows editor saves a file:
        // read as if there were none, the name's 29 bytes counted after it.
        DropCase{"XtrnDatAfterAByteOrderMark", "XTRN.DAT", bom + "Joe Blow\r\n", "Joe Blow\n", "Joe Blow\r\n"},
        DropCase{"XtrnDatLongLineCutAfterAByteOrderMark", "XTRN.DAT", bom + long_name + "\r\n", long_name.substr(0, 29),
                 long_name.substr(0, 29)},
        DropCase{"DoorSysAfterAByteOrderMark", "DOOR.SYS", bom + door_sys(52, "Joe Blow", "Joey"), "Joey\n",
                 "Joey\r\n"},
        DropCase{"Door32SysAfterAByteOrderMark", "DOOR32.SYS", bom + door32_sys("Joe Blow", "Joey"), "Joey\n",
                 "Joey\r\n"},
        DropCase{"DorinfoAfterAByteOrderMark", "DORINFO1.DEF", bom + dorinfo("JOE", "BLOW"), "JOE BLOW\n",
                 "JOE BLOW\r\n"},
        DropCase{"ChainAfterAByteOrderMark", "CHAIN.TXT", bom + chain_txt("Joey", "Joe Blow"), "Joey\n", "Joey\r\n"},
        // Only a mark at the very start is one.
        DropCase{"XtrnDatByteOrderMarkInsideTheName", "XTRN.DAT", "Jo" + bom + "e\r\n", "Jo" + bom + "e\n",
                 "Jo" + bom + "e\r\n"}),
    harness::NamedCase());

// Without arguments the same cleaning: the name is what the header shows
// and the save keeps.
TEST(DropFileWithoutArguments, NameLosesStringControlEscapes) {
  DoorDirectory dir;
  dir.write_door_files("A\x1B]2;x\a\r\n");
  // No arguments are passed, so the door takes the caller from the files in its start directory,
  // here the line given to write_door_files.
  const auto result = harness::run_door(dir, "yhi\rthere\r");
  ASSERT_EQ(result.exit_status, 0) << visible(result.output);
  EXPECT_NE(result.output.find(header_line("A]2;x\a\n")), std::string::npos) << visible(result.output);
  EXPECT_EQ(visible(dir.read(harness::message_file_name)), visible("A]2;x\a\r\nhi\r\r\nthere"));
}

struct RefusedCase {
  const char* name;
  std::string file_name;
  std::string drop;
  std::string problem;  // after "qovi: node1/NAME: "
};

class RefusedDropFile : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedDropFile, EndsWithStatusTwoAndNothingToTheCaller) {
  const RefusedCase& refused = GetParam();
  const Node node(refused.file_name, refused.drop);
  // Read before the run, so the comparison at the end holds whatever message the door files start
  // with.
  const std::string before = node.start.read(harness::message_file_name);
  // No keys are sent: the door has to end by itself, before it waits for an answer.
  const auto result = node.run(refused.file_name, "");
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(visible(result.output), "");
  // The complete text of standard error, so a second message or a missing line feed fails as well.
  EXPECT_EQ(visible(result.error_output), visible("qovi: node1/" + refused.file_name + ": " + refused.problem + "\n"));
  EXPECT_EQ(node.start.read(harness::message_file_name), before);
}

const std::string unknown = "not a drop file the door knows (XTRN.DAT, DOOR.SYS, DOOR32.SYS, DORINFOn.DEF, CHAIN.TXT)";

INSTANTIATE_TEST_SUITE_P(
    Formats, RefusedDropFile,
    testing::Values(RefusedCase{"DoorSysNineLines", "DOOR.SYS", door_sys(9, "Joe", ""), "too few lines"},
                    RefusedCase{"DoorSysEmpty", "DOOR.SYS", "", "too few lines"},
                    RefusedCase{"Door32SysSixLines", "DOOR32.SYS", door32_sys("Joe", "", "\r\n", "0", "0", 6),
                                "too few lines"},
                    RefusedCase{"DorinfoSevenLines", "DORINFO1.DEF", dorinfo("JOE", "", "\n", 7), "too few lines"},
                    RefusedCase{"ChainTwoLines", "CHAIN.TXT", "1\r\nJoey\r\n", "too few lines"},
                    RefusedCase{"DoorSysBlankName", "DOOR.SYS", door_sys(52, " ", " "), "no caller name"},
                    RefusedCase{"Door32SysBlankName", "DOOR32.SYS", door32_sys("", "\t"), "no caller name"},
                    RefusedCase{"DorinfoBlankName", "DORINFO1.DEF", dorinfo("", ""), "no caller name"},
                    RefusedCase{"ChainBlankName", "CHAIN.TXT", chain_txt(" ", ""), "no caller name"},
                    RefusedCase{"Door32SysCommTypeThree", "DOOR32.SYS", door32_sys("Joe", "", "\n", "3"),
                                "line 1 is no comm type (0 local, 1 serial, 2 telnet)"},
                    RefusedCase{"Door32SysCommTypeWord", "DOOR32.SYS", door32_sys("Joe", "", "\n", "telnet"),
                                "line 1 is no comm type (0 local, 1 serial, 2 telnet)"},
                    RefusedCase{"Door32SysHandleWord", "DOOR32.SYS", door32_sys("Joe", "", "\n", "2", "sock"),
                                "line 2 is no handle"},
                    RefusedCase{"Door32SysSocketNotOpen", "DOOR32.SYS", door32_sys("Joe", "", "\n", "2", "987"),
                                "the handle on line 2 is not open"},
                    // Linux's ceiling on descriptors, 2^20, is the largest handle.
                    RefusedCase{"Door32SysLargestHandle", "DOOR32.SYS", door32_sys("Joe", "", "\n", "2", "1048576"),
                                "the handle on line 2 is not open"},
                    RefusedCase{"Door32SysHandleBeyondTheLargest", "DOOR32.SYS",
                                door32_sys("Joe", "", "\n", "2", "1048577"), "line 2 is no handle"},
                    RefusedCase{"Door32SysHandleBeyondAnInt", "DOOR32.SYS",
                                door32_sys("Joe", "", "\n", "2", "99999999999999999999"), "line 2 is no handle"},
                    RefusedCase{"Door32SysTerminalNotOpen", "DOOR32.SYS", door32_sys("Joe", "", "\n", "1", "987"),
                                "the handle on line 2 is not open"},
                    // Standard input is the pty: a terminal, not a socket.
                    RefusedCase{"Door32SysSocketIsATerminal", "DOOR32.SYS", door32_sys("Joe", "", "\n", "2", "0"),
                                "the handle on line 2 is not a socket"},
                    RefusedCase{"UnknownName", "USERINFO.DAT", "Joe\r\n", unknown},
                    RefusedCase{"DoorSysBackup", "DOOR.SYS.bak", door_sys(52, "Joe", ""), unknown},
                    RefusedCase{"DorinfoWrongEnd", "DORINFO1.DEFX", dorinfo("JOE", ""), unknown},
                    RefusedCase{"ShortOfXtrnDat", "XTRN.DA", "Joe\r\n", unknown}),
    harness::NamedCase());

// A drop file that never ends (a link to a device, say) is no regular file:
// one that cannot be opened, not one read for ever.
TEST(EndlessDropFile, IsOneThatCannotBeOpened) {
  // The empty OTHER.SYS is there only because Node writes some file; it makes node1/ and leaves
  // the name DOOR.SYS free, without which symlink would fail.
  const Node node("OTHER.SYS", "");
  ASSERT_EQ(::symlink("/dev/zero", node.start.path_of("node1/DOOR.SYS").c_str()), 0);
  const auto result = node.run("DOOR.SYS", "");
  // A door that read the link to its end would never finish, and would be caught here.
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1);
  // Unlike a refused file, one that cannot be opened gives the caller an answer, and the status is
  // 1 instead of 2.
  EXPECT_EQ(visible(result.output), visible(harness::data_file_error));
}

// A drop file that is not there: the door's old answer to the caller, and
// for the host's log the file and the system's reason on standard error.
TEST(MissingDropFile, GivesTheDataFileErrorWithStatusOne) {
  for (const std::string name : {"XTRN.DAT", "DOOR.SYS", "door32.sys", "DORINFO3.DEF", "CHAIN.TXT"}) {
    SCOPED_TRACE(name);
    // Again a file of another name, so that node1/ exists and only the drop file itself is
    // missing.
    const Node node("OTHER.SYS", "");
    const auto result = node.run(name, "");
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(visible(result.output), visible(harness::data_file_error));
    EXPECT_EQ(result.error_output, "qovi: node1/" + name + ": No such file or directory\n");
  }
}

// DOOR32.SYS comm type 1: the caller's terminal on an inherited descriptor.
TEST(Door32Terminal, RunsOnTheInheritedDescriptor) {
  const Node node("DOOR32.SYS", door32_sys("Joe", "", "\n", "1", "5"));
  harness::RunOptions options;
  options.arguments = {"-d", "node1/DOOR32.SYS"};
  options.keys = "yhi\rthere\r";
  options.capture_error = true;
  // Descriptor 0 is the pty, so 5 becomes a second descriptor for the same terminal. A copy made
  // by dup2 does not close on exec, which lets the door inherit it.
  options.in_child = [] { ::dup2(0, 5); };
  const auto result = harness::run_door(node.start, options);
  ASSERT_FALSE(result.timed_out) << visible(result.output);
  EXPECT_EQ(result.exit_status, 0) << visible(result.error_output);
  EXPECT_NE(result.output.find(header_line("Joe\n")), std::string::npos);
  EXPECT_EQ(visible(node.start.read(harness::message_file_name)), visible("Joe\r\nhi\r\r\nthere"));
}

}  // namespace
