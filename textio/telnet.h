// Telnet (RFC 854, 855) on the caller's connection: the commands taken out
// of what the caller sends, each 0xFF doubled in what the door sends. Pure
// code: no system calls, no state but what the caller holds.
//
// The host has negotiated before the door starts; the door takes ECHO, SGA
// and BINARY as agreed, never starts a negotiation, and refuses each other
// option the client offers or asks for once on each side (RFC 1143: never
// twice): a WILL gets one DONT, a DO gets one WONT.
#pragma once

namespace textio::detail {
struct TelnetInput {                  // zero-initialised = fresh connection
  unsigned char state;                // parser state across reads
  unsigned char command;              // WILL/WONT/DO/DONT being read
  unsigned char refused_offer[32];    // one bit per option whose WILL got its DONT
  unsigned char refused_request[32];  // one bit per option whose DO got its WONT
};
// Decodes count bytes from the connection. Data bytes go to data (room for
// count bytes); answers to send back (WONT/DONT, each option once on each side) are
// appended to reply (room for 3 * count + 3 bytes), *reply_count set.
// Returns the number of data bytes. Data bytes pass unchanged except IAC IAC,
// which is one 0xFF; CR NUL / CR LF pass through (the console drops the
// byte after CR in every mode).
int telnet_decode(TelnetInput* input, const unsigned char* bytes, int count, unsigned char* data, unsigned char* reply,
                  int* reply_count);
// Copies count bytes to out with each 0xFF doubled (out holds 2 * count).
// Returns the number of bytes in out.
int telnet_escape(const unsigned char* bytes, int count, unsigned char* out);
}  // namespace textio::detail
