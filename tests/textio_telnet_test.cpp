// The telnet parser against libtelnet, an independent implementation: the
// same data bytes out of every stream, however it is split into reads; and
// its answers. On a connection the host negotiated: a WONT or DONT once for
// each option the client offers or asks for, none for ECHO, SGA and
// BINARY, none ever started. As the server: the same opening and the same
// answers, byte for byte, as libtelnet's RFC 1143 Q method wanting the
// same options, and the same view of the door's BINARY.
#include <gtest/gtest.h>
#include <libtelnet.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "harness/case_name.h"
#include "harness/door_process.h"
#include "textio/private/telnet.h"

namespace {

using harness::PrintTo;
using harness::visible;
using namespace std::string_literals;

constexpr char iac = '\xFF';
constexpr char will = '\xFB';
constexpr char wont = '\xFC';
constexpr char do_ = '\xFD';
constexpr char dont = '\xFE';
constexpr char sb = '\xFA';
constexpr char se = '\xF0';
constexpr char naws = 31;
constexpr char ttype = 24;

struct Decoded {
  std::string opening;  // the server's
  std::string data;
  std::string reply;
  bool binary = false;  // the door's BINARY in effect at the end
};

enum class Role { host, server };

// The stream through telnet_decode in reads of the given sizes (the rest
// in one read).
Decoded decode(const std::string& stream, const std::vector<std::size_t>& reads = {}, Role role = Role::host) {
  textio::detail::TelnetInput input{};
  Decoded out;
  if (role == Role::server) {
    unsigned char opening[textio::detail::telnet_opening_size + 1];
    opening[textio::detail::telnet_opening_size] = 0xA5;
    const int count = textio::detail::telnet_open(&input, opening);
    EXPECT_EQ(opening[textio::detail::telnet_opening_size], 0xA5) << "wrote past its room";
    out.opening.assign(reinterpret_cast<const char*>(opening), static_cast<std::size_t>(count));
  }
  std::size_t at = 0;
  std::size_t next = 0;
  while (at < stream.size()) {
    const std::size_t size = next < reads.size() ? std::min(reads[next++], stream.size() - at) : stream.size() - at;
    std::vector<unsigned char> data(size + 1, 0xA5);
    std::vector<unsigned char> reply(3 * size + 3, 0xA5);
    int reply_count = -1;
    const int kept = textio::detail::telnet_decode(&input, reinterpret_cast<const unsigned char*>(stream.data() + at),
                                                   static_cast<int>(size), data.data(), reply.data(), &reply_count);
    EXPECT_GE(kept, 0);
    EXPECT_LE(static_cast<std::size_t>(kept), size);
    EXPECT_GE(reply_count, 0);
    EXPECT_LE(static_cast<std::size_t>(reply_count), 3 * size + 3);
    EXPECT_EQ(data[static_cast<std::size_t>(kept)], 0xA5) << "wrote past its data";
    out.data.append(reinterpret_cast<const char*>(data.data()), static_cast<std::size_t>(kept));
    out.reply.append(reinterpret_cast<const char*>(reply.data()), static_cast<std::size_t>(reply_count));
    at += size;
  }
  out.binary = textio::detail::telnet_binary_output(&input);
  return out;
}

// libtelnet's reading of the same stream: its data events, everything it
// sends, and the first answer it sends for each option on each side, keyed
// by the answer's verb and option (it answers again each time; on a
// connection the host negotiated the door answers once).
struct Reference {
  std::string opening;
  std::string data;
  std::string sent;
  std::map<std::string, std::string> first_answer;
  bool binary = false;  // its own BINARY enabled
};

void on_event(telnet_t* /*telnet*/, telnet_event_t* event, void* user) {
  auto* reference = static_cast<Reference*>(user);
  if (event->type == TELNET_EV_DATA) reference->data.append(event->data.buffer, event->data.size);
  if (event->type == TELNET_EV_SEND) {
    reference->sent.append(event->data.buffer, event->data.size);
    if (event->data.size == 3) {
      reference->first_answer.emplace(std::string(event->data.buffer + 1, 2), std::string(event->data.buffer, 3));
    }
  }
  if ((event->type == TELNET_EV_DO || event->type == TELNET_EV_DONT) && event->neg.telopt == TELNET_TELOPT_BINARY) {
    reference->binary = event->type == TELNET_EV_DO;
  }
}

// libtelnet as the server the door is: the options it wants on its own side
// (ECHO, SGA, BINARY) and on the client's (SGA, BINARY), asked for in the
// door's order.
const telnet_telopt_t server_options[] = {{TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
                                          {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
                                          {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
                                          {-1, 0, 0}};

// The options a host settles with the client before the door runs, BINARY,
// ECHO and SGA: those libtelnet's server wants, by libtelnet's numbers.
bool is_agreed(unsigned char option) {
  for (const telnet_telopt_t* wanted = server_options; wanted->telopt >= 0; ++wanted) {
    if (wanted->telopt == option) return true;
  }
  return false;
}

Reference libtelnet_reading(const std::string& stream, const std::vector<std::size_t>& reads = {},
                            Role role = Role::host) {
  Reference reference;
  telnet_t* telnet = telnet_init(role == Role::server ? server_options : nullptr, on_event, 0, &reference);
  if (role == Role::server) {
    telnet_negotiate(telnet, TELNET_WILL, TELNET_TELOPT_ECHO);
    telnet_negotiate(telnet, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet, TELNET_DO, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet, TELNET_DO, TELNET_TELOPT_BINARY);
    reference.opening = reference.sent;
    reference.sent.clear();
    reference.first_answer.clear();
  }
  std::size_t at = 0;
  std::size_t next = 0;
  while (at < stream.size()) {
    const std::size_t size = next < reads.size() ? std::min(reads[next++], stream.size() - at) : stream.size() - at;
    telnet_recv(telnet, stream.data() + at, size);
    at += size;
  }
  telnet_free(telnet);
  return reference;
}

struct StreamCase {
  const char* name;
  std::string stream;
  std::string data;
  std::string reply;
  Role role = Role::host;
  bool binary = true;  // the door's BINARY in effect at the end
};

class TelnetStream : public testing::TestWithParam<StreamCase> {};

// Whole, split once at every place, and a byte at a time: always the same.
TEST_P(TelnetStream, GivesTheDataAndAnswersWhereverSplit) {
  const StreamCase& stream = GetParam();
  const Decoded whole = decode(stream.stream, {}, stream.role);
  EXPECT_EQ(visible(whole.data), visible(stream.data));
  EXPECT_EQ(visible(whole.reply), visible(stream.reply));
  EXPECT_EQ(whole.binary, stream.binary);
  const Reference reference = libtelnet_reading(stream.stream, {}, stream.role);
  EXPECT_EQ(visible(reference.data), visible(stream.data)) << "libtelnet reads it otherwise";
  if (stream.role == Role::server) {
    EXPECT_EQ(visible(reference.sent), visible(stream.reply)) << "libtelnet answers otherwise";
    EXPECT_EQ(reference.binary, stream.binary) << "libtelnet's BINARY differs";
  }
  for (std::size_t split = 0; split <= stream.stream.size(); ++split) {
    const Decoded two = decode(stream.stream, {split}, stream.role);
    EXPECT_EQ(visible(two.data), visible(stream.data)) << "split at " << split;
    EXPECT_EQ(visible(two.reply), visible(stream.reply)) << "split at " << split;
  }
  const Decoded bytes = decode(stream.stream, std::vector<std::size_t>(stream.stream.size(), 1), stream.role);
  EXPECT_EQ(visible(bytes.data), visible(stream.data));
  EXPECT_EQ(visible(bytes.reply), visible(stream.reply));
}

// The server's opening, as libtelnet's Q method starts the same asks.
TEST(TelnetServer, OpensWithItsAsksInOrder) {
  EXPECT_EQ(visible(decode("", {}, Role::server).opening),
            visible("\xFF\xFB\x01\xFF\xFB\x03\xFF\xFD\x03\xFF\xFB\x00\xFF\xFD\x00"s));
  EXPECT_EQ(visible(libtelnet_reading("", {}, Role::server).opening), visible(decode("", {}, Role::server).opening));
}

INSTANTIATE_TEST_SUITE_P(
    Telnet, TelnetStream,
    testing::Values(
        StreamCase{"PlainKeys", "hello\r\0world\r\n"s, "hello\r\0world\r\n"s, ""},
        StreamCase{"DoubledIacIsOneByte",
                   "a\xFF\xFF"
                   "b\xFF\xFF\xFF\xFF",
                   "a\xFF"
                   "b\xFF\xFF",
                   ""},
        StreamCase{"CommandsTakenOut",
                   "a\xFF\xF1"
                   "b\xFF\xF9"
                   "c\xFF\xF6\xFF\xF4\xFF\xF0"
                   "d",
                   "abcd", ""},
        // The client's answers to the host's WILL ECHO and WILL SGA, and
        // its own offers: the agreed ones are never answered.
        StreamCase{"AgreedOptionsNotAnswered", "\xFF\xFD\x01\xFF\xFD\x03\xFF\xFB\x03\xFF\xFB\x00\xFF\xFD\x00x"s, "x",
                   ""},
        // Once on each side of an option: a second WILL 0x18 gets nothing,
        // a DO 0x1F after a WILL 0x1F gets its own WONT.
        StreamCase{"OtherOptionsRefusedOnceOnEachSide",
                   "\xFF\xFB\x18\xFF\xFB\x1F"
                   "a\xFF\xFD\x05\xFF\xFB\x18\xFF\xFD\x1F\xFF\xFB\xFF\xFF\xFD\x1F",
                   "a", "\xFF\xFE\x18\xFF\xFE\x1F\xFF\xFC\x05\xFF\xFC\x1F\xFF\xFE\xFF"},
        StreamCase{"WontAndDontNeverAnswered", "\xFF\xFC\x18\xFF\xFE\x18\xFF\xFC\x01\xFF\xFE\x03z", "z", ""},
        StreamCase{"WindowSizeInTheMiddleOfALine",
                   "ab\xFF\xFA\x1F\x00\x50\x00\x18\xFF\xF0"
                   "cd"s,
                   "abcd", ""},
        StreamCase{"SubnegotiationWithDoubledIac",
                   "a\xFF\xFA\x1F\x00\xFF\xFF\x00\x18\xFF\xF0"
                   "b"s,
                   "ab", ""},
        StreamCase{"SubnegotiationOptionIsAnyByte", "\xFF\xFA\xFF\x01\xFF\xF0q", "q", ""},
        StreamCase{"TerminalTypeSubnegotiation",
                   "\xFF\xFA\x18\x00"
                   "XTERM\xFF\xF0\r\n"s,
                   "\r\n", ""},
        // A subnegotiation cut short by another command ends there: keys
        // after it still arrive.
        StreamCase{"SubnegotiationEndedByCommand", "\xFF\xFA\x1F\x00P\xFF\xFB\x18xy"s, "xy", "\xFF\xFE\x18"},
        StreamCase{"SubnegotiationEndedByNop", "\xFF\xFA\x1F\x00P\xFF\xF1xy"s, "xy", ""},
        // The server. A client that agrees to the whole opening: nothing
        // to answer, BINARY in effect.
        StreamCase{"ServerOpeningAgreed", "\xFF\xFD\x01\xFF\xFB\x03\xFF\xFD\x03\xFF\xFB\x00\xFF\xFD\x00"s, "", "",
                   Role::server, true},
        // libtelnet's client: it refuses SGA and BINARY both ways. The
        // refusals of asks are not answered; BINARY stays off.
        StreamCase{"ServerOpeningRefused", "\xFF\xFD\x01\xFF\xFE\x03\xFF\xFC\x03\xFF\xFE\x00\xFF\xFC\x00"s, "", "",
                   Role::server, false},
        // The client's ECHO is refused each time it offers it, as is every
        // option the door does not want; a WONT or DONT of one is not
        // answered.
        StreamCase{"ServerRefusesTheClientsEchoAndOthers",
                   "\xFF\xFB\x01"
                   "a\xFF\xFB\x01\xFF\xFB\x18\xFF\xFD\x1F\xFF\xFC\x18\xFF\xFE\x1F\xFF\xFC\x01"s,
                   "a", "\xFF\xFE\x01\xFF\xFE\x01\xFF\xFE\x18\xFF\xFC\x1F", Role::server, false},
        // Agreed, then ended by the client: the end is confirmed once;
        // asked again, agreed again.
        StreamCase{"ServerBinaryEndedAndAskedAgain",
                   "\xFF\xFD\x00\xFF\xFE\x00\xFF\xFE\x00"
                   "b\xFF\xFD\x00\xFF\xFD\x00"s,
                   "b", "\xFF\xFC\x00\xFF\xFB\x00"s, Role::server, true},
        StreamCase{"ServerBinaryEndedForGood", "\xFF\xFD\x00\xFF\xFE\x00"s, "", "\xFF\xFC\x00"s, Role::server, false},
        StreamCase{"ServerClientsSgaEndedAndOfferedAgain",
                   "\xFF\xFB\x03\xFF\xFC\x03\xFF\xFC\x03\xFF\xFB\x03\xFF\xFB\x03"s, "", "\xFF\xFE\x03\xFF\xFD\x03",
                   Role::server, false},
        // Refused by the client, then asked for by it: agreed.
        StreamCase{"ServerEchoRefusedThenAskedFor", "\xFF\xFE\x01\xFF\xFD\x01\xFF\xFD\x01"s, "", "\xFF\xFB\x01",
                   Role::server, false}),
    harness::NamedCase());

// Streams of every kind of piece at random, in reads of random sizes: the
// same data as libtelnet. As the server, the same answers and the same
// BINARY; on a connection the host negotiated, each option refused at most
// once, and first the way libtelnet answers it.
TEST(TelnetStream, RandomStreamsReadAsLibtelnetReadsThem) {
  std::mt19937 random(20261222);
  const auto pick = [&random](int below) { return static_cast<int>(random() % static_cast<unsigned>(below)); };
  const std::string verbs = {will, wont, do_, dont};
  for (int round = 0; round < 3000; ++round) {
    std::string stream;
    const int pieces = 1 + pick(30);
    for (int i = 0; i < pieces; ++i) {
      switch (pick(7)) {
        case 0:
          stream += static_cast<char>(pick(255));  // any data byte but IAC
          break;
        case 1:
          stream += "\xFF\xFF";
          break;
        case 2:
          stream += iac;
          stream += static_cast<char>(241 + pick(9));  // NOP to GA
          break;
        case 3:
          stream += iac;
          stream += verbs[static_cast<std::size_t>(pick(4))];
          stream += static_cast<char>(pick(8) == 0 ? pick(4) : pick(40));  // the agreed ones often
          break;
        case 4: {
          stream += iac;
          stream += sb;
          stream += pick(2) == 0 ? naws : ttype;  // never COMPRESS2: libtelnet would inflate
          for (int length = pick(8); length > 0; --length) {
            const char byte = static_cast<char>(pick(256));
            stream += byte;
            if (byte == iac) stream += iac;
          }
          stream += iac;
          stream += se;
          break;
        }
        case 5:
          // Never ended by SE: the next command ends it.
          stream += "\xFF\xFA\x1F";
          stream += static_cast<char>(pick(255));
          break;
        default:
          stream += "\r\n";
          break;
      }
    }
    std::vector<std::size_t> reads;
    for (std::size_t total = 0; total < stream.size();) {
      reads.push_back(1 + static_cast<std::size_t>(pick(12)));
      total += reads.back();
    }
    SCOPED_TRACE(visible(stream));
    const Decoded server = decode(stream, reads, Role::server);
    const Reference server_reference = libtelnet_reading(stream, reads, Role::server);
    ASSERT_EQ(visible(server.data), visible(server_reference.data));
    ASSERT_EQ(visible(server.reply), visible(server_reference.sent));
    ASSERT_EQ(server.binary, server_reference.binary);
    const Decoded door = decode(stream, reads);
    const Reference reference = libtelnet_reading(stream, reads);
    ASSERT_EQ(visible(door.data), visible(reference.data));
    ASSERT_EQ(door.reply.size() % 3, 0U);
    std::map<std::string, int> answers;
    for (std::size_t at = 0; at < door.reply.size(); at += 3) {
      const auto option = static_cast<unsigned char>(door.reply[at + 2]);
      const std::string side = door.reply.substr(at + 1, 2);
      ASSERT_EQ(door.reply[at], iac);
      ASSERT_TRUE(door.reply[at + 1] == wont || door.reply[at + 1] == dont);
      ASSERT_FALSE(is_agreed(option)) << "an agreed option answered";
      ASSERT_EQ(++answers[side], 1) << "answered twice: " << visible(side);
      ASSERT_EQ(visible(door.reply.substr(at, 3)), visible(reference.first_answer.at(side)));
    }
    // libtelnet answers every option it was asked about, on either side;
    // the door too, but for the agreed ones.
    for (const auto& [side, first] : reference.first_answer) {
      if (!is_agreed(static_cast<unsigned char>(side[1]))) {
        EXPECT_EQ(answers.count(side), 1U) << visible(side);
      }
    }
  }
}

// One output step over bytes: out has room for twice as many.
std::string through(int (*step)(const unsigned char*, int, unsigned char*), const std::string& bytes) {
  std::vector<unsigned char> out(2 * bytes.size() + 1, 0xA5);
  const int count =
      step(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), out.data());
  EXPECT_EQ(out[static_cast<std::size_t>(count)], 0xA5) << "wrote past its count";
  return {reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(count)};
}

TEST(TelnetEscape, DoublesEveryIacAndNothingElse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain\r\n", "plain\r\n"},
      {"\xFF", "\xFF\xFF"},
      {"a\xFF\xFF"
       "b\xFE\xFD",
       "a\xFF\xFF\xFF\xFF"
       "b\xFE\xFD"},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(visible(through(textio::detail::telnet_escape, bytes)), visible(expected));
  }
}

// Without the door's BINARY: a line feed as CR LF, and the door's own CR
// (an echoed Enter, the first CR of CR CR LF) as CR NUL.
TEST(TelnetLineEnds, EachLineFeedAsCrLfEachCrAsCrNul) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},        {"plain", "plain"},    {"a\nb\n", "a\r\nb\r\n"},
      {"\r", "\r\0"s}, {"\r\n", "\r\0\r\n"s}, {"x\r\ry\n\n\0\xFF"s, "x\r\0\r\0y\r\n\r\n\0\xFF"s},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(visible(through(textio::detail::telnet_expand_line_ends, bytes)), visible(expected));
  }
}

}  // namespace
