// Reading DOS text files: carriage returns dropped wherever they stand, the
// first Ctrl-Z ends the file, every other byte delivered as it is, however
// the 512-byte blocks of the stream's buffer and the caller's blocks fall;
// and read_text_line's limits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "harness/case_name.h"
#include "harness/door_process.h"
#include "textio/console.h"
#include "textio/internal.h"
#include "textio/text_files.h"

namespace {

using harness::DoorDirectory;
using harness::PrintTo;
using harness::visible;
using namespace std::string_literals;

// One byte short of a block, so the next byte appended is the last of the first block and the one
// after it opens the second.
const std::string block_less_one(511, 'x');
const std::string block(512, 'x');

struct ReadingCase {
  const char* name;
  std::string file;
  std::string delivered;
};

// Texts are split after \x1A where a hex digit follows, because the escape would otherwise swallow
// it. The s suffix keeps the bytes after \x00, which a plain literal would lose. In the
// three-block case, 511 x and a CR fill block one; LF, 510 y and a CR make 1 + 510 + 1 = 512 bytes
// for block two; CR LF and the rest open block three.
const ReadingCase reading_cases[] = {
    {"CR LF line ends", "AB\r\nCD\r\n", "AB\nCD\n"},
    {"a lone CR vanishes", "A\rB", "AB"},
    {"CR CR LF is one line feed", "A\r\r\nB", "A\nB"},
    {"LF CR", "A\n\rB", "A\nB"},
    {"Ctrl-Z ends the file",
     "AB\x1A"
     "C\r\n",
     "AB"},
    {"only the first Ctrl-Z counts",
     "A\x1A"
     "B\x1A"
     "C",
     "A"},
    {"a CR as the last byte", "AB\r", "AB"},
    {"nothing but CRs", "\r\r\r", ""},
    {"empty file", "", ""},
    {"only Ctrl-Z", "\x1A", ""},
    {"NUL and high bytes unchanged", "\xFF\x00\x80\x1B\x7F\x0A\x19\x1B"s, "\xFF\x00\x80\x1B\x7F\x0A\x19\x1B"s},
    {"0xFF at the end", "A\xFF", "A\xFF"},
    {"block ends in CR, next begins with CR LF", block_less_one + "\r\r\ny", block_less_one + "\ny"},
    {"block ends in CR, next begins with Ctrl-Z", block_less_one + "\r\x1A" + "zz\r\n", block_less_one},
    {"block ends in CR, the file's last byte", block_less_one + "\r", block_less_one},
    {"Ctrl-Z first in the second block", block + "\x1A" + "q", block},
    {"Ctrl-Z last in the first block", block_less_one + "\x1A" + block, block_less_one},
    {"a whole block of CRs", block + std::string(512, '\r') + "E\r\n", block + "E\n"},
    {"a whole block of CRs, then Ctrl-Z", std::string(512, '\r') + "\x1A" + "Z", ""},
    {"0xFF on both sides of a boundary", block_less_one + "\xFF\xFF" + "\r", block_less_one + "\xFF\xFF"},
    {"CR LF split by the boundary, three blocks", block_less_one + "\r\n" + std::string(510, 'y') + "\r\r\n" + "end",
     block_less_one + "\n" + std::string(510, 'y') + "\n" + "end"},
};

class Reading : public ::testing::TestWithParam<ReadingCase> {
 protected:
  // Each call writes the file afresh and opens a new stream at its start, so a test can call it in
  // a loop. The caller owns the stream and must close it. ASSERT cannot be used in a function that
  // returns a value, so callers check for null themselves.
  textio::TextStream* open(const std::string& bytes) {
    directory_.write("FILE.TXT", bytes);
    textio::TextStream* stream = textio::open_text_file(directory_.path_of("FILE.TXT").c_str());
    EXPECT_NE(stream, nullptr);
    return stream;
  }

  // At the end: -1 now and on every later call, with the end-of-file
  // indicator set and no error.
  static void expect_stays_at_end(textio::TextStream* stream) {
    // Repeated calls show that the end is remembered, which matters after Ctrl-Z, where more bytes
    // still follow in the file.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(textio::read_byte(stream), -1);
    EXPECT_TRUE(textio::at_end_of_file(stream));
    EXPECT_FALSE(textio::stream_failed(stream));
  }

  DoorDirectory directory_;
};

TEST_P(Reading, ReadByteDeliversTheRuleBytes) {
  const ReadingCase& sample = GetParam();
  textio::TextStream* stream = open(sample.file);
  ASSERT_NE(stream, nullptr);
  std::vector<int> expected;
  // Without the cast, 0xFF would become -1 where char is signed, the same value that marks the
  // end.
  for (const char byte : sample.delivered) expected.push_back(static_cast<unsigned char>(byte));
  std::vector<int> got;
  for (int byte = textio::read_byte(stream); byte != -1; byte = textio::read_byte(stream)) {
    got.push_back(byte);
    // Reading only drops bytes, so more of them than the file holds means a fault. Stopping here
    // also keeps a broken reader from looping forever.
    ASSERT_LE(got.size(), sample.file.size()) << "reads past the file";
  }
  EXPECT_EQ(got, expected);
  expect_stays_at_end(stream);
  EXPECT_EQ(textio::close_file(stream), 0);
}

// In blocks smaller and larger than the stream's buffer, straight from the
// file or (after a first byte taken alone) from the bytes already ready.
TEST_P(Reading, ReadTextBlockGivesTheSameBytes) {
  const ReadingCase& sample = GetParam();
  // Seven does not divide 512 (73 * 7 = 511), so with that capacity the caller's blocks and the
  // stream's buffer end at different places.
  for (const int capacity : {1, 7, textio::stream_buffer_size, textio::screen_block_size}) {
    for (const bool first_byte_alone : {false, true}) {
      SCOPED_TRACE("blocks of " + std::to_string(capacity) + (first_byte_alone ? ", the first byte alone" : ""));
      textio::TextStream* stream = open(sample.file);
      ASSERT_NE(stream, nullptr);
      std::string got;
      if (first_byte_alone) {
        // In a file that delivers nothing this call already returns -1, which must not be added as
        // a byte.
        if (const int byte = textio::read_byte(stream); byte >= 0) got += static_cast<char>(byte);
      }
      // The extra byte at the end is a guard: it must still hold 0x55 after all the reads.
      std::vector<unsigned char> block(static_cast<std::size_t>(capacity) + 1, 0x55);
      for (int count = textio::read_text_block(stream, block.data(), capacity); count != -1;
           count = textio::read_text_block(stream, block.data(), capacity)) {
        // Zero is not a valid answer. When a whole stretch of the file is CRs, the reader has to
        // go on until it has a byte to deliver or reaches the end, which is -1.
        ASSERT_GT(count, 0);
        ASSERT_LE(count, capacity);
        got.append(reinterpret_cast<const char*>(block.data()), static_cast<std::size_t>(count));
        ASSERT_LE(got.size(), sample.file.size()) << "reads past the file";
      }
      EXPECT_EQ(block[static_cast<std::size_t>(capacity)], 0x55) << "stored past the block";
      EXPECT_EQ(visible(got), visible(sample.delivered));
      expect_stays_at_end(stream);
      EXPECT_EQ(textio::close_file(stream), 0);
    }
  }
}

TEST_P(Reading, ReadTextLineCutsAtLineFeedsAndLimits) {
  const ReadingCase& sample = GetParam();
  // Limit 2 takes one byte per call, 513 takes up to exactly one stream buffer of 512, and 2000
  // lets one line run across several buffers.
  for (const int limit : {2, 30, 513, 2000}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    textio::TextStream* stream = open(sample.file);
    ASSERT_NE(stream, nullptr);
    std::size_t at = 0;
    // The spare bytes make room for the guard check: a line has at most limit - 1 bytes, so the
    // byte after its zero lies at index limit or below.
    std::vector<char> buffer(static_cast<std::size_t>(limit) + 8);
    for (;;) {
      // Refilled before every call, since the checks below rely on 0x55 wherever this call has not
      // stored anything.
      std::memset(buffer.data(), 0x55, buffer.size());
      char* line = textio::read_text_line(buffer.data(), limit, stream);
      // Once everything has been delivered, the next call must return none. For a file that
      // delivers nothing, that is the very first call.
      if (at == sample.delivered.size()) {
        EXPECT_EQ(line, nullptr);
        EXPECT_EQ(buffer[0], 0x55) << "the buffer was touched at the end";
        break;
      }
      ASSERT_EQ(line, buffer.data());
      // The line is the next bytes up to a line feed or limit - 1 of them.
      std::string expected = sample.delivered.substr(at, static_cast<std::size_t>(limit - 1));
      if (const auto feed = expected.find('\n'); feed != std::string::npos) expected.resize(feed + 1);
      // The length comes from the expected text and not from strlen, as a delivered line may
      // contain zero bytes.
      EXPECT_EQ(visible(std::string(line, expected.size())), visible(expected));
      EXPECT_EQ(line[expected.size()], '\0');
      EXPECT_EQ(line[expected.size() + 1], 0x55) << "stored past the line's zero byte";
      at += expected.size();
    }
    expect_stays_at_end(stream);
    EXPECT_EQ(textio::close_file(stream), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Reading, ::testing::ValuesIn(reading_cases), harness::NamedCase());

// One read_text_line call and what it must store.
struct LineCall {
  int limit;
  const char* stored;  // nullptr: none returned, buffer untouched
};

// The calls run in order on one stream, so each starts where the one before it stopped.
struct LineCase {
  const char* name;
  std::string file;
  std::vector<LineCall> calls;
};

const std::string forty(40, 'L');

// A limit counts the closing zero byte: limit 30 stores at most 29 bytes, so the 40 letters come
// as 29, then 11 with the line feed. Limits of 1 and below store just the zero byte and consume
// nothing, which is why the last call of that case still gets "ab\n". The buffer therefore needs
// room for one byte even when the limit is 0 or negative.
const LineCase line_cases[] = {
    {"limit 30 on a 40-byte line: 29 bytes, then the rest",
     forty + "\r\nnext\r\n",
     {{30, "LLLLLLLLLLLLLLLLLLLLLLLLLLLLL"}, {30, "LLLLLLLLLLL\n"}, {30, "next\n"}, {30, nullptr}}},
    {"three letters and CR LF", "abc\r\n", {{30, "abc\n"}, {30, nullptr}}},
    {"a line of exactly limit - 1 bytes leaves its line feed for the next call",
     "abc\ndef",
     {{4, "abc"}, {4, "\n"}, {4, "def"}, {4, nullptr}}},
    {"a last line without a line feed", "ab\r\ncd", {{30, "ab\n"}, {30, "cd"}, {30, nullptr}}},
    {"an empty line", "\r\n\r\nx", {{30, "\n"}, {30, "\n"}, {30, "x"}, {30, nullptr}}},
    {"limit 1 stores an empty text and reads nothing", "ab\n", {{1, ""}, {0, ""}, {-5, ""}, {30, "ab\n"}}},
    {"0xFF is stored like any byte", "\xFF\xFE\r\n", {{30, "\xFF\xFE\n"}, {30, nullptr}}},
    {"empty file", "", {{30, nullptr}, {30, nullptr}}},
    {"only Ctrl-Z", "\x1A", {{30, nullptr}}},
    {"only CRs and a Ctrl-Z",
     "\r\r\x1A"
     "abc\r\n",
     {{30, nullptr}}},
    {"text before a Ctrl-Z in mid-line",
     "ab\x1A"
     "cd\r\n",
     {{30, "ab"}, {30, nullptr}}},
};

class Lines : public ::testing::TestWithParam<LineCase> {};

TEST_P(Lines, StoreWhatTheLimitAllows) {
  const LineCase& sample = GetParam();
  SCOPED_TRACE(sample.name);
  DoorDirectory directory;
  directory.write("LINES.TXT", sample.file);
  textio::TextStream* stream = textio::open_text_file(directory.path_of("LINES.TXT").c_str());
  ASSERT_NE(stream, nullptr);
  int index = 0;
  for (const LineCall& call : sample.calls) {
    SCOPED_TRACE("call " + std::to_string(index++) + " with limit " + std::to_string(call.limit));
    char buffer[64];
    // The pattern shows afterwards which bytes the call has written.
    std::memset(buffer, 0x55, sizeof buffer);
    char* line = textio::read_text_line(buffer, call.limit, stream);
    if (call.stored == nullptr) {
      EXPECT_EQ(line, nullptr);
      for (const char byte : buffer) ASSERT_EQ(byte, 0x55) << "the buffer was touched";
      continue;
    }
    ASSERT_EQ(line, buffer);
    // None of the expected texts in the table contains a zero byte, so strlen gives their full
    // length.
    const std::size_t length = std::strlen(call.stored);
    EXPECT_EQ(visible(std::string(buffer, length)), visible(call.stored));
    EXPECT_EQ(buffer[length], '\0');
    // For an empty text this is the second byte, so limits of 1 and below are checked to store one
    // byte only.
    EXPECT_EQ(buffer[length + 1], 0x55) << "stored past the line's zero byte";
  }
  EXPECT_EQ(textio::close_file(stream), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, Lines, ::testing::ValuesIn(line_cases), harness::NamedCase());

// A read the system refuses sets the error indicator, not the end-of-file
// one, and a line read then returns none without touching the buffer.
TEST(ReadingFailure, AFailedReadIsAnErrorNotTheEnd) {
  DoorDirectory directory;
  directory.write("OUT.TXT", "abc");
  // The system refuses to read from a handle opened for writing only, which gives a dependable
  // read error on a file that does exist and has content.
  const int write_only = ::open(directory.path_of("OUT.TXT").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(write_only, 0);
  textio::TextStream* stream = textio::detail::stream_on_handle(write_only, false);
  ASSERT_NE(stream, nullptr);
  // The result is -1 for a failure as well as for the end, so only the two indicators tell them
  // apart.
  EXPECT_EQ(textio::read_byte(stream), -1);
  EXPECT_TRUE(textio::stream_failed(stream));
  EXPECT_FALSE(textio::at_end_of_file(stream));
  char buffer[8];
  std::memset(buffer, 0x55, sizeof buffer);
  EXPECT_EQ(textio::read_text_line(buffer, sizeof buffer, stream), nullptr);
  for (const char byte : buffer) EXPECT_EQ(byte, 0x55);
  EXPECT_TRUE(textio::stream_failed(stream)) << "the error indicator stays until the close";
  // Closing the stream reports success even though a read on it has failed.
  EXPECT_EQ(textio::close_file(stream), 0);
}

TEST(ReadingFailure, MissingFileOrDirectoryCannotBeOpened) {
  DoorDirectory directory;
  // On Linux, opening a directory for reading succeeds and only the read fails, so open_text_file
  // has to turn it away itself.
  ASSERT_EQ(::mkdir(directory.path_of("SUB").c_str(), 0755), 0);
  EXPECT_EQ(textio::open_text_file(directory.path_of("NONE.TXT").c_str()), nullptr);
  EXPECT_EQ(textio::open_text_file(directory.path_of("SUB").c_str()), nullptr);
  EXPECT_FALSE(directory.exists("NONE.TXT")) << "opening for reading created the file";
}

}  // namespace
