#include <gtest/gtest.h>

#include "harness/door_process.h"

namespace {

using harness::DoorDirectory;

TEST(DoorRun, AnswerNEndsWithStatusZero) {
  DoorDirectory dir;
  dir.write_door_files();
  const auto result = harness::run_door(dir, "n");
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0) << harness::visible(result.output);
  EXPECT_NE(result.output.find("(y,N)"), std::string::npos) << harness::visible(result.output);
}

}  // namespace
