// double_iac: the limit for the door's telnet output, a cat that doubles
// every 0xFF. A plain loop, a byte at a time, over blocks of cat's own size.
//
//   double_iac FILE...
//
// Writes the files to standard output one after another, each 0xFF as two.
// Exit status 0, or 1 when a file could not be read or the output failed.
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>

namespace {

constexpr std::size_t block_size = std::size_t{128} * 1024;
unsigned char in[block_size];
unsigned char out[2 * block_size];

bool write_all(const unsigned char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t put = write(STDOUT_FILENO, bytes, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    count -= static_cast<std::size_t>(put);
  }
  return true;
}

bool copy_doubled(int file) {
  for (;;) {
    const ssize_t got = read(file, in, sizeof in);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    std::size_t used = 0;
    for (ssize_t i = 0; i < got; ++i) {
      out[used++] = in[i];
      if (in[i] == 0xFF) out[used++] = 0xFF;
    }
    if (!write_all(out, used)) return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const int file = open(argv[i], O_RDONLY | O_CLOEXEC);
    if (file < 0 || !copy_doubled(file)) return 1;
    close(file);
  }
  return 0;
}
