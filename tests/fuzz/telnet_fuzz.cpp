// The telnet parser under arbitrary input, in reads of arbitrary sizes,
// against a model that reads the whole stream at once: the data bytes (IAC
// IAC as one 0xFF, every command, negotiation and subnegotiation taken out)
// and the answers. On a connection the host negotiated: a DONT once for
// each option offered, a WONT once for each option asked for, none for
// BINARY, ECHO and SGA. As the server: its opening, then the answers of
// RFC 1143 for the options it wants (its own ECHO, SGA and BINARY, the
// client's SGA and BINARY), and whether its BINARY is in effect at the end.
//
// The input: byte 0 says how many read sizes follow (1 to 8, its low three
// bits) and whether the door is the server (bit 3), then one byte for each
// read size (1 to 256); the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "textio/private/telnet.h"

namespace {

constexpr unsigned char iac = 255;
constexpr unsigned char sb = 250;
constexpr unsigned char se = 240;
constexpr unsigned char will = 251;
constexpr unsigned char wont = 252;
constexpr unsigned char do_ = 253;
constexpr unsigned char dont = 254;
constexpr unsigned char untouched = 0xA5;

void require(bool holds, const char* rule) {
  if (holds) return;
  (void)std::fprintf(stderr, "telnet rule broken: %s\n", rule);  // the abort tells it anyway
  std::abort();
}

bool is_verb(unsigned char byte) { return byte >= 251 && byte <= 254; }

struct Expected {
  std::string opening;
  std::string data;
  std::string reply;
  bool binary = true;
};

void add_command(std::string& to, unsigned char verb, unsigned char option) {
  to += static_cast<char>(iac);
  to += static_cast<char>(verb);
  to += static_cast<char>(option);
}

// The server's view of one side of one option: in effect, or asked for by
// the door with no answer yet.
struct Side {
  bool on = false;
  bool asked = false;
};

struct Server {
  Side door[256];    // the door's side: the client sends DO and DONT
  Side client[256];  // the client's side: it sends WILL and WONT
};

// As the server: an enabling verb (WILL, DO) is agreed to when the door
// wants the option, answers an ask silently, and changes nothing when the
// option is in effect; a disabling one (WONT, DONT) is confirmed only when
// the option was in effect.
void serve(Server& server, unsigned char verb, unsigned char option, std::string& reply) {
  const bool clients = verb == will || verb == wont;
  Side& side = clients ? server.client[option] : server.door[option];
  const bool wanted = option == 0 || option == 3 || (!clients && option == 1);
  if (verb == will || verb == do_) {
    if (!side.on && !side.asked) add_command(reply, wanted ? (clients ? do_ : will) : (clients ? dont : wont), option);
    side.on = side.on || side.asked || wanted;
  } else {
    if (side.on) add_command(reply, clients ? dont : wont, option);
    side.on = false;
  }
  side.asked = false;
}

// The whole stream at once. A subnegotiation ends at IAC SE, or at an IAC
// followed by anything but IAC or SE, which starts a command of its own.
Expected model(const std::uint8_t* stream, std::size_t size, bool as_server) {
  Expected expected;
  bool answered[2][256] = {};  // [0] offers (WILL), [1] requests (DO)
  static Server server;
  server = Server{};
  if (as_server) {
    add_command(expected.opening, will, 1);
    add_command(expected.opening, will, 3);
    add_command(expected.opening, do_, 3);
    add_command(expected.opening, will, 0);
    add_command(expected.opening, do_, 0);
    server.door[0].asked = server.door[1].asked = server.door[3].asked = true;
    server.client[0].asked = server.client[3].asked = true;
  }
  std::size_t i = 0;
  while (i < size) {
    if (stream[i] != iac) {
      expected.data += static_cast<char>(stream[i++]);
      continue;
    }
    if (i + 1 >= size) break;
    const unsigned char command = stream[i + 1];
    if (command == iac) {
      expected.data += static_cast<char>(iac);
      i += 2;
    } else if (is_verb(command)) {
      if (i + 2 >= size) break;
      const unsigned char option = stream[i + 2];
      const bool agreed = option == 0 || option == 1 || option == 3;
      if (as_server) {
        serve(server, command, option, expected.reply);
      } else if ((command == will || command == do_) && !agreed && !answered[command == do_ ? 1 : 0][option]) {
        answered[command == do_ ? 1 : 0][option] = true;
        add_command(expected.reply, command == will ? dont : wont, option);
      }
      i += 3;
    } else if (command == sb) {
      std::size_t j = i + 3;  // past the option
      i = size;
      for (; j + 1 < size; ++j) {
        if (stream[j] != iac) continue;
        if (stream[j + 1] == iac) {
          ++j;
          continue;
        }
        i = stream[j + 1] == se ? j + 2 : j;
        break;
      }
    } else {
      i += 2;
    }
  }
  expected.binary = !as_server || server.door[0].on;
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t at = 0;
  const bool as_server = (data[at] & 8) != 0;
  std::vector<int> reads(1 + data[at++] % 8);
  for (int& read : reads) read = 1 + (at < size ? data[at++] : 0);
  const std::uint8_t* stream = data + at;
  const std::size_t stream_size = size - at;
  const Expected expected = model(stream, stream_size, as_server);

  textio::detail::TelnetInput input{};
  if (as_server) {
    unsigned char opening[textio::detail::telnet_opening_size + 1];
    opening[textio::detail::telnet_opening_size] = untouched;
    const int count = textio::detail::telnet_open(&input, opening);
    require(opening[textio::detail::telnet_opening_size] == untouched, "opening written past its room");
    require(std::string(reinterpret_cast<const char*>(opening), static_cast<std::size_t>(count)) == expected.opening,
            "the opening differs from the model's");
  }
  std::string got_data;
  std::string got_reply;
  static unsigned char out[257];
  static unsigned char reply[3 * 256 + 3 + 1];
  for (std::size_t done = 0, turn = 0; done < stream_size; ++turn) {
    const auto part =
        static_cast<int>(std::min(stream_size - done, static_cast<std::size_t>(reads[turn % reads.size()])));
    std::fill(std::begin(out), std::end(out), untouched);
    std::fill(std::begin(reply), std::end(reply), untouched);
    int reply_count = -1;
    const int kept = textio::detail::telnet_decode(&input, stream + done, part, out, reply, &reply_count);
    require(kept >= 0 && kept <= part, "more data bytes than were read");
    require(reply_count >= 0 && reply_count <= 3 * part + 3, "a reply longer than its room");
    require(out[kept] == untouched, "data written past its count");
    require(reply[reply_count] == untouched, "reply written past its count");
    got_data.append(reinterpret_cast<const char*>(out), static_cast<std::size_t>(kept));
    got_reply.append(reinterpret_cast<const char*>(reply), static_cast<std::size_t>(reply_count));
    done += static_cast<std::size_t>(part);
  }
  require(got_data == expected.data, "the data bytes differ from the model's");
  require(got_reply == expected.reply, "the answers differ from the model's");
  require(textio::detail::telnet_binary_output(&input) == expected.binary, "BINARY differs from the model's");

  // Escaping what was decoded gives a stream that decodes to it again.
  std::vector<unsigned char> escaped(2 * got_data.size() + 1);
  const int escaped_count = textio::detail::telnet_escape(reinterpret_cast<const unsigned char*>(got_data.data()),
                                                          static_cast<int>(got_data.size()), escaped.data());
  std::vector<unsigned char> again(static_cast<std::size_t>(escaped_count) + 1);
  std::vector<unsigned char> no_reply(3 * static_cast<std::size_t>(escaped_count) + 3);
  textio::detail::TelnetInput fresh{};
  int no_reply_count = -1;
  const int again_count = textio::detail::telnet_decode(&fresh, escaped.data(), escaped_count, again.data(),
                                                        no_reply.data(), &no_reply_count);
  require(again_count == static_cast<int>(got_data.size()) &&
              std::equal(again.begin(), again.begin() + again_count, got_data.begin(),
                         [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }),
          "escaped data does not decode to itself");
  require(no_reply_count == 0 && fresh.state == 0, "escaped data reads as a command");
  return 0;
}
