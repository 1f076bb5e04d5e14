// SHA-256 (FIPS 180-4): a digest of bytes given in pieces of any size.
// Pure code: no system calls, no state but what the caller holds.
//
// Calling sequence:
//   - sha256_begin;
//   - sha256_add for each piece, in order;
//   - sha256_end for the digest.
//
// Error handling: nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>

namespace textio {

inline constexpr int sha256_size = 32;

struct Sha256 {
  std::uint32_t state[8];
  std::uint64_t length;     // bytes added
  unsigned char block[64];  // the start of a block not yet complete
  int used;                 // bytes in block
};

void sha256_begin(Sha256* digest);
void sha256_add(Sha256* digest, const unsigned char* bytes, std::size_t count);
// The digest's sha256_size bytes into out; the state is used up.
void sha256_end(Sha256* digest, unsigned char* out);

}  // namespace textio
