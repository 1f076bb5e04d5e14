/* plain_save: the limit for the door's save, a plain C replacement of a
 * file by a new one.
 *
 *   plain_save SOURCE TARGET
 *
 * Writes SOURCE's bytes to a new file beside TARGET, flushes it to disk
 * (fsync), renames it over TARGET and flushes the directory. Exit status 0,
 * or 1 when any step failed.
 */
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

enum { most_bytes = 64 * 1024 };
static unsigned char bytes[most_bytes];

static int write_all(int file, const unsigned char* from, size_t count) {
  while (count > 0) {
    const ssize_t put = write(file, from, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return 0;
    from += put;
    count -= (size_t)put;
  }
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  const int source = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (source < 0) return 1;
  const ssize_t count = read(source, bytes, sizeof bytes);
  (void)close(source);
  if (count < 0) return 1;
  char temporary[4096];
  const int length = snprintf(temporary, sizeof temporary, "%s.new", argv[2]);
  if (length < 0 || (size_t)length >= sizeof temporary) return 1;
  const int file = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file < 0) return 1;
  const int written = write_all(file, bytes, (size_t)count) && fsync(file) == 0;
  if (close(file) != 0 || !written) return 1;
  if (rename(temporary, argv[2]) != 0) return 1;
  char directory_name[4096];
  if (snprintf(directory_name, sizeof directory_name, "%s", argv[2]) < 0) return 1;
  const int directory = open(dirname(directory_name), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return 1;
  const int flushed = fsync(directory) == 0;
  return close(directory) == 0 && flushed ? 0 : 1;
}
