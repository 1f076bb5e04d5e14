// The drop-file reader under arbitrary files, against a model of its rules:
// which names are drop files, how many lines each needs, which line gives
// the name, how the name is cut and cleaned, the node, and DOOR32.SYS's comm
// type and handle.
//
// The input: byte 0 picks the file name; the rest is the file.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "door/drop_file.h"
#include "textio/text_files.h"

namespace {

constexpr const char* file_names[] = {
    "XTRN.DAT",     "xtrn.dat",     "DOOR.SYS",    "door.sys",  "DOOR32.SYS", "Door32.Sys",    "DORINFO1.DEF",
    "dorinfo2.def", "DORINFOA.DEF", "DORINFO.DEF", "CHAIN.TXT", "chain.txt",  "DORINFO1.DEFX", "USERINFO.DAT",
};
constexpr int name_count = sizeof file_names / sizeof file_names[0];

void require(bool holds, const char* rule) {
  if (holds) return;
  (void)std::fprintf(stderr, "drop-file rule broken: %s\n", rule);  // the abort tells it anyway
  std::abort();
}

std::string upper(std::string text) {
  for (char& byte : text)
    if (byte >= 'a' && byte <= 'z') byte = static_cast<char>(byte - 'a' + 'A');
  return text;
}

// The file as a text stream delivers it: no CR, nothing from a Ctrl-Z on.
std::string as_read(const std::uint8_t* file, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size && file[i] != 0x1A; ++i)
    if (file[i] != '\r') text += static_cast<char>(file[i]);
  return text;
}

// Whether the reader takes a UTF-8 byte-order mark off the file: the first
// block it reads (512 bytes at a time, CRs dropped, up to a Ctrl-Z) that
// holds any byte begins with the whole mark.
bool begins_with_mark(const std::uint8_t* file, std::size_t size) {
  for (std::size_t start = 0; start < size; start += textio::stream_buffer_size) {
    const std::size_t block = std::min<std::size_t>(textio::stream_buffer_size, size - start);
    const std::string bytes = as_read(file + start, block);
    if (!bytes.empty()) return bytes.starts_with("\xEF\xBB\xBF");
    if (std::memchr(file + start, 0x1A, block) != nullptr) return false;
  }
  return false;
}

// Lines as the reader keeps them: at most 127 bytes, trailing blanks off,
// ending at a zero byte as texts do; at most 36 of them.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size() && lines.size() < 36) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, std::min<std::size_t>(end - at, 127));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    lines.push_back(line.substr(0, line.find('\0')));
    at = end + 1;
  }
  return lines;
}

std::string clean(const std::string& name) {
  std::string kept;
  for (const char byte : name) {
    if (std::strchr("]P_^X", byte) != nullptr && byte != '\0')
      while (!kept.empty() && kept.back() == '\x1B') kept.pop_back();
    kept += byte;
  }
  return kept;
}

struct Expected {
  door::DropResult result = door::DropResult::accepted;
  std::string caller;
  std::string node;
  int comm_type = 0;
  int handle = 0;
};

Expected refused() { return {door::DropResult::refused, "", "", 0, 0}; }

Expected model(const std::string& file_name, const std::string& text) {
  const std::string name = upper(file_name);
  Expected expected;
  if (name == "XTRN.DAT") {
    const std::size_t feed = text.find('\n');
    const std::string first =
        text.substr(0, std::min(feed == std::string::npos ? text.size() : feed + 1, std::size_t{29}));
    expected.caller = clean(first.substr(0, first.find('\0')));
    return expected;
  }
  const auto lines = lines_of(text);
  const auto line = [&lines](std::size_t number) { return number <= lines.size() ? lines[number - 1] : ""; };
  const auto either = [&line](std::size_t preferred, std::size_t fallback) {
    return line(preferred).empty() ? line(fallback) : line(preferred);
  };
  std::string caller;
  std::size_t needed = 0;
  if (name == "DOOR.SYS") {
    needed = 10;
    caller = either(36, 10);
    expected.node = line(4);
  } else if (name == "DOOR32.SYS") {
    needed = 7;
    caller = either(7, 6);
    expected.node = line(11);
  } else if (name == "CHAIN.TXT") {
    needed = 3;
    caller = either(2, 3);
  } else if (name.rfind("DORINFO", 0) == 0 && name.size() >= 11 && name.substr(name.size() - 4) == ".DEF") {
    needed = 8;
    caller = line(7) + (line(8).empty() ? "" : " " + line(8));
    expected.node = file_name.substr(7, file_name.size() - 11);
  } else {
    return refused();
  }
  if (lines.size() < needed || caller.empty()) return refused();
  if (caller.size() < 29) caller += '\n';
  expected.caller = clean(caller.substr(0, 29));
  if (name == "DOOR32.SYS") {
    const std::string type = line(1);
    if (type.size() != 1 || type[0] < '0' || type[0] > '2') return refused();
    expected.comm_type = type[0] - '0';
    if (expected.comm_type != 0) {
      const std::string handle = line(2);
      if (handle.empty() || handle.find_first_not_of("0123456789") != std::string::npos) return refused();
      for (const char digit : handle) {
        expected.handle = expected.handle * 10 + (digit - '0');
        if (expected.handle > (1 << 20)) return refused();
      }
    }
  }
  return expected;
}

// The run's own directory for the drop files, in TMPDIR (else /tmp), made
// at the first input and removed when the run ends: each file in it goes
// with its input.
class RunDirectory {
 public:
  RunDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qovi-drop-fuzz-XXXXXX";
    require(::mkdtemp(pattern.data()) != nullptr, "no temporary directory");
    path_ = pattern;
  }
  ~RunDirectory() { ::rmdir(path_.c_str()); }
  RunDirectory(const RunDirectory&) = delete;
  RunDirectory& operator=(const RunDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& directory() {
  static const RunDirectory run;
  return run.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string file_name = file_names[data[0] % name_count];
  const std::string path = directory() + "/" + file_name;
  FILE* out = std::fopen(path.c_str(), "wb");
  require(out != nullptr, "cannot write the file");
  require(std::fwrite(data + 1, 1, size - 1, out) == size - 1 && std::fclose(out) == 0, "cannot write the file");

  door::DropFile drop{};
  const door::DropResult result = door::read_drop_file(path.c_str(), &drop);
  ::unlink(path.c_str());
  std::string text = as_read(data + 1, size - 1);
  if (begins_with_mark(data + 1, size - 1)) text.erase(0, 3);
  const Expected expected = model(file_name, text);
  require(result == expected.result, "read or refused otherwise than the model");
  if (result != door::DropResult::accepted) {
    require(drop.problem != nullptr && drop.problem[0] != '\0', "refused without saying why");
    return 0;
  }
  require(expected.caller == drop.caller_name, "the caller name differs from the model's");
  require(std::strlen(drop.caller_name) <= 29, "a caller name longer than 29 bytes");
  require(expected.node == drop.node, "the node differs from the model's");
  require(expected.comm_type == static_cast<int>(drop.comm_type), "the comm type differs from the model's");
  if (expected.comm_type != 0) require(expected.handle == drop.handle, "the handle differs from the model's");
  return 0;
}
