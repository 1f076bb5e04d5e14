// How the door reaches its files, counted by strace: each file is opened
// once by its name and judged by the descriptor it got, never looked up by
// name before or after; a descriptor's flags are set without being read
// back first.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "harness/door_process.h"
#include "harness/tracer.h"

namespace {

using harness::DoorDirectory;

// The log's lines: one system call each, names as strace writes them.
std::vector<std::string> straced_calls(const DoorDirectory& dir, const std::string& keys) {
  const DoorDirectory logs;
  harness::RunOptions options;
  options.keys = keys;
  options.wrapper = {harness::strace_path(), "-qq", "-s", "256", "-o", logs.path_of("calls")};
  const auto result = harness::run_door(dir, options);
  EXPECT_EQ(result.exit_status, 0) << harness::visible(result.output);
  std::ifstream log(logs.path_of("calls"));
  std::vector<std::string> calls;
  for (std::string line; std::getline(log, line);) calls.push_back(line);
  return calls;
}

// The calls that name the file, by its quoted name.
std::vector<std::string> naming(const std::vector<std::string>& calls, const std::string& quoted) {
  std::vector<std::string> found;
  for (const std::string& call : calls)
    if (call.find(quoted) != std::string::npos) found.push_back(call);
  return found;
}

const std::string message_file_as_straced = "\"QOVI.\\260\\260\\260\"";

TEST(StracedFiles, RunAnsweredNOpensEachFileOnce) {
  if (harness::strace_path().empty()) GTEST_SKIP() << "no strace here";
  DoorDirectory dir;
  dir.write_door_files();
  const auto calls = straced_calls(dir, "n");
  ASSERT_FALSE(calls.empty());
  for (const std::string& quoted : {std::string("\"XTRN.DAT\""), message_file_as_straced,
                                    std::string("\"QOVITIT.ANS\""), std::string("\"QOVIMAIN.ANS\"")}) {
    const auto named = naming(calls, quoted);
    ASSERT_EQ(named.size(), 1U) << quoted << ": " << testing::PrintToString(named);
    EXPECT_EQ(named[0].rfind("openat(", 0), 0U) << named[0];
  }
  EXPECT_EQ(naming(calls, "F_GETFL"), std::vector<std::string>{});
}

// A save: the message file read as the run begins, opened once more for
// the save (for writing, and the lock), its name checked once just before
// the rename, and the rename.
TEST(StracedFiles, SaveOpensTheMessageFileOnce) {
  if (harness::strace_path().empty()) GTEST_SKIP() << "no strace here";
  DoorDirectory dir;
  dir.write_door_files();
  const auto named = naming(straced_calls(dir, "yde\rfgh\r"), message_file_as_straced);
  std::vector<std::string> calls;
  calls.reserve(named.size());
  for (const std::string& call : named) calls.push_back(call.substr(0, call.find('(')));
  EXPECT_EQ(calls, (std::vector<std::string>{"openat", "openat", "newfstatat", "renameat"}))
      << testing::PrintToString(named);
}

// Within the hour after a save's sweep for copies of killed saves, a save
// lists no directory: its cost never grows with the directory.
TEST(StracedFiles, SaveWithinTheHourOfASweepListsNoDirectory) {
  if (harness::strace_path().empty()) GTEST_SKIP() << "no strace here";
  DoorDirectory dir;
  dir.write_door_files();
  harness::RunOptions first;
  first.keys = "yde\rfgh\r";
  ASSERT_EQ(harness::run_door(dir, first).exit_status, 0);
  EXPECT_EQ(naming(straced_calls(dir, "yxy\rzz\r"), "getdents"), std::vector<std::string>{});
}

}  // namespace
