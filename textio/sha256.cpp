// SHA-256 (FIPS 180-4), for telling a screen an earlier release shipped
// from one a sysop made. Pure code: no system calls, no state but what the
// caller holds.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "sha256.h"

namespace textio {
namespace {

constexpr std::uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t initial_state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

std::uint32_t rotate_right(std::uint32_t value, int count) { return (value >> count) | (value << (32 - count)); }

// One 64-byte block into the state.
void compress(std::uint32_t* state, const unsigned char* block) {
  std::uint32_t schedule[64];
  for (int i = 0; i < 16; ++i, block += 4) {
    schedule[i] = static_cast<std::uint32_t>(block[0]) << 24 | static_cast<std::uint32_t>(block[1]) << 16 |
                  static_cast<std::uint32_t>(block[2]) << 8 | static_cast<std::uint32_t>(block[3]);
  }
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 =
        rotate_right(schedule[i - 15], 7) ^ rotate_right(schedule[i - 15], 18) ^ (schedule[i - 15] >> 3);
    const std::uint32_t s1 =
        rotate_right(schedule[i - 2], 17) ^ rotate_right(schedule[i - 2], 19) ^ (schedule[i - 2] >> 10);
    schedule[i] = schedule[i - 16] + s0 + schedule[i - 7] + s1;
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t s1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
    const std::uint32_t choice = (e & f) ^ (~e & g);
    const std::uint32_t first = h + s1 + choice + round_constants[i] + schedule[i];
    const std::uint32_t s0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
    const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    h = g;
    g = f;
    f = e;
    e = d + first;
    d = c;
    c = b;
    b = a;
    a = first + s0 + majority;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

void sha256_begin(Sha256* digest) {
  std::memcpy(digest->state, initial_state, sizeof digest->state);
  digest->length = 0;
  digest->used = 0;
}

void sha256_add(Sha256* digest, const unsigned char* bytes, std::size_t count) {
  digest->length += count;
  // Whole blocks straight from the bytes; only a block's start or its end
  // wait in the digest's own buffer.
  if (digest->used > 0) {
    const std::size_t taken = std::min(count, sizeof digest->block - static_cast<std::size_t>(digest->used));
    std::memcpy(digest->block + digest->used, bytes, taken);
    digest->used += static_cast<int>(taken);
    bytes += taken;
    count -= taken;
    if (digest->used < static_cast<int>(sizeof digest->block)) return;
    compress(digest->state, digest->block);
    digest->used = 0;
  }
  for (; count >= sizeof digest->block; bytes += sizeof digest->block, count -= sizeof digest->block)
    compress(digest->state, bytes);
  std::memcpy(digest->block, bytes, count);
  digest->used = static_cast<int>(count);
}

void sha256_end(Sha256* digest, unsigned char* out) {
  // The padding: one bit, zeros, and the length in bits in the last eight
  // bytes of a block, on a block of its own when they do not fit.
  const std::uint64_t bits = digest->length * 8;
  const auto block_size = static_cast<int>(sizeof digest->block);
  digest->block[digest->used++] = 0x80;
  if (digest->used > block_size - 8) {
    std::memset(digest->block + digest->used, 0, static_cast<std::size_t>(block_size - digest->used));
    compress(digest->state, digest->block);
    digest->used = 0;
  }
  std::memset(digest->block + digest->used, 0, static_cast<std::size_t>(block_size - 8 - digest->used));
  for (int i = 0; i < 8; ++i) digest->block[block_size - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  compress(digest->state, digest->block);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<unsigned char>(digest->state[i] >> (24 - 8 * j));
  }
}

}  // namespace textio
