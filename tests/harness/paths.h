// Looking at files by path, for the tests that check what a run left: the
// bytes, the mode, the names in a directory, where a link points.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace harness {

// The whole file, or nothing when it cannot be read.
inline std::string read_path(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The permission bits (with set-id and sticky) of the file itself, not of
// one a link points at; -1 when there is no file.
inline int mode_of(const std::string& path) {
  struct stat status = {};
  if (::lstat(path.c_str(), &status) != 0) return -1;
  return static_cast<int>(status.st_mode & 07777);
}

// The modes of the files that the door's init and the install make under a
// umask: the message file 0666 less the umask, always with read and write
// for its owner (so that a run can read and save it); a screen 0644 less
// the umask.
struct UmaskCase {
  const char* name;
  mode_t umask;
  int message_mode;
  int screen_mode;
};
inline const UmaskCase umask_cases[] = {
    {"Umask022", 022, 0644, 0644},   {"Umask002", 002, 0664, 0644},   {"Umask077", 077, 0600, 0600},
    {"Umask0777", 0777, 0600, 0000}, {"Umask0266", 0266, 0600, 0400}, {"Umask0277", 0277, 0600, 0400},
};

// A screen as this tree ships it (screens/NAME): the default the door's
// init writes and the install puts in place.
inline std::string shipped_screen(const std::string& name) { return read_path(QOVI_SOURCE_DIR "/screens/" + name); }

// A command line that a document of the source tree gives, indented as code:
// the first such line after the text marker; empty when there is none.
inline std::string documented_command(const std::string& document, const std::string& marker) {
  const std::string text = read_path(QOVI_SOURCE_DIR "/" + document);
  const auto at = text.find(marker);
  const auto begin = at == std::string::npos ? at : text.find("\n    ", at);
  if (begin == std::string::npos) return {};
  return text.substr(begin + 5, text.find('\n', begin + 1) - begin - 5);
}

inline std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// The file a save by the rename leaves beside the message file, dated at
// each sweep for copies of killed saves.
inline const std::string sweep_marker = ".qovi-swept";

// The names but the sweep marker: what a save leaves where the test is not
// about the sweep.
inline std::vector<std::string> without_sweep_marker(std::vector<std::string> names) {
  std::erase(names, sweep_marker);
  return names;
}

// The names in a directory, sorted.
inline std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
  return sorted(names);
}

// What a symbolic link points at, as written in it; empty when it is none.
inline std::string link_text(const std::string& path) {
  char target[4096];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
  return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

// The contents of the ordinary files in a directory, by name.
inline std::map<std::string, std::string> contents_of(const std::string& directory) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.is_regular_file()) contents[entry.path().filename()] = read_path(entry.path());
  }
  return contents;
}

}  // namespace harness
