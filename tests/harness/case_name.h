// Names for the cases of a parameterised test: each case's own name, as
// gtest and CTest show it, in place of an index or the printed value.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "harness/door_process.h"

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

// The channels that the tests of what a caller sees and leaves run on: the
// pty, and the socket that a DOOR32.SYS host hands over, which the Windows
// door under Wine takes as well (the wine-door presets run the cases whose
// names end in OnSocket against it).
struct CallerChannel {
  const char* name;
  ChannelKind kind;
};
inline const CallerChannel caller_channels[] = {{"OnPty", ChannelKind::pty}, {"OnSocket", ChannelKind::socket}};

// The name generator of a table whose cases carry their own name, crossed
// with caller_channels (testing::Combine): the case's name, then the
// channel's.
struct NamedCaseOnChannel {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<std::tuple<CallerChannel, Case>>& info) const {
    return case_name(std::get<1>(info.param).name) + std::get<0>(info.param).name;
  }
};

// A case that carries its own name.
template <typename Case>
concept CaseWithName = std::is_convertible_v<decltype(std::declval<const Case&>().name), std::string_view>;

// A case as gtest prints it (after "GetParam() =" in a failure, say): its
// name, in place of its bytes. gtest finds it by the case's namespace: a
// test file's own cases take it with `using harness::PrintTo;` beside them.
// A case that prints better otherwise has a PrintTo of its own, which comes
// first.
template <CaseWithName Case>
void PrintTo(const Case& entry, std::ostream* out) {
  *out << entry.name;  // as the table writes it, before case_name runs its words together
}

}  // namespace harness
