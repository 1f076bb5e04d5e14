// Telnet (RFC 854, 855) on the caller's connection: the commands taken out
// of what the caller sends, the options negotiated, each 0xFF doubled in
// what the door sends. Pure code: no system calls, no state but what the
// caller holds.
//
// The options follow one of two rules, fixed when the connection starts:
//
//   negotiated by the host   The host has negotiated before the door starts
//                            (a DOOR32.SYS socket). The door sends nothing
//                            first, takes ECHO, SGA and BINARY as agreed and
//                            never answers about them, and refuses each other
//                            option the client offers or asks for once on each
//                            side and never again: a WILL gets one DONT, a DO
//                            one WONT.
//   server                   The door is the server side (telnet_open). It
//                            opens with WILL ECHO, WILL SGA, DO SGA, WILL
//                            BINARY, DO BINARY, waits for no answer, and
//                            follows RFC 1143's Q method for every option on
//                            both sides, so that no answer is ever answered in
//                            a loop. It wants its own ECHO, SGA and BINARY and
//                            the client's SGA and BINARY; it refuses the
//                            client's ECHO (two echoing sides loop, RFC 857)
//                            and every other option on either side.
#pragma once

namespace textio::detail {
struct TelnetInput {                  // zero-initialised = fresh, negotiated by the host
  unsigned char state;                // parser state across reads
  unsigned char command;              // WILL/WONT/DO/DONT being read
  bool server;                        // telnet_open made the door the server side
  unsigned char refused_offer[32];    // negotiated by the host: one bit per option whose WILL got its DONT
  unsigned char refused_request[32];  // negotiated by the host: one bit per option whose DO got its WONT
  // The server's Q method states of options 0 to 3, the door's side and the
  // client's. No other option is ever wanted: its state is always "no".
  unsigned char door_side[4];
  unsigned char client_side[4];
};

// The bytes of the server's opening negotiation.
inline constexpr int telnet_opening_size = 15;
// Makes the door the server side of a fresh connection and writes the
// opening negotiation into out (room for telnet_opening_size bytes).
// Returns the number of bytes in out.
int telnet_open(TelnetInput* input, unsigned char* out);

// Decodes count bytes from the connection. Data bytes go to data (room for
// count bytes); answers to send back are appended to reply (room for
// 3 * count + 3 bytes), *reply_count set. Returns the number of data bytes.
// Data bytes pass unchanged except IAC IAC, which is one 0xFF; CR NUL and
// CR LF pass through (the console drops the byte after CR in every mode).
int telnet_decode(TelnetInput* input, const unsigned char* bytes, int count, unsigned char* data, unsigned char* reply,
                  int* reply_count);

// Whether every option the server's opening asked about has had its answer;
// always true on a connection the host negotiated.
bool telnet_opening_answered(const TelnetInput* input);

// Whether the door's BINARY is in effect, so that a CR may go out alone:
// always on a connection the host negotiated; for the server, from the
// client's DO BINARY until a DONT BINARY.
bool telnet_binary_output(const TelnetInput* input);

// Copies count bytes to out as a telnet line wants them while the door's
// BINARY is not in effect (RFC 854): each line feed as CR LF, each CR the
// door writes as CR NUL. On the wire no CR of the door's is ever followed
// by LF (every LF comes with a CR of its own), so the rule needs no byte of
// the next part, however the bytes are cut. out holds 2 * count. Returns
// the number of bytes in out.
int telnet_expand_line_ends(const unsigned char* bytes, int count, unsigned char* out);

// Copies count bytes to out with each 0xFF doubled (out holds 2 * count).
// Returns the number of bytes in out.
int telnet_escape(const unsigned char* bytes, int count, unsigned char* out);
}  // namespace textio::detail
