// The reading layer on its own: bytes per second through read_byte,
// read_text_line and read_text_block (in blocks of 128 KB) against a plain
// read() loop over the same file in blocks of the stream buffer's 512
// bytes, each consumer touching every byte it gets.
//
// The file is screen-like text: lines of 40 to 120 bytes of letters, blanks,
// escape sequences and bytes from 0x80 up, with CR LF line ends, so the
// layer's carriage-return rule works on every block.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "textio/console.h"
#include "textio/text_files.h"

namespace {

constexpr std::size_t file_size = 4 << 20;

class ReadingFile {
 public:
  ReadingFile() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qovi-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    directory_ = pattern;
    path_ = directory_ + "/reading.txt";
    std::mt19937 random(6);
    std::string text;
    text.reserve(file_size);
    static const char pieces[][8] = {"\x1B[0;1;3", "4m", "\xB0\xB1\xB2", "\xDB\xDB", "  ", "qovi ", "said, "};
    while (text.size() < file_size) {
      const std::size_t line_end = text.size() + 40 + random() % 80;
      while (text.size() < line_end) text += pieces[random() % std::size(pieces)];
      text += "\r\n";
    }
    text.resize(file_size);
    std::ofstream(path_, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  ~ReadingFile() { std::filesystem::remove_all(directory_); }
  ReadingFile(const ReadingFile&) = delete;
  ReadingFile& operator=(const ReadingFile&) = delete;

  const char* path() const { return path_.c_str(); }

 private:
  std::string directory_;
  std::string path_;
};

const ReadingFile& reading_file() {
  static const ReadingFile file;
  return file;
}

void plain_read(benchmark::State& state) {
  const char* path = reading_file().path();
  for (auto _ : state) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    unsigned char block[textio::stream_buffer_size];
    std::uint64_t sum = 0;
    ssize_t got = 0;
    while ((got = ::read(fd, block, sizeof block)) > 0)
      for (ssize_t i = 0; i < got; ++i) sum += block[i];
    ::close(fd);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

void read_byte(benchmark::State& state) {
  const char* path = reading_file().path();
  for (auto _ : state) {
    textio::TextStream* stream = textio::open_text_file(path);
    std::uint64_t sum = 0;
    int byte = 0;
    while ((byte = textio::read_byte(stream)) >= 0) sum += static_cast<unsigned>(byte);
    textio::close_file(stream);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

void read_text_line(benchmark::State& state) {
  const char* path = reading_file().path();
  const int limit = static_cast<int>(state.range(0));
  for (auto _ : state) {
    textio::TextStream* stream = textio::open_text_file(path);
    char line[256];
    std::uint64_t sum = 0;
    while (textio::read_text_line(line, limit, stream) != nullptr)
      sum += std::strlen(line) + static_cast<unsigned char>(line[0]);
    textio::close_file(stream);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

void read_text_block(benchmark::State& state) {
  const char* path = reading_file().path();
  static unsigned char block[textio::screen_block_size];
  for (auto _ : state) {
    textio::TextStream* stream = textio::open_text_file(path);
    std::uint64_t sum = 0;
    int count = 0;
    while ((count = textio::read_text_block(stream, block, sizeof block)) > 0)
      for (int i = 0; i < count; ++i) sum += block[i];
    textio::close_file(stream);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

}  // namespace

BENCHMARK(plain_read);
BENCHMARK(read_byte);
// The door's two limits: a caller name (30) and a message line (80).
BENCHMARK(read_text_line)->Arg(30)->Arg(80);
BENCHMARK(read_text_block);

BENCHMARK_MAIN();
