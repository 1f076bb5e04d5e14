// Names for the cases of a parameterised test: each case's own name, as
// gtest and CTest show it, in place of an index or the printed value.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace harness {

// A case's description as a test name: its words run together, each one
// begun in upper case, every byte but ASCII letters and digits left out
// ("keys after n are not read" is KeysAfterNAreNotRead; a name that is one
// word already stays as it is). An apostrophe stays within its word.
inline std::string case_name(std::string_view words) {
  std::string name;
  bool word_start = true;
  for (const char byte : words) {
    if (byte == '\'') continue;  // within a word: a caller's name is CallersName
    const bool lower = byte >= 'a' && byte <= 'z';
    if (!lower && !(byte >= 'A' && byte <= 'Z') && !(byte >= '0' && byte <= '9')) {
      word_start = true;
      continue;
    }
    name += word_start && lower ? static_cast<char>(byte - 'a' + 'A') : byte;
    word_start = false;
  }
  return name;
}

// The name generator of a table whose cases carry their own name.
struct NamedCase {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return case_name(info.param.name);
  }
};

}  // namespace harness
