// Behind a host that stops reading the pty as soon as the door has ended
// (stdio_host, as WWIV 5.9's STDIO mode runs a door on Linux): every final
// notice reaches the caller, in sixteen runs at once of each, with the
// run's status.
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "harness/case_name.h"
#include "harness/child.h"
#include "harness/door_bytes.h"
#include "harness/door_process.h"

namespace {

using harness::DoorDirectory;
using harness::visible;

constexpr int runs = 16;

// A word for bash, as a host's door line quotes it.
std::string quoted(const std::string& word) {
  std::string out = "'";
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A lock that a reader (a backup, say) holds on the message file for as
// long as it lives: a save's second runs out.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) : file_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct flock whole = {};
    whole.l_type = F_RDLCK;
    whole.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(file_, F_OFD_SETLK, &whole), 0) << path;
  }
  ~HeldLock() {
    if (file_ >= 0) ::close(file_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int file_;
};

struct NoticeCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string after;  // the keys are typed once the output holds this
  std::string keys;
  std::string notice;  // the output's end
  int status;
  // Makes the door directory end the run so; true when a lock is to be held.
  std::function<bool(const DoorDirectory&)> arrange;
};

const std::string typed_message = "yde\rfg\r";

const NoticeCase notice_cases[] = {
    {"Aborted", {}, harness::prompt, "y\r", harness::abort_notice, 1, [](const DoorDirectory&) { return false; }},
    {"TimedOut", {"-t", "1s"}, "", "", harness::timed_out_at_prompt, 1, [](const DoorDirectory&) { return false; }},
    {"NoMessageFile",
     {},
     "",
     "",
     harness::data_file_error,
     1,
     [](const DoorDirectory& dir) {
       dir.remove(harness::message_file_name);
       return false;
     }},
    {"ReadOnlyMessageFile",
     {},
     harness::prompt,
     typed_message,
     harness::creating_error,
     1,
     [](const DoorDirectory& dir) {
       dir.write(harness::message_file_name, harness::old_message, 0444);
       return false;
     }},
    {"LockHeldPastTheSecond",
     {},
     harness::prompt,
     typed_message,
     harness::creating_error,
     255,
     [](const DoorDirectory&) { return true; }},
    {"NoMainScreen",
     {},
     "ERROR: Unable to open - QOVIMAIN.ANS",
     "x",
     "ERROR: Unable to open - QOVIMAIN.ANS",
     1,
     [](const DoorDirectory& dir) {
       dir.remove("QOVIMAIN.ANS");
       return false;
     }},
};

class BehindAHostThatStopsReading : public testing::TestWithParam<NoticeCase> {};

// One run behind the host: its door directory, the host's output and the host.
struct HostRun {
  DoorDirectory dir;
  std::unique_ptr<HeldLock> lock;
  harness::Pipe output;
  std::unique_ptr<harness::Child> host;
};

TEST_P(BehindAHostThatStopsReading, GetsTheLastNotice) {
  const NoticeCase& sample = GetParam();
  if (harness::is_wine(harness::door_launcher())) GTEST_SKIP() << "a pty host runs the Linux door";
  std::vector<std::unique_ptr<HostRun>> all;
  for (int run = 0; run < runs; ++run) {
    auto one = std::make_unique<HostRun>();
    harness::write_door(one->dir);
    if (sample.arrange(one->dir)) one->lock = std::make_unique<HeldLock>(one->dir.path_of(harness::message_file_name));
    std::string line;
    for (const std::string& word : harness::door_launcher()) line += quoted(word) + " ";
    line += quoted(harness::door_executable()) + " -C " + quoted(one->dir.path());
    for (const std::string& word : sample.arguments) line += " " + quoted(word);
    std::string words[] = {QOVI_STDIO_HOST, sample.after, sample.keys, line};
    char* const argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), nullptr};
    const int output = one->output.write_end;
    one->host = std::make_unique<harness::Child>([&argv, output] {
      if (::dup2(output, STDOUT_FILENO) < 0) ::_exit(125);
      ::execv(argv[0], argv);
      ::_exit(127);
    });
    one->output.close_write();
    all.push_back(std::move(one));
  }
  int lost = 0;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(run);
    HostRun& one = *all[static_cast<std::size_t>(run)];
    const std::string output = harness::read_to_end(one.output.read_end, std::chrono::seconds(20));
    const harness::Ended ended = one.host->wait(std::chrono::seconds(20));
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.exit_status, sample.status);
    if (!output.ends_with(sample.notice)) {
      ++lost;
      ADD_FAILURE() << "the notice was lost: the caller saw "
                    << visible(output.substr(output.size() - std::min<std::size_t>(output.size(), 80)));
    }
  }
  EXPECT_EQ(lost, 0) << "of " << runs << " runs";
}

INSTANTIATE_TEST_SUITE_P(Notices, BehindAHostThatStopsReading, testing::ValuesIn(notice_cases), harness::NamedCase());

// A host that hangs up as soon as it has read the notice, the pty the
// door's controlling terminal: the door ends at once, with the run's own
// status (255, the save given up for the lock), not a hang-up's.
TEST(HostThatHangsUp, AfterTheNoticeEndsTheWaitNotTheRun) {
  DoorDirectory dir;
  harness::write_door(dir);
  const HeldLock lock(dir.path_of(harness::message_file_name));
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(::fcntl(master, F_SETFD, FD_CLOEXEC), 0);  // the door holds the slave alone
  harness::Child door = harness::start_door(dir, slave, slave, {}, [slave] {
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(121);
  });
  ::close(slave);
  const std::string shown = harness::read_until_ends_with(master, harness::prompt);
  ASSERT_TRUE(shown.ends_with(harness::prompt)) << visible(shown);
  harness::write_bytes(master, typed_message);
  const std::string told = harness::read_until_ends_with(master, harness::creating_error);
  EXPECT_TRUE(told.ends_with(harness::creating_error)) << visible(told);
  ::close(master);
  const auto hung_up = std::chrono::steady_clock::now();
  const harness::Ended ended = door.wait();
  // Well within the 250 ms the door would otherwise wait, on a loaded machine too.
  EXPECT_LT(std::chrono::steady_clock::now() - hung_up, std::chrono::milliseconds(240));
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.exit_status, 255);
}

}  // namespace
