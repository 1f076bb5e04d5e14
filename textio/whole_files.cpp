// Files taken whole, over the platform's handles: a file's digest, read in
// blocks, and its bytes replaced through a new copy.
#include <cstddef>

#include "internal.h"
#include "replacement.h"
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

int replace_file_bytes(const char* name, const unsigned char* bytes, int count) {
  Failure ignored;
  Replacement* const replacement = begin_replacement(name, &ignored);
  if (replacement == nullptr) return -1;
  return commit_replacement_bytes(replacement, bytes, count, &ignored);
}

}  // namespace textio
