// Finding the fixed file names in the current directory: the name in UTF-8
// (code page 437 bytes spelled in UTF-8, or a UTF-8 name itself), then the
// other spelling, then the same without regard to the case of A to Z (the
// first in byte order among one spelling's).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include "harness/case_name.h"
#include "harness/door_process.h"
#include "harness/paths.h"
#include "textio/replacement.h"
#include "textio/text.h"
#include "textio/text_files.h"

namespace {

using harness::DoorDirectory;
using harness::message_file_name;
using harness::message_file_utf8_name;
using harness::PrintTo;
using harness::visible;

// Runs a test inside the door directory and goes back afterwards.
class InDirectory {
 public:
  explicit InDirectory(const DoorDirectory& directory) {
    // If getcwd fails, for instance because the path is longer than PATH_MAX, the empty string
    // records that there is no place to go back to, and the destructor then leaves the directory
    // alone.
    if (::getcwd(before_, sizeof before_) == nullptr) before_[0] = '\0';
    EXPECT_EQ(::chdir(directory.path().c_str()), 0);
  }
  // Tests declare this object after the DoorDirectory it enters. Locals are destroyed in reverse
  // order, so the process has left the directory before the DoorDirectory's own destructor runs.
  ~InDirectory() {
    if (before_[0] != '\0') {
      EXPECT_EQ(::chdir(before_), 0);
    }
  }
  // A copy would change the directory back a second time, at a moment its owner does not expect.
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  char before_[PATH_MAX];
};

// QOVI.░░░ and its relatives, as bytes.
const std::string shade_utf8 = "\xE2\x96\x91";
// One shade is the single byte 0xB0 in code page 437 but three bytes in UTF-8, so this name has 8
// bytes and lower_utf8 has 14, though both spell the same text.
const std::string lower_raw = "qovi.\xB0\xB0\xB0";
const std::string lower_utf8 = "qovi." + shade_utf8 + shade_utf8 + shade_utf8;
// The first letter decides the byte order against the other variants: Q is 0x51 and q is 0x71, so
// this name sorts before mixed_raw, lower_raw and lower_utf8.
const std::string mixed_utf8 = "Qovi." + shade_utf8 + shade_utf8 + shade_utf8;
const std::string mixed_raw = "qOVI.\xB0\xB0\xB0";

struct LookupCase {
  const char* name;
  std::vector<std::string> entries;  // each file holds its own name
  std::string looked_up;
  std::string found;  // empty: none
};

const LookupCase lookup_cases[] = {
    {"raw code page 437 bytes", {message_file_name}, message_file_name, message_file_name},
    {"the UTF-8 spelling", {message_file_utf8_name}, message_file_name, message_file_utf8_name},
    {"raw bytes in lower case", {lower_raw}, message_file_name, lower_raw},
    {"UTF-8 in lower case", {lower_utf8}, message_file_name, lower_utf8},
    {"a plain name in lower case", {"xtrn.dat"}, "XTRN.DAT", "xtrn.dat"},
    {"a plain name in mixed case", {"Xtrn.Dat"}, "XTRN.DAT", "Xtrn.Dat"},
    {"the exact name wins over case variants", {"xtrn.dat", "XTRN.DAT", "Xtrn.dat"}, "XTRN.DAT", "XTRN.DAT"},
    {"the UTF-8 spelling wins over the raw bytes",
     {message_file_utf8_name, message_file_name, lower_raw},
     message_file_name,
     message_file_utf8_name},
    {"UTF-8 wins over the raw bytes in lower case", {lower_raw, lower_utf8}, message_file_name, lower_utf8},
    {"the exact raw name wins over UTF-8 in lower case",
     {message_file_name, lower_utf8},
     message_file_name,
     message_file_name},
    {"a UTF-8 name wins over its bytes as code page 437",
     {"\xC3\x87.DAT", "\xE2\x94\x9C\xC3\xA7.DAT"},
     "\xC3\x87.DAT",
     "\xC3\x87.DAT"},
    {"exact UTF-8 wins over case variants",
     {lower_raw, message_file_utf8_name, lower_utf8},
     message_file_name,
     message_file_utf8_name},
    {"first in byte order among case variants",
     {"xtrn.dat", "xTRN.DAT", "XtRN.DAT", "xtrn.DAT"},
     "XTRN.DAT",
     "XtRN.DAT"},
    {"first in byte order across both spellings",
     {lower_raw, mixed_raw, mixed_utf8, lower_utf8},
     message_file_name,
     mixed_utf8},
    {"a two-byte UTF-8 character (0x80 is U+00C7)", {"\xC3\x87.DAT"}, "\x80.DAT", "\xC3\x87.DAT"},
    {"exact UTF-8 wins over a raw case variant", {message_file_name, lower_utf8}, lower_raw, lower_utf8},
    {"a two-byte UTF-8 character from U+0100 up (0xE0 is U+03B1)", {"\xCE\xB1.DAT"}, "\xE0.DAT", "\xCE\xB1.DAT"},
    {"no case beyond A to Z", {"\xC3\xA7.DAT", "\x87.DAT", "\xA0.DAT"}, "\x80.DAT", ""},
    {"another shade is another name",
     {"QOVI.\xE2\x96\x92\xE2\x96\x92\xE2\x96\x92", "QOVI.\xB0\xB0\xB1"},
     message_file_name,
     ""},
    {"no partial matches", {"XTRN.DA", "XTRN.DATA", "XTRN"}, "XTRN.DAT", ""},
};

class Lookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, FindsTheRightEntry) {
  const LookupCase& sample = GetParam();
  DoorDirectory directory;
  // With its own name as content, the line read back below tells which entry was really opened,
  // not merely that one was.
  for (const std::string& entry : sample.entries) directory.write(entry, entry);
  const InDirectory inside(directory);

  char found[256];
  const bool present = textio::find_file_name(sample.looked_up.c_str(), found, sizeof found);
  EXPECT_EQ(present, !sample.found.empty());
  // The buffer must be filled even when nothing matches: it then holds the name as it was asked
  // for.
  EXPECT_EQ(visible(found), visible(present ? sample.found : sample.looked_up));

  // Opening for reading uses the same lookup.
  textio::TextStream* stream = textio::open_text_file(sample.looked_up.c_str());
  // With no match there is no stream to read or close, so the test ends here.
  if (sample.found.empty()) {
    EXPECT_EQ(stream, nullptr);
    return;
  }
  ASSERT_NE(stream, nullptr);
  char line[64];
  ASSERT_NE(textio::read_text_line(line, sizeof line, stream), nullptr);
  EXPECT_EQ(visible(line), visible(sample.found));
  EXPECT_EQ(textio::close_file(stream), 0);
}

INSTANTIATE_TEST_SUITE_P(Names, Lookup, ::testing::ValuesIn(lookup_cases), harness::NamedCase());

// A replacement finds the file as reading does and keeps its spelling; a
// missing file is created under the exact bytes.
void replace_with(const char* name, const char* text) {
  textio::Failure why;
  textio::Replacement* const replacement = textio::begin_replacement(name, &why);
  ASSERT_NE(replacement, nullptr) << textio::failure_reason(why);
  textio::TextStream* stream = textio::open_replacement(replacement);
  ASSERT_NE(stream, nullptr);
  EXPECT_GE(textio::write_text(stream, text), 0);
  EXPECT_EQ(textio::commit_replacement(replacement, &why), 0);
}

TEST(LookupForWriting, ReplacesTheFileFoundOrCreatesTheExactName) {
  DoorDirectory directory;
  directory.write(lower_utf8, "old\r\n");
  const InDirectory inside(directory);

  replace_with(message_file_name.c_str(), "new\n");
  // The text was written with a bare line feed, and the file holds CR LF: 4 characters become 5
  // bytes.
  EXPECT_EQ(directory.read(lower_utf8), "new\r\n");
  // A single remaining entry shows that the old file was replaced under its own spelling and that
  // no second one appeared under the exact bytes.
  EXPECT_EQ(harness::without_sweep_marker(directory.names()), std::vector<std::string>{lower_utf8});

  // While any variant remains, a replacement would take over its spelling, so it has to go before
  // creation can be tested.
  directory.remove(lower_utf8);
  replace_with(message_file_name.c_str(), "");
  EXPECT_EQ(harness::without_sweep_marker(directory.names()), std::vector<std::string>{message_file_name});
  directory.remove(message_file_name);
  // With no file to match, the lower-case name is created as given and not raised to capitals.
  replace_with("xtrn.dat", "");
  EXPECT_EQ(harness::without_sweep_marker(directory.names()), std::vector<std::string>{"xtrn.dat"});
}

// A read-only case variant is read-only under every spelling.
TEST(LookupForWriting, ReadOnlyVariantIsReadOnly) {
  DoorDirectory directory;
  directory.write("xtrn.dat", "keep", 0444);
  const InDirectory inside(directory);
  for (const char* name : {"XTRN.DAT", "Xtrn.Dat"}) {
    textio::Failure why;
    EXPECT_EQ(textio::begin_replacement(name, &why), nullptr) << name;
  }
  EXPECT_EQ(directory.read("xtrn.dat"), "keep");
  EXPECT_EQ(directory.names(), std::vector<std::string>{"xtrn.dat"});
}

// A directory is not a file: under any spelling it reads as missing.
TEST(LookupForReading, DirectoryFailsLikeAMissingFile) {
  for (const std::string& entry : {message_file_name, lower_utf8, std::string("xtrn.dat")}) {
    SCOPED_TRACE(visible(entry));
    // A new directory for each round keeps the directory under test the only candidate.
    DoorDirectory directory;
    ASSERT_EQ(::mkdir(directory.path_of(entry).c_str(), 0755), 0);
    const InDirectory inside(directory);
    EXPECT_EQ(textio::open_text_file(entry == "xtrn.dat" ? "XTRN.DAT" : message_file_name.c_str()), nullptr);
  }
}

// A path whose folder has a byte from 0x80 up, raw or in UTF-8 (a drop
// file's, say), is opened by its own bytes when no other spelling of it is
// there.
TEST(LookupForReading, APathThroughAFolderOfEitherSpelling) {
  for (const std::string folder : {"nod\x82", "nod\xC3\xA9"}) {
    SCOPED_TRACE(visible(folder));
    DoorDirectory directory;
    ASSERT_EQ(::mkdir(directory.path_of(folder).c_str(), 0755), 0);
    directory.write(folder + "/XTRN.DAT", "Joe\r\n");
    const InDirectory inside(directory);
    textio::TextStream* stream = textio::open_text_file((folder + "/XTRN.DAT").c_str());
    ASSERT_NE(stream, nullptr);
    char line[64];
    ASSERT_NE(textio::read_text_line(line, sizeof line, stream), nullptr);
    EXPECT_EQ(visible(line), visible("Joe\n"));
    EXPECT_EQ(textio::close_file(stream), 0);
  }
}

// The folding the lookup and the door's answers rely on: a to z only, as
// the C library folds in the C locale (this program never sets another).
TEST(TextHelpers, FoldOnlyTheLettersAToZ) {
  const std::string lower = "abcdefghijklmnopqrstuvwxyz";
  const std::string upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (std::size_t letter = 0; letter < lower.size(); ++letter) {
    EXPECT_EQ(textio::upper_case(lower[letter]), upper[letter]) << lower[letter];
    EXPECT_EQ(textio::upper_case(upper[letter]), upper[letter]) << upper[letter];
  }
  // These are the values std::toupper is defined for: EOF, which is -1 in the usual C libraries,
  // and 0 to 255. Bytes from 0x80 up must come back unchanged.
  for (int byte = -1; byte <= 255; ++byte) {
    ASSERT_EQ(textio::upper_case(byte), std::toupper(byte)) << "byte " << byte;
  }
  EXPECT_EQ(textio::compare_text_nocase("Sysop Joe", "SYSOP jOE"), 0);
  EXPECT_EQ(textio::compare_text_nocase("", ""), 0);
  // A text that is the beginning of the other is not equal to it, whichever comes first.
  EXPECT_NE(textio::compare_text_nocase("ab", "abc"), 0);
  EXPECT_NE(textio::compare_text_nocase("abc", "ab"), 0);
  EXPECT_NE(textio::compare_text_nocase("\x87", "\x80"), 0) << "no case beyond A to Z";
  // [ is 0x5B and { is 0x7B, 0x20 apart like a capital and its small letter, so folding must check
  // the range before it changes the bit.
  EXPECT_NE(textio::compare_text_nocase("[", "{"), 0);
  EXPECT_EQ(textio::text_length(""), 0);
  // The length counts bytes: five for the plain part and three shades of one byte each.
  EXPECT_EQ(textio::text_length("QOVI.\xB0\xB0\xB0"), 8);
}

}  // namespace
