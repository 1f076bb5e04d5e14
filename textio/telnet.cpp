// The telnet parser: a byte at a time through a small state machine, so a
// command split across reads is taken out as surely as a whole one.
//
//   state          byte                 then
//   data           IAC                  command
//                  other                a data byte
//   command        IAC                  a data byte 0xFF; data
//                  WILL WONT DO DONT    option (the verb kept)
//                  SB                   sub_option
//                  other (NOP, GA ...)  data
//   option         any                  negotiated; data
//   sub_option     any                  sub_data (the option of SB)
//   sub_data       IAC                  sub_command
//                  other                sub_data (dropped)
//   sub_command    SE                   data
//                  IAC                  sub_data (an escaped 0xFF, dropped)
//                  other                as after IAC in data: a client that
//                                       never sends SE cannot swallow keys
#include "private/telnet.h"

#include <cstring>

#include "private/text.h"

namespace textio::detail {
namespace {

constexpr unsigned char iac = 255;
constexpr unsigned char dont = 254;
constexpr unsigned char do_ = 253;
constexpr unsigned char wont = 252;
constexpr unsigned char will = 251;
constexpr unsigned char sb = 250;
constexpr unsigned char se = 240;

constexpr unsigned char option_binary = 0;
constexpr unsigned char option_echo = 1;
constexpr unsigned char option_sga = 3;

enum State : unsigned char {
  data_state = 0,
  command_state,
  option_state,
  sub_option_state,
  sub_data_state,
  sub_command_state
};

bool is_verb(unsigned char byte) { return byte >= will && byte <= dont; }

// The options the door has on its own side: settled by the host before the
// door starts, or asked for by the server's opening.
bool is_agreed(unsigned char option) {
  return option == option_binary || option == option_echo || option == option_sga;
}

void put_command(unsigned char verb, unsigned char option, unsigned char* reply, int* reply_count) {
  reply[(*reply_count)++] = iac;
  reply[(*reply_count)++] = verb;
  reply[(*reply_count)++] = option;
}

// Negotiated by the host: a WILL gets DONT, a DO gets WONT, each only the
// first time for its option: the client's side and the door's side of an
// option are apart (RFC 1143). A WONT or DONT asks for nothing the door does.
void refuse_once(TelnetInput* input, unsigned char verb, unsigned char option, unsigned char* reply, int* reply_count) {
  if ((verb != will && verb != do_) || is_agreed(option)) return;
  const auto bit = static_cast<unsigned char>(1U << (option & 7U));
  unsigned char* const side = verb == will ? input->refused_offer : input->refused_request;
  unsigned char& refused = side[option >> 3];
  if ((refused & bit) != 0) return;
  refused |= bit;
  put_command(verb == will ? dont : wont, option, reply, reply_count);
}

// The server's Q method (RFC 1143) for one side of an option. The door asks
// only in its opening and never changes its mind, so it never asks for an
// option's end: there is no "want no", and the queue the method keeps for a
// change of mind while a question is open stays empty.
//
//   state      the client's WILL or DO              its WONT or DONT
//   no         wanted: yes, agree; else refuse      -
//   yes        -                                    no, refuse
//   want yes   yes (the answer to the opening)      no
//
// The door agrees with WILL (its own side) or DO (the client's) and refuses
// with WONT or DONT.
enum QState : unsigned char { q_no = 0, q_yes, q_want_yes };

void negotiate(TelnetInput* input, unsigned char verb, unsigned char option, unsigned char* reply, int* reply_count) {
  const bool clients_side = verb == will || verb == wont;
  const bool enable = verb == will || verb == do_;
  // The client's ECHO is never wanted: two sides echoing each other loop.
  const bool wanted = clients_side ? option == option_binary || option == option_sga : is_agreed(option);
  unsigned char never_wanted = q_no;
  unsigned char& state =
      option < sizeof input->door_side ? (clients_side ? input->client_side : input->door_side)[option] : never_wanted;
  const unsigned char agree = clients_side ? do_ : will;
  const unsigned char refuse = clients_side ? dont : wont;
  if (enable) {
    if (state == q_no) put_command(wanted ? agree : refuse, option, reply, reply_count);
    if (state != q_no || wanted) state = q_yes;
  } else {
    if (state == q_yes) put_command(refuse, option, reply, reply_count);
    state = q_no;
  }
}

// The byte after an IAC, in the data or ending a subnegotiation.
State after_iac(TelnetInput* input, unsigned char byte) {
  if (is_verb(byte)) {
    input->command = byte;
    return option_state;
  }
  if (byte == sb) return sub_option_state;
  return data_state;
}

}  // namespace

int telnet_decode(TelnetInput* input, const unsigned char* bytes, int count, unsigned char* data, unsigned char* reply,
                  int* reply_count) {
  int kept = 0;
  *reply_count = 0;
  auto state = static_cast<State>(input->state);
  for (int i = 0; i < count; ++i) {
    const unsigned char byte = bytes[i];
    switch (state) {
      case data_state:
        if (byte == iac) {
          state = command_state;
        } else {
          data[kept++] = byte;
        }
        break;
      case command_state:
        if (byte == iac) {
          data[kept++] = iac;
          state = data_state;
        } else {
          state = after_iac(input, byte);
        }
        break;
      case option_state:
        if (input->server) {
          negotiate(input, input->command, byte, reply, reply_count);
        } else {
          refuse_once(input, input->command, byte, reply, reply_count);
        }
        state = data_state;
        break;
      case sub_option_state:
        state = sub_data_state;
        break;
      case sub_data_state:
        if (byte == iac) state = sub_command_state;
        break;
      case sub_command_state:
        if (byte == se) {
          state = data_state;
        } else if (byte == iac) {
          state = sub_data_state;
        } else {
          state = after_iac(input, byte);
        }
        break;
    }
  }
  input->state = state;
  return kept;
}

int telnet_open(TelnetInput* input, unsigned char* out) {
  input->server = true;
  int used = 0;
  put_command(will, option_echo, out, &used);
  put_command(will, option_sga, out, &used);
  put_command(do_, option_sga, out, &used);
  put_command(will, option_binary, out, &used);
  put_command(do_, option_binary, out, &used);
  input->door_side[option_echo] = q_want_yes;
  input->door_side[option_sga] = q_want_yes;
  input->door_side[option_binary] = q_want_yes;
  input->client_side[option_sga] = q_want_yes;
  input->client_side[option_binary] = q_want_yes;
  return used;
}

bool telnet_opening_answered(const TelnetInput* input) {
  for (int option = 0; option < static_cast<int>(sizeof input->door_side); ++option) {
    if (input->door_side[option] == q_want_yes || input->client_side[option] == q_want_yes) return false;
  }
  return true;
}

bool telnet_binary_output(const TelnetInput* input) {
  return !input->server || input->door_side[option_binary] == q_yes;
}

int telnet_expand_line_ends(const unsigned char* bytes, int count, unsigned char* out) {
  return copy_with_line_ends(bytes, count, out, {CarriageReturn::with_nul, copy_run_as_is, 2});
}

// A run at a time: the bytes up to the next 0xFF in one memcpy, found by
// memchr.
int telnet_escape(const unsigned char* bytes, int count, unsigned char* out) {
  unsigned char* at = out;
  const unsigned char* const end = bytes + count;
  while (bytes < end) {
    const unsigned char* const doubled = find(bytes, end, iac);
    const unsigned char* const run_end = doubled != nullptr ? doubled + 1 : end;
    std::memcpy(at, bytes, static_cast<std::size_t>(run_end - bytes));
    at += run_end - bytes;
    if (doubled != nullptr) *at++ = iac;
    bytes = run_end;
  }
  return static_cast<int>(at - out);
}

}  // namespace textio::detail
