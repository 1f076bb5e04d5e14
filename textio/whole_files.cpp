// Files taken whole, over the platform's handles: a file's digest, read in
// blocks.
#include <cstddef>

#include "internal.h"
#include "sha256.h"

namespace textio {

bool detail::handle_sha256(int handle, unsigned char* digest) {
  Sha256 state{};
  sha256_begin(&state);
  static unsigned char block[screen_block_size];
  int got = 0;
  while ((got = read_robustly(handle, block, screen_block_size, no_deadline)) > 0)
    sha256_add(&state, block, static_cast<std::size_t>(got));
  if (got < 0) return false;
  sha256_end(&state, digest);
  return true;
}

}  // namespace textio
