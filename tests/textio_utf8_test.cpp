// Code page 437 and UTF-8: the encoding of every upper-half byte, checked
// against the harness's own table, and the decoding of a UTF-8 caller's
// keys, well-formed, ill-formed and outside the code page.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "harness/case_name.h"
#include "harness/child.h"
#include "harness/door_process.h"
#include "harness/screen.h"
#include "textio/console.h"
#include "textio/private/cp437.h"

namespace {

std::string utf8_of(char32_t code) {
  std::string out;
  harness::append_utf8(out, code);
  return out;
}

using harness::PrintTo;
using harness::visible;
using textio::cp437_to_utf8;
using textio::detail::cp437_byte;
using textio::detail::utf8_bell;
using textio::detail::utf8_decode;
using textio::detail::utf8_more;
using textio::detail::Utf8Input;

constexpr int bell = utf8_bell;

// What the decoder makes of bytes fed one at a time: key bytes and bells,
// each byte fed again when the decoder asks for it.
std::vector<int> decoded(const std::string& bytes, Utf8Input& input) {
  std::vector<int> out;
  for (const char each : bytes) {
    bool again = true;
    for (int feeds = 0; again; ++feeds) {
      EXPECT_LT(feeds, 2) << "a byte asked for a third feed";
      const int result = utf8_decode(&input, static_cast<unsigned char>(each), &again);
      if (result != utf8_more) out.push_back(result);
      if (again) {
        EXPECT_EQ(result, bell) << "a byte fed again without a bell";
      }
    }
  }
  return out;
}

std::vector<int> decoded(const std::string& bytes) {
  Utf8Input input{};
  return decoded(bytes, input);
}

TEST(Cp437Utf8, EveryUpperHalfByteIsItsCharacterInUtf8) {
  for (int byte = 0x80; byte <= 0xFF; ++byte) {
    unsigned char out[3] = {};
    const int length = cp437_to_utf8(static_cast<unsigned char>(byte), out);
    const std::string expected = utf8_of(harness::cp437_character(static_cast<unsigned char>(byte)));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length)), expected)
        << "byte " << byte;
    EXPECT_EQ(cp437_byte(harness::cp437_character(static_cast<unsigned char>(byte))), byte);
  }
}

// A text is its bytes' UTF-8 one after another, whatever runs of ASCII lie
// between the upper-half bytes (the encoder takes those eight at a time),
// and wherever the text is cut.
TEST(Cp437Utf8, ATextIsEachBytesUtf8InTurn) {
  std::string text;
  for (int run = 0; run <= 20; ++run) {
    text += std::string(static_cast<std::size_t>(run), static_cast<char>('a' + run));
    text += static_cast<char>(0x80 + run * 6);
    text += static_cast<char>(0xFF - run);
  }
  for (int byte = 0; byte <= 0xFF; ++byte) text += static_cast<char>(byte);
  std::string expected;
  for (const char byte : text) expected += utf8_of(harness::cp437_character(static_cast<unsigned char>(byte)));
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t cut = 0; cut <= 24; ++cut) {
    std::string got;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t part = std::min(text.size() - at, cut == 0 ? text.size() : cut);
      std::vector<unsigned char> out(3 * part + 1, 0xA5);
      const int count = textio::detail::cp437_to_utf8_text(bytes + at, static_cast<int>(part), out.data());
      EXPECT_EQ(out[3 * part], 0xA5) << "wrote past its room";
      got.append(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(count));
      at += part;
    }
    EXPECT_EQ(visible(got), visible(expected)) << "in parts of " << cut;
  }
}

// The terminal's form in one pass: each line feed as CR LF and each CR as
// the channel takes it (kept, dropped, CR NUL) along with the characters,
// wherever the text is cut, and never more than three bytes out for each
// byte in.
TEST(Cp437Utf8, TheLineEndsInTheSamePass) {
  using textio::detail::CarriageReturn;
  std::string text = "ab\r\ncd\n\n\r\r\xB0\xB1\n\xDB\rx\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB";
  for (int byte = 0; byte <= 0xFF; ++byte) text += static_cast<char>(byte);
  const std::pair<CarriageReturn, std::string> carriages[] = {
      {CarriageReturn::kept, "\r"}, {CarriageReturn::dropped, ""}, {CarriageReturn::with_nul, std::string("\r\0", 2)}};
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (const auto& [carriage, cr] : carriages) {
    std::string expected;
    for (const char byte : text) {
      if (byte == '\n') {
        expected += "\r\n";
      } else if (byte == '\r') {
        expected += cr;
      } else {
        expected += utf8_of(harness::cp437_character(static_cast<unsigned char>(byte)));
      }
    }
    for (std::size_t cut = 1; cut <= 20; ++cut) {
      std::string got;
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t part = std::min(text.size() - at, cut == 20 ? text.size() : cut);
        std::vector<unsigned char> out(3 * part + 1, 0xA5);
        const int count =
            textio::detail::cp437_to_utf8_with_line_ends(bytes + at, static_cast<int>(part), out.data(), carriage);
        EXPECT_EQ(out[3 * part], 0xA5) << "wrote past its room";
        got.append(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(count));
        at += part;
      }
      EXPECT_EQ(visible(got), visible(expected)) << "in parts of " << cut << ", CR as " << visible(cr);
    }
  }
}

TEST(Cp437Utf8, OnlyTheUpperHalfIsLookedUp) {
  // The code page's glyphs for control bytes and DEL are never characters
  // here: a smiley or a house is not Ctrl-A or Backspace.
  for (const char32_t glyph : {U'\u263A', U'\u2302', U'\u2190', U'\u25C4'}) EXPECT_EQ(cp437_byte(glyph), -1);
  for (const char32_t ascii : {U'A', U'\r', U'\x7F', U'\0'}) EXPECT_EQ(cp437_byte(ascii), -1);
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::vector<int> keys;  // key bytes, bell for a bell
};

const DecodeCase decode_cases[] = {
    {"ASCII and control bytes as they are", "aZ\r\x08\x1B[A\x7F", {'a', 'Z', 0x0D, 0x08, 0x1B, '[', 'A', 0x7F}},
    {"e acute", "\xC3\xA9", {0x82}},
    {"light shade", "\xE2\x96\x91", {0xB0}},
    {"no-break space is the last byte", "\xC2\xA0", {0xFF}},
    {"peseta, a three-byte character outside the box range", "\xE2\x82\xA7", {0x9E}},
    {"a character that code page 437 lacks", "\xC2\x80", {bell}},
    {"the euro sign", "\xE2\x82\xAC", {bell}},
    {"a four-byte character", "\xF0\x9F\x98\x80", {bell}},
    {"the highest code point", "\xF4\x8F\xBF\xBF", {bell}},
    {"a broken two-byte sequence gives one bell, then the byte afresh", "\xC3\x41", {bell, 'A'}},
    {"a broken three-byte sequence", "\xE2\x96\x41", {bell, 'A'}},
    {"a broken four-byte sequence", "\xF1\x80\x80\x41", {bell, 'A'}},
    {"a lead byte cut off by another character", "\xE2\xC3\xA9", {bell, 0x82}},
    {"a stray continuation byte", "\x80\xBF", {bell, bell}},
    {"overlong forms", "\xC0\xAF\xC1\x81\xE0\x80\xAF", {bell, bell, bell, bell, bell, bell, bell}},
    {"a surrogate", "\xED\xA0\x80", {bell, bell, bell}},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", {bell, bell, bell, bell}},
    {"bytes that never start a sequence", "\xF5\xFE\xFF", {bell, bell, bell}},
    {"an unfinished sequence gives nothing yet", "a\xE2\x96", {'a'}},
    {"the unfinished sequence broken off by Enter", "\xE2\x96\r", {bell, 0x0D}},
};

class Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, GivesTheKeysAndBells) { EXPECT_EQ(decoded(GetParam().bytes), GetParam().keys); }

INSTANTIATE_TEST_SUITE_P(Utf8, Decoding, ::testing::ValuesIn(decode_cases), harness::NamedCase());

// Each character as the harness's own table has it, not as the door's
// encoder writes it: a wrong entry in the door's table fails here too.
TEST(Utf8Decoding, EveryUpperHalfCharacterGivesItsByte) {
  for (int byte = 0x80; byte <= 0xFF; ++byte) {
    EXPECT_EQ(decoded(utf8_of(harness::cp437_character(static_cast<unsigned char>(byte)))), std::vector<int>{byte})
        << "byte " << byte;
  }
}

TEST(Utf8Decoding, ASequenceGoesOnAcrossFeeds) {
  // The state is all the decoder keeps: a sequence split between two reads
  // of the caller's channel comes out whole.
  Utf8Input input{};
  EXPECT_EQ(decoded("x\xE2", input), std::vector<int>{'x'});
  EXPECT_EQ(decoded("\x96", input), std::vector<int>{});
  EXPECT_EQ(decoded("\x91y", input), (std::vector<int>{0xB0, 'y'}));
}

// The console with a UTF-8 caller on a socket whose every read returns one
// record: sequences split between reads, a bell that rings on the caller's
// terminal in its turn and is no key.
TEST(Utf8Console, KeysComeWholeAcrossReadsAndBellsRingOnTheTerminal) {
  int caller[2];
  int keys[2];
  int terminal[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, caller), 0);
  ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(terminal, O_CLOEXEC), 0);
  harness::Child console([&] {
    // The caller's end open here too would keep the input from ending.
    ::close(caller[0]);
    ::close(keys[0]);
    ::close(terminal[0]);
    textio::Channel channel;
    channel.input = caller[1];
    channel.output = terminal[1];
    channel.utf8 = true;
    textio::start_console(channel);
    // Each key goes back on its own pipe; the end of input ends the loop.
    for (;;) {
      const unsigned char key = textio::read_key();
      if (::write(keys[1], &key, 1) != 1) ::_exit(3);
    }
  });
  ::close(caller[1]);
  ::close(keys[1]);
  ::close(terminal[1]);
  for (const std::string record : {"x\xE2", "\x96", "\x91y", "\xC3", "A", "\xE2\x82", "\xACz"}) {
    ASSERT_EQ(::send(caller[0], record.data(), record.size(), MSG_NOSIGNAL), static_cast<ssize_t>(record.size()));
  }
  ::close(caller[0]);
  EXPECT_EQ(visible(harness::read_to_end(keys[0], std::chrono::seconds(10))), visible("x\xB0yAz"));
  // The broken sequence and the euro sign: a bell each, and nothing else.
  EXPECT_EQ(visible(harness::read_to_end(terminal[0], std::chrono::seconds(10))), visible("\a\a"));
  const harness::Ended ended = console.wait();
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.exit_status, 1);
  ::close(keys[0]);
  ::close(terminal[0]);
}

}  // namespace
