// The reading rules under arbitrary input: any bytes, in any block sizes,
// through read_byte, read_text_block and read_text_line in any order,
// against a plain model of the rules: every CR dropped, nothing from the
// first Ctrl-Z on, every other byte in order; a line ends at its line feed
// or after limit - 1 bytes; a block holds at most its capacity; at the end
// -1 and none, again and again.
//
// The input: byte 0 says how many block sizes follow (1 to 8), two bytes
// each (1 to 512); then two bytes for the line limit (-2 to 597, and the
// block capacity is 3 more: 1 to 600) and four bytes choosing the call of
// each step; the rest is the file. The blocks go through a SOCK_SEQPACKET
// socket, so each read the layer makes returns exactly one of them; a
// block is cut to the capacity, since a read shorter than a record would
// drop the record's rest, which no file does.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "textio/internal.h"
#include "textio/text_files.h"

namespace {

constexpr unsigned char carriage_return = 0x0D;
constexpr unsigned char line_feed = 0x0A;
constexpr unsigned char ctrl_z = 0x1A;
constexpr unsigned char untouched = 0xA5;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  unsigned byte() { return at_ < size_ ? data_[at_++] : 0U; }
  unsigned pair() { return byte() << 8 | byte(); }
  const std::uint8_t* rest() const { return data_ + at_; }
  std::size_t rest_size() const { return size_ - at_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void require(bool holds, const char* rule) {
  if (holds) return;
  (void)std::fprintf(stderr, "reading rule broken: %s\n", rule);  // the abort tells it anyway
  std::abort();
}

// What the rules deliver from the file.
std::string model(const std::uint8_t* file, std::size_t size) {
  std::string delivered;
  for (std::size_t i = 0; i < size && file[i] != ctrl_z; ++i)
    if (file[i] != carriage_return) delivered += static_cast<char>(file[i]);
  return delivered;
}

// Sends the file as records of the given sizes, in turn, then closes. Stops
// when the reading side has gone.
void send_blocks(int socket, const std::uint8_t* file, std::size_t size, std::vector<int> sizes) {
  std::size_t sent = 0;
  for (std::size_t turn = 0; sent < size; ++turn) {
    const std::size_t part = std::min(size - sent, static_cast<std::size_t>(sizes[turn % sizes.size()]));
    if (::send(socket, file + sent, part, MSG_NOSIGNAL) != static_cast<ssize_t>(part)) break;
    sent += part;
  }
  ::close(socket);
}

void check_delivered(const unsigned char* bytes, std::size_t count, const std::string& expected, std::size_t at) {
  require(at + count <= expected.size(), "more bytes than the file holds");
  for (std::size_t i = 0; i < count; ++i) {
    require(bytes[i] != carriage_return, "a CR was delivered");
    require(bytes[i] != ctrl_z, "a Ctrl-Z was delivered");
    require(bytes[i] == static_cast<unsigned char>(expected[at + i]), "a byte out of order, changed or lost");
  }
}

// One read_text_line call. Returns false at the end.
bool read_line(textio::TextStream* stream, int limit, const std::string& expected, std::size_t& at) {
  static unsigned char buffer[1024];
  std::memset(buffer, untouched, sizeof buffer);
  char* const line = textio::read_text_line(reinterpret_cast<char*>(buffer), limit, stream);
  if (limit <= 1) {
    require(line == reinterpret_cast<char*>(buffer) && buffer[0] == 0, "a limit of 1 or less stores an empty text");
    require(buffer[1] == untouched, "a limit of 1 or less stored more than a zero byte");
    return true;
  }
  if (at == expected.size()) {
    require(line == nullptr, "a line after the end");
    for (const unsigned char byte : buffer) require(byte == untouched, "the buffer was touched at the end");
    return false;
  }
  require(line == reinterpret_cast<char*>(buffer), "no line although bytes are left");
  std::size_t length = std::min(expected.size() - at, static_cast<std::size_t>(limit - 1));
  if (const void* feed = std::memchr(expected.data() + at, line_feed, length))
    length = static_cast<std::size_t>(static_cast<const char*>(feed) - (expected.data() + at)) + 1;
  check_delivered(buffer, length, expected, at);
  require(length <= static_cast<std::size_t>(limit - 1), "a line longer than limit - 1");
  require(std::memchr(buffer, line_feed, length - 1) == nullptr, "a line goes on past its line feed");
  require(buffer[length] == 0, "the line does not end with a zero byte");
  for (std::size_t i = length + 1; i < sizeof buffer; ++i) require(buffer[i] == untouched, "stored past the line");
  at += length;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  std::vector<int> sizes(1 + input.byte() % 8);
  for (int& block : sizes) block = 1 + static_cast<int>(input.pair() % textio::stream_buffer_size);
  const int limit = static_cast<int>(input.pair() % 600) - 2;
  const int capacity = limit + 3;
  for (int& block : sizes) block = std::min(block, capacity);
  const unsigned long choices = static_cast<unsigned long>(input.pair()) << 16 | input.pair();
  const std::uint8_t* file = input.rest();
  const std::size_t file_size = input.rest_size();
  const std::string expected = model(file, file_size);

  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) std::abort();
  std::thread sender(send_blocks, sockets[1], file, file_size, sizes);

  textio::TextStream* stream = textio::detail::stream_on_handle(sockets[0], false);
  require(stream != nullptr, "no stream to read with");
  static unsigned char block[601];
  std::size_t at = 0;
  for (unsigned step = 0;; ++step) {
    const unsigned call = (choices >> (2 * (step % 16))) & 3U;
    if (call == 2 && limit > 1) {
      if (!read_line(stream, limit, expected, at)) break;
      continue;
    }
    if (call == 2) read_line(stream, limit, expected, at);
    if (call == 3) {
      block[capacity] = untouched;
      const int count = textio::read_text_block(stream, block, capacity);
      if (count == -1) break;
      require(count > 0 && count <= capacity, "a block of a wrong size");
      require(block[capacity] == untouched, "stored past the block");
      check_delivered(block, static_cast<std::size_t>(count), expected, at);
      at += static_cast<std::size_t>(count);
      continue;
    }
    const int byte = textio::read_byte(stream);
    if (byte == -1) break;
    require(byte >= 0 && byte <= 255, "a byte result out of range");
    const auto value = static_cast<unsigned char>(byte);
    check_delivered(&value, 1, expected, at);
    ++at;
  }
  require(at == expected.size(), "the end came before the last byte");
  require(textio::at_end_of_file(stream) && !textio::stream_failed(stream), "the end of file is not reported as such");
  for (int again = 0; again < 2; ++again) {
    require(textio::read_byte(stream) == -1, "a byte after the end");
    require(textio::read_text_block(stream, block, capacity) == -1, "a block after the end");
    if (limit > 1) read_line(stream, limit, expected, at);
  }

  require(textio::close_file(stream) == 0, "the stream did not close");
  sender.join();
  return 0;
}
