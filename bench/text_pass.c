/* text_pass: the limit for the door's screen over telnet, a plain C copy of
 * the same transforms with memchr in blocks of 128 KB.
 *
 *   text_pass FILE...
 *
 * Writes each file to standard output as a DOS text file goes to a telnet
 * caller: up to its first Ctrl-Z, without its CRs, each line feed as CR LF
 * and each 0xFF doubled. Each run of bytes that needs no change is found with
 * memchr and copied with memcpy. Exit status 0, or 1 when a file could not
 * be read or the output failed.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

enum { block_size = 128 * 1024 };
static unsigned char in[block_size];
static unsigned char out[2 * block_size];

static int write_all(const unsigned char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t put = write(STDOUT_FILENO, bytes, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return 0;
    bytes += put;
    count -= (size_t)put;
  }
  return 1;
}

static const unsigned char* find(const unsigned char* from, const unsigned char* end, int byte) {
  return memchr(from, byte, (size_t)(end - from));
}

/* The bytes of [bytes, end) into out; returns how many there are. */
static size_t transform(const unsigned char* bytes, const unsigned char* end) {
  unsigned char* at = out;
  const unsigned char* cr = find(bytes, end, '\r');
  const unsigned char* lf = find(bytes, end, '\n');
  const unsigned char* ff = find(bytes, end, 0xFF);
  for (;;) {
    const unsigned char* next = end;
    if (cr != NULL && cr < next) next = cr;
    if (lf != NULL && lf < next) next = lf;
    if (ff != NULL && ff < next) next = ff;
    memcpy(at, bytes, (size_t)(next - bytes));
    at += next - bytes;
    if (next == end) break;
    bytes = next + 1;
    if (next == cr) {
      cr = find(bytes, end, '\r');
    } else if (next == lf) {
      *at++ = '\r';
      *at++ = '\n';
      lf = find(bytes, end, '\n');
    } else {
      *at++ = 0xFF;
      *at++ = 0xFF;
      ff = find(bytes, end, 0xFF);
    }
  }
  return (size_t)(at - out);
}

/* 1 once the file is copied, 0 on a failure. */
static int copy_file(int file) {
  for (;;) {
    const ssize_t got = read(file, in, sizeof in);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return 0;
    if (got == 0) return 1;
    const unsigned char* const stop = memchr(in, 0x1A, (size_t)got);
    const unsigned char* const end = stop != NULL ? stop : in + got;
    if (!write_all(out, transform(in, end))) return 0;
    if (stop != NULL) return 1;
  }
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const int file = open(argv[i], O_RDONLY | O_CLOEXEC);
    if (file < 0 || !copy_file(file)) return 1;
    (void)close(file);
  }
  return 0;
}
