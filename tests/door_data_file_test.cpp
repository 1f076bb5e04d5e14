// The data files (the drop file in every format, the message file): read
// only when they are regular files, and no further than 64 KB of bytes read
// from the file, carriage returns counted. Whatever stands in their place,
// the door ends at once with its data-file message instead of waiting for
// ever.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/case_name.h"
#include "harness/door_bytes.h"
#include "harness/door_process.h"

namespace {

using harness::DoorDirectory;
using harness::PrintTo;
using harness::visible;

const std::string& message_file = harness::message_file_name;
constexpr auto short_limit = std::chrono::seconds(5);

// A FIFO whose writer (the test) never writes: a read of it waits for ever.
class SilentFifo {
 public:
  explicit SilentFifo(const std::string& path) {
    ::unlink(path.c_str());
    if (::mkfifo(path.c_str(), 0644) == 0) writer_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  ~SilentFifo() {
    if (writer_ >= 0) ::close(writer_);
  }
  SilentFifo(const SilentFifo&) = delete;
  SilentFifo& operator=(const SilentFifo&) = delete;
  bool made() const { return writer_ >= 0; }

 private:
  int writer_ = -1;
};

struct DropPlace {
  const char* name;
  std::string file;                    // in the door directory
  std::vector<std::string> arguments;  // the door's command line
};

const std::vector<DropPlace> drop_places = {
    {"XtrnDatWithoutArguments", "XTRN.DAT", {}},
    {"XtrnDat", "node.dat/XTRN.DAT", {"-d", "node.dat/XTRN.DAT"}},
    {"DoorSys", "DOOR.SYS", {"-d", "DOOR.SYS"}},
    {"Door32Sys", "DOOR32.SYS", {"-d", "DOOR32.SYS"}},
    {"DorinfoDef", "DORINFO1.DEF", {"-d", "DORINFO1.DEF"}},
    {"ChainTxt", "CHAIN.TXT", {"-d", "CHAIN.TXT"}},
};

class DropFileNotRegular : public testing::TestWithParam<DropPlace> {};

// A FIFO that never gives a byte, and a link to a device that never ends:
// the data-file message, status 1, nothing shown and nothing changed.
TEST_P(DropFileNotRegular, IsOneThatCannotBeOpened) {
  const DropPlace& place = GetParam();
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a link to /dev/zero");
    DoorDirectory dir;
    dir.write_door_files();
    ::mkdir(dir.path_of("node.dat").c_str(), 0755);
    const std::string path = dir.path_of(place.file);
    ::unlink(path.c_str());
    SilentFifo silent(fifo ? path : dir.path_of("unused"));
    if (fifo) {
      ASSERT_TRUE(silent.made());
    } else {
      ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
    }
    harness::RunOptions options;
    options.arguments = place.arguments;
    options.time_limit = short_limit;
    const auto result = harness::run_door(dir, options);
    ASSERT_FALSE(result.timed_out) << "the door waited for the drop file";
    EXPECT_EQ(visible(result.output), visible(harness::data_file_error));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(visible(dir.read(message_file)), visible("Author\r\nfirst\r\r\nsecond"));
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, DropFileNotRegular, testing::ValuesIn(drop_places), harness::NamedCase());

// A message file that is a FIFO never written to: a run ends with the
// data-file message before anything is shown, and so does show, on
// standard error.
TEST(MessageFileNotRegular, FifoIsOneThatCannotBeOpened) {
  DoorDirectory dir;
  dir.write_door_files();
  const SilentFifo silent(dir.path_of(message_file));
  ASSERT_TRUE(silent.made());
  harness::RunOptions run;
  run.time_limit = short_limit;
  const auto result = harness::run_door(dir, run);
  ASSERT_FALSE(result.timed_out) << "the run waited for the message file";
  EXPECT_EQ(visible(result.output), visible(harness::data_file_error));
  EXPECT_EQ(result.exit_status, 1);

  harness::RunOptions show;
  show.channel = harness::ChannelKind::pipes;
  show.arguments = {"show"};
  show.capture_error = true;
  show.time_limit = short_limit;
  const auto shown = harness::run_door(dir, show);
  ASSERT_FALSE(shown.timed_out) << "show waited for the message file";
  EXPECT_EQ(shown.output, "");
  EXPECT_EQ(shown.error_output,
            harness::data_file_error + "\nqovi: QOVI.\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91: not a regular file\n");
  EXPECT_EQ(shown.exit_status, 1);
}

// ---- The access time ---------------------------------------------------------

// A run that shows the stored message writes nothing to its file, not even
// the access time the first read after a save would update: the door's
// user owns the file.
TEST(MessageFileRead, LeavesItsAccessTime) {
  DoorDirectory dir;
  dir.write_door_files();
  const std::string path = dir.path_of(message_file);
  // Read last before it was written, as a save leaves it: the next read
  // updates the access time under relatime (and under strictatime).
  const timespec times[2] = {{.tv_sec = 1'000'000'000, .tv_nsec = 0}, {.tv_sec = 1'000'000'100, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  harness::RunOptions run;
  run.keys = "n";
  const auto result = harness::run_door(dir, run);
  ASSERT_EQ(result.exit_status, 0) << visible(result.output);
  struct stat after = {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_atim.tv_sec, times[0].tv_sec);
}

// ---- No further than 64 KB ----------------------------------------------------

constexpr std::size_t limit = std::size_t{64} * 1024;

// Carriage returns, which the reading drops, in front of a file's text so
// that the text ends at the given byte of the file. Beyond the limit by its
// own length, the text begins at the limit.
std::string ending_at(std::size_t end, const std::string& text) { return std::string(end - text.size(), '\r') + text; }

const std::string door_sys_lines = [] {
  std::string lines;
  for (int number = 1; number <= 10; ++number) lines += number == 10 ? "Joe Blow\r\n" : "line\r\n";
  return lines;
}();

struct BoundCase {
  const char* name;
  std::string drop_name;  // where the drop file is: XTRN.DAT without arguments, else -d
  std::string drop;
  std::string message;
  // Expected: the header's author on the first screen, and what the saved
  // message file holds (the caller name as the door took it first) or, for a
  // refused drop file, its problem on standard error.
  std::string author;
  std::string saved;
  std::string problem;
};

class DataFileBound : public testing::TestWithParam<BoundCase> {};

TEST_P(DataFileBound, ReadsNoByteBeyondIt) {
  const BoundCase& bound = GetParam();
  DoorDirectory dir;
  dir.write_door_files("Joe\r\n", bound.message);
  dir.write(bound.drop_name, bound.drop);
  harness::RunOptions options;
  if (bound.drop_name != "XTRN.DAT") options.arguments = {"-d", bound.drop_name};
  options.keys = "yhi\rthere\r";
  options.capture_error = true;
  const auto result = harness::run_door(dir, options);
  ASSERT_FALSE(result.timed_out);
  if (!bound.problem.empty()) {
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(visible(result.output), "");
    EXPECT_EQ(result.error_output, "qovi: " + bound.drop_name + ": " + bound.problem + "\n");
    return;
  }
  EXPECT_EQ(result.exit_status, 0) << visible(result.error_output);
  EXPECT_NE(result.output.find(harness::header_line(bound.author)), std::string::npos) << visible(result.output);
  EXPECT_EQ(visible(dir.read(message_file)), visible(bound.saved));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, DataFileBound,
    testing::Values(BoundCase{"XtrnDatEndingAtTheLimit", "XTRN.DAT", ending_at(limit, "Joe\r\n"), "Author\r\n",
                              "Author\n", "Joe\r\nhi\r\r\nthere", ""},
                    // Read no further: the name begins at the limit, the caller's name is
                    // empty.
                    BoundCase{"XtrnDatBeyondTheLimit", "XTRN.DAT", ending_at(limit + 5, "Joe\r\n"), "Author\r\n",
                              "Author\n", "\r\nhi\r\r\nthere", ""},
                    BoundCase{"DoorSysEndingAtTheLimit", "DOOR.SYS", ending_at(limit, door_sys_lines), "Author\r\n",
                              "Author\n", "Joe Blow\r\nhi\r\r\nthere", ""},
                    BoundCase{"DoorSysBeyondTheLimit", "DOOR.SYS", ending_at(limit + 10, door_sys_lines), "Author\r\n",
                              "", "", "too few lines"},
                    BoundCase{"MessageFileEndingAtTheLimit", "XTRN.DAT", "Joe\r\n", ending_at(limit, "Author\r\n"),
                              "Author\n", "Joe\r\nhi\r\r\nthere", ""},
                    BoundCase{"MessageFileBeyondTheLimit", "XTRN.DAT", "Joe\r\n", ending_at(limit + 8, "Author\r\n"),
                              "", "Joe\r\nhi\r\r\nthere", ""}),
    harness::NamedCase());

}  // namespace
