// A door directory that two machines share over GlusterFS: the built door
// on either of two FUSE mounts of one replica-2 volume, which
// tests/gluster/on_volume brings up for this program and names in
// QOVI_GLUSTER_MOUNTS ("A:B"). Whenever one machine replaces the message
// file, the other's name for it still leads to the old file for a moment:
// saves and reads there must find the new one, and never show half of
// either.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness/door_process.h"
#include "harness/paths.h"

namespace {

using harness::DoorDirectory;
using harness::joined;
using harness::visible;

const std::string& message_file = harness::message_file_name;
const std::vector<std::string> door_files = harness::sorted({"QOVIMAIN.ANS", "QOVITIT.ANS", message_file, "XTRN.DAT"});

// A message as it is typed, stored and shown by the sysop's show.
struct Message {
  std::string keys;
  std::string file;
  std::string shown;
};

Message typed(const std::string& first, const std::string& second) {
  return {joined({"y", first, "\r", second, "\r"}), joined({"abc\r\n", first, "\r\r\n", second}),
          joined({"abc\n", first, "\n", second, "\n"})};
}

const Message old_message{"", harness::old_message, "Old author\nold first\nold second\n"};

// The messages of one round differ in length, so that a shorter one
// written in place over a longer one must cut it.
Message of_door(int round, int door) {
  const auto longer = static_cast<std::size_t>(door % 2);
  return typed("round " + std::to_string(round) + " door " + std::to_string(door) +
                   std::string(10 + 40 * longer, static_cast<char>('a' + door)),
               "door " + std::to_string(door) + std::string(50 - 40 * longer, static_cast<char>('z' - door)));
}

// A door directory on the volume, made through machine A, and the same
// directory as machine B sees it. Its sweep for copies of killed saves was
// just done: a sweep lists the directory, and the listing hands the
// machine the sizes of the copies other machines are writing, which
// GlusterFS's client then gives for the message file a copy is renamed to
// for up to a second (a read there stops at that size, empty or short).
// Left to the hour between sweeps, as on a board.
class SharedDoor {
 public:
  SharedDoor(const std::string& machine_a, const std::string& machine_b)
      : dir_(machine_a), on_b_(machine_b + dir_.path().substr(machine_a.size())) {
    harness::write_door(dir_);
    dir_.write(harness::sweep_marker, "");
  }
  const DoorDirectory& dir() const { return dir_; }
  const std::string& on(int machine) const { return machine == 0 ? dir_.path() : on_b_; }

  // The copies that killed saves left behind.
  int copies() const {
    int found = 0;
    for (const auto& name : dir_.names()) found += name.rfind(".qovi-new-", 0) == 0 ? 1 : 0;
    return found;
  }

 private:
  DoorDirectory dir_;
  std::string on_b_;
};

harness::RunResult run_on(const SharedDoor& door, int machine, harness::RunOptions options) {
  options.start_directory = door.on(machine);
  return harness::run_door(door.dir(), options);
}

harness::RunResult save_on(const SharedDoor& door, int machine, const Message& message) {
  harness::RunOptions options;
  options.keys = message.keys;
  return run_on(door, machine, options);
}

// The sysop's show on one machine.
harness::RunResult show_on(const SharedDoor& door, int machine) {
  harness::RunOptions options;
  options.channel = harness::ChannelKind::pipes;
  options.arguments = {"show"};
  options.capture_error = true;
  return run_on(door, machine, options);
}

// Where a door runs as a user who may write the message file but not the
// directory: its save rewrites the file in place.
harness::RunOptions in_place(const SharedDoor& door, const Message& message) {
  ::chmod(door.dir().path_of(message_file).c_str(), 0666);
  ::chmod(door.dir().path().c_str(), 0555);
  harness::RunOptions options;
  options.keys = message.keys;
  options.run_as = harness::RunAs{65534, 65534, {}};
  return options;
}

// Sysops on both machines showing the stored message again and again
// until stopped: every show that failed, or printed none of the messages
// whole, comes back from stop().
class Readers {
 public:
  Readers(const SharedDoor& door, const std::set<std::string>& shown) {
    for (const int machine : {0, 1}) {
      threads_.emplace_back([this, &door, shown, machine] {
        while (reading_) {
          const auto result = show_on(door, machine);
          ++reads_;
          if (result.exit_status == 0 && shown.count(result.output) == 1) continue;
          const std::lock_guard<std::mutex> lock(mutex_);
          failures_.push_back("machine " + std::to_string(machine) + ": status " + std::to_string(result.exit_status) +
                              ": " + visible(result.output) + visible(result.error_output));
        }
      });
    }
  }
  ~Readers() { stop(); }
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  std::vector<std::string> stop() {
    reading_ = false;
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
    return failures_;
  }
  int reads() const { return reads_; }

 private:
  std::atomic<bool> reading_{true};
  std::atomic<int> reads_{0};
  std::mutex mutex_;
  std::vector<std::string> failures_;
  std::vector<std::thread> threads_;
};

// What both machines show once the doors have ended: the same message;
// within: by then at the latest (a few shows a moment apart), else at once.
std::string shown_alike(const SharedDoor& door, std::chrono::milliseconds within = {}) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  auto on_a = show_on(door, 0);
  auto on_b = show_on(door, 1);
  while (on_a.output != on_b.output && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    on_a = show_on(door, 0);
    on_b = show_on(door, 1);
  }
  EXPECT_EQ(on_a.exit_status, 0) << visible(on_a.error_output);
  EXPECT_EQ(on_b.exit_status, 0) << visible(on_b.error_output);
  EXPECT_EQ(visible(on_a.output), visible(on_b.output));
  return on_a.output;
}

class SharedVolume : public testing::Test {
 protected:
  void SetUp() override {
    const char* mounts = std::getenv("QOVI_GLUSTER_MOUNTS");
    if (mounts == nullptr) GTEST_SKIP() << "no volume: tests/gluster/on_volume runs these tests on one";
    const std::string both = mounts;
    machine_a_ = both.substr(0, both.find(':'));
    machine_b_ = both.substr(both.find(':') + 1);
  }
  std::string machine_a_;
  std::string machine_b_;
};

// A save on one machine, then at once a caller on the other: the caller
// reads the new message, and the run ends as usual.
TEST_F(SharedVolume, CallerOnTheOtherMachineReadsTheNewMessageAtOnce) {
  SharedDoor door(machine_a_, machine_b_);
  constexpr int rounds = 40;
  int failed = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const int saver = round % 2;
    const Message message = of_door(round, round % 3);
    const auto saved = save_on(door, saver, message);
    EXPECT_EQ(saved.exit_status, 0) << visible(saved.output);
    harness::RunOptions caller;
    caller.keys = "n";
    const auto result = run_on(door, 1 - saver, caller);
    const std::string first = message.keys.substr(1, message.keys.find('\r') - 1);
    const bool good = result.exit_status == 0 && result.output.find(first) != std::string::npos;
    if (!good) ++failed;
    EXPECT_TRUE(good) << "status " << result.exit_status << ": " << visible(result.output);
  }
  std::cout << "callers on the other machine that failed: " << failed << " of " << rounds << "\n";
}

// Rounds of doors that save at once, split over both machines, with sysops
// on both reading throughout: every read finds one message whole, every
// save succeeds, both machines then show the same new message, and no copy
// is left over.
TEST_F(SharedVolume, DoorsOnBothMachinesLeaveOneWholeMessage) {
  constexpr int rounds = 30;
  constexpr int doors = 4;
  int gave_up = 0;
  int reads = 0;
  std::vector<std::string> failed_reads;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    SharedDoor door(machine_a_, machine_b_);
    std::set<std::string> shown{old_message.shown};
    std::set<std::string> new_ones;
    for (int each = 0; each < doors; ++each) new_ones.insert(of_door(round, each).shown);
    shown.insert(new_ones.begin(), new_ones.end());
    Readers readers(door, shown);
    std::vector<harness::RunResult> results(doors);
    std::vector<std::thread> threads;
    threads.reserve(doors);
    for (int each = 0; each < doors; ++each) {
      threads.emplace_back(
          [&, each] { results[static_cast<std::size_t>(each)] = save_on(door, each % 2, of_door(round, each)); });
    }
    for (auto& thread : threads) thread.join();
    const auto failures = readers.stop();
    reads += readers.reads();
    failed_reads.insert(failed_reads.end(), failures.begin(), failures.end());
    for (const auto& result : results) {
      EXPECT_FALSE(result.timed_out);
      if (result.exit_status != 0) ++gave_up;
      EXPECT_EQ(result.exit_status, 0) << visible(result.output);
    }
    EXPECT_EQ(new_ones.count(shown_alike(door)), 1U);
    EXPECT_EQ(harness::without_sweep_marker(door.dir().names()), door_files);
  }
  std::cout << "saves that gave up: " << gave_up << " of " << rounds * doors
            << "; reads that failed: " << failed_reads.size() << " of " << reads << "\n";
  EXPECT_EQ(failed_reads, std::vector<std::string>{});
}

// Saves killed at points spread over the save, alternately on either
// machine, with sysops on both reading: the message file holds the old or
// the new message whole, and the next save, on the other machine,
// succeeds past whatever copies the kills left behind.
TEST_F(SharedVolume, KilledSavesLeaveTheOldOrTheNewMessage) {
  SharedDoor door(machine_a_, machine_b_);
  constexpr int rounds = 40;
  Message before = old_message;
  std::vector<std::string> failed_reads;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const int machine = round % 2;
    const Message message = of_door(round, 0);
    Readers readers(door, {before.shown, message.shown});
    harness::RunOptions options;
    options.keys = message.keys;
    options.signal_after_keys = SIGKILL;
    options.signal_delay = std::chrono::milliseconds(round % 10);
    const auto killed = run_on(door, machine, options);
    EXPECT_FALSE(killed.timed_out);
    const std::string now = shown_alike(door);
    const auto failures = readers.stop();
    failed_reads.insert(failed_reads.end(), failures.begin(), failures.end());
    EXPECT_TRUE(now == before.shown || now == message.shown) << visible(now);
    if (now == message.shown) before = message;
  }
  const int copies = door.copies();
  std::cout << "copies left by " << rounds << " killed saves: " << copies << "\n";
  EXPECT_LE(copies, rounds);
  const Message last = of_door(rounds, 1);
  const auto saved = save_on(door, 1, last);
  EXPECT_EQ(saved.exit_status, 0) << visible(saved.output);
  EXPECT_EQ(visible(shown_alike(door)), visible(last.shown));
  EXPECT_EQ(failed_reads, std::vector<std::string>{});
}

// A door whose user may not create files in the directory rewrites the
// file in place on one machine while another saves by the rename on the
// other, sysops on both reading: both saves succeed, and both machines
// show the same one of the two messages, whole. A rewrite in place of the
// file the other machine has just read reaches it only once its client's
// attributes expire, within a second (GlusterFS's default timeouts).
TEST_F(SharedVolume, RewriteInPlaceAndRenameOnTwoMachines) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run the door as another user";
  constexpr int rounds = 30;
  std::vector<std::string> failed_reads;
  {
    // The copy of the door that the other user runs is made once, now,
    // before any reader forks: a child forked while it is written would
    // hold it open and keep it from being run.
    SharedDoor door(machine_a_, machine_b_);
    harness::RunOptions first = in_place(door, of_door(0, 0));
    first.keys = "n";
    ASSERT_EQ(run_on(door, 0, first).exit_status, 0);
    ::chmod(door.dir().path().c_str(), 0755);
  }
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    SharedDoor door(machine_a_, machine_b_);
    const int rewriter = round % 2;
    const Message rewritten = of_door(round, 0);
    const Message renamed = of_door(round, 1);
    const harness::RunOptions rewrite = in_place(door, rewritten);
    Readers readers(door, {old_message.shown, rewritten.shown, renamed.shown});
    harness::RunResult by_rewrite;
    std::thread rewriting([&] { by_rewrite = run_on(door, rewriter, rewrite); });
    const auto by_rename = save_on(door, 1 - rewriter, renamed);
    rewriting.join();
    const auto failures = readers.stop();
    failed_reads.insert(failed_reads.end(), failures.begin(), failures.end());
    EXPECT_EQ(by_rewrite.launch_error, "");
    EXPECT_EQ(by_rewrite.exit_status, 0) << visible(by_rewrite.output);
    EXPECT_EQ(by_rename.exit_status, 0) << visible(by_rename.output);
    const std::string now = shown_alike(door, std::chrono::milliseconds(1500));
    EXPECT_TRUE(now == rewritten.shown || now == renamed.shown) << visible(now);
    ::chmod(door.dir().path().c_str(), 0755);
    EXPECT_EQ(harness::without_sweep_marker(door.dir().names()), door_files);
  }
  EXPECT_EQ(failed_reads, std::vector<std::string>{});
}

}  // namespace
