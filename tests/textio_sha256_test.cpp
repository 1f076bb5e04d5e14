// The layer's SHA-256 against OpenSSL's, on the lengths where the padding
// changes shape, on long inputs added in pieces of every size, and on the
// screens a build carries; and the list of shipped screens' sums.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "harness/case_name.h"
#include "harness/door_process.h"
#include "harness/paths.h"
#include "textio/sha256.h"

namespace {

using harness::PrintTo;

using Digest = std::vector<unsigned char>;

Digest openssl_digest(const std::string& bytes) {
  Digest digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
  digest.resize(length);
  return digest;
}

// The layer's digest, the bytes added in pieces of piece bytes (0: all at
// once).
Digest layer_digest(const std::string& bytes, std::size_t piece = 0) {
  textio::Sha256 state{};
  textio::sha256_begin(&state);
  const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  if (piece == 0) piece = left;
  while (left > 0) {
    const std::size_t now = std::min(piece, left);
    textio::sha256_add(&state, at, now);
    at += now;
    left -= now;
  }
  Digest digest(textio::sha256_size);
  textio::sha256_end(&state, digest.data());
  return digest;
}

std::string random_bytes(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

struct DigestCase {
  const char* name;
  std::string bytes;
};

class Sha256 : public testing::TestWithParam<DigestCase> {};

TEST_P(Sha256, IsOpenSslsInPiecesOfEverySize) {
  const std::string& bytes = GetParam().bytes;
  // Only the first case is empty: a file that could not be read is no case.
  if (GetParam().name != std::string("empty")) {
    ASSERT_FALSE(bytes.empty());
  }
  const Digest expected = openssl_digest(bytes);
  EXPECT_EQ(layer_digest(bytes), expected);
  for (const std::size_t piece : {1, 3, 55, 63, 64, 65, 4096}) EXPECT_EQ(layer_digest(bytes, piece), expected) << piece;
}

// Around each length where the padding's one bit and the length still fit
// in the last block (55), and where they need a block of their own (56 to
// 63), and whole blocks.
INSTANTIATE_TEST_SUITE_P(
    Lengths, Sha256,
    testing::Values(DigestCase{"empty", ""}, DigestCase{"abc", "abc"}, DigestCase{"55 bytes", random_bytes(55, 1)},
                    DigestCase{"56 bytes", random_bytes(56, 2)}, DigestCase{"63 bytes", random_bytes(63, 3)},
                    DigestCase{"64 bytes", random_bytes(64, 4)}, DigestCase{"65 bytes", random_bytes(65, 5)},
                    DigestCase{"119 bytes", random_bytes(119, 6)}, DigestCase{"120 bytes", random_bytes(120, 7)},
                    DigestCase{"128 bytes", random_bytes(128, 8)}, DigestCase{"a mebibyte", random_bytes(1 << 20, 9)},
                    DigestCase{"the title screen", harness::shipped_screen("QOVITIT.ANS")},
                    DigestCase{"the main screen", harness::shipped_screen("QOVIMAIN.ANS")}),
    harness::NamedCase());

// The list of shipped screens names the screens of this release: when a
// screen changes, its new sum must go in beside the old, or the release
// after it would take that screen for the sysop's own.
TEST(ShippedScreens, ListTheScreensOfThisRelease) {
  const std::string list = harness::read_path(QOVI_SOURCE_DIR "/screens/shipped.sha256");
  for (const char* name : {"QOVITIT.ANS", "QOVIMAIN.ANS"}) {
    const std::string bytes = harness::shipped_screen(name);
    ASSERT_FALSE(bytes.empty()) << name;
    std::string line;
    for (const unsigned char byte : layer_digest(bytes)) {
      constexpr char hex[] = "0123456789abcdef";
      line += hex[byte >> 4];
      line += hex[byte & 0x0F];
    }
    line += std::string("  ") + name + "\n";
    EXPECT_NE(list.find(line), std::string::npos) << line;
  }
}

}  // namespace
