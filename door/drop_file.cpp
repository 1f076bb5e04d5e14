// The drop file: XTRN.DAT, whose first line is the caller name as read, and
// the four formats today's hosts write into each node's directory.
//
//   file name      lines  caller name                                  node
//   XTRN.DAT       1      line 1 as read, blanks kept, may be empty    -
//   DOOR.SYS       10     line 36 when there and not blank, else 10    line 4
//   DOOR32.SYS     7      line 7 when not blank, else 6                line 11
//   DORINFOn.DEF   8      line 7, then a blank and line 8 when not     n
//                         blank
//   CHAIN.TXT      3      line 2 when not blank, else 3                -
//
// A file of any format may begin with a UTF-8 byte-order mark, as a Windows
// editor writes one: the file is read as if it had none, so the first
// line's bytes (XTRN.DAT's 29 of the name) count after it.
//
// In all but XTRN.DAT, lines end in LF or CR LF (the text stream drops the
// CRs) and lose their trailing blanks; the name is then cut as the first line
// of an XTRN.DAT would be. DOOR32.SYS line 1 is the comm type, line 2 the
// handle.
#include "drop_file.h"

#include <cstring>

#include "string_control.h"
#include "textio/process.h"
#include "textio/text.h"
#include "textio/text_files.h"

namespace door {
namespace {

constexpr char xtrn_dat[] = "XTRN.DAT";
constexpr char byte_order_mark[] = "\xEF\xBB\xBF";
constexpr int name_read_limit = sizeof DropFile{}.caller_name;

enum class Format { door_sys, door32_sys, dorinfo_def, chain_txt };

struct FormatRule {
  const char* file_name;  // in any case; nullptr: DORINFOn.DEF, told by its pattern
  Format format;
  int lines_needed;
  int name_line;      // taken when not blank
  int fallback_line;  // else this one; DORINFO: the last name, joined
  int node_line;      // 0: none in the file
};

constexpr FormatRule format_rules[] = {
    {"DOOR.SYS", Format::door_sys, 10, 36, 10, 4},
    {"DOOR32.SYS", Format::door32_sys, 7, 7, 6, 11},
    {nullptr, Format::dorinfo_def, 8, 7, 8, 0},
    {"CHAIN.TXT", Format::chain_txt, 3, 2, 3, 0},
};

// Enough for every field the door takes; a longer line keeps its start.
constexpr int line_capacity = 128;
constexpr int most_lines = 36;
char lines[most_lines][line_capacity];

bool has_prefix_nocase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (textio::upper_case(static_cast<unsigned char>(*text)) != *prefix) return false;
  }
  return true;
}

// DORINFOn.DEF: the n (any text) is the node.
bool is_dorinfo_name(const char* name, char* node) {
  const int length = textio::text_length(name);
  constexpr int prefix = sizeof "DORINFO" - 1;
  constexpr int suffix = sizeof ".DEF" - 1;
  if (length < prefix + suffix || !has_prefix_nocase(name, "DORINFO") ||
      !has_prefix_nocase(name + length - suffix, ".DEF")) {
    return false;
  }
  const int n = length - prefix - suffix;
  if (n <= node_capacity) {
    std::memcpy(node, name + prefix, static_cast<std::size_t>(n));
    node[n] = '\0';
  }
  return true;
}

// The rule for a drop file's name; nullptr for a name of no format here.
const FormatRule* rule_for(const char* name, char* node) {
  for (const FormatRule& rule : format_rules) {
    const bool named = rule.file_name != nullptr ? textio::compare_text_nocase(name, rule.file_name) == 0
                                                 : is_dorinfo_name(name, node);
    if (named) return &rule;
  }
  return nullptr;
}

bool is_blank(unsigned char byte) { return byte == ' ' || byte == '\t'; }

// One line without its line end and trailing blanks; the rest of a line too
// long for the buffer is skipped. False when nothing was left.
bool read_line(textio::TextStream* stream, char* line) {
  int length = 0;
  int byte = textio::read_byte(stream);
  if (byte < 0) return false;
  for (; byte >= 0 && byte != '\n'; byte = textio::read_byte(stream)) {
    if (length < line_capacity - 1) line[length++] = static_cast<char>(byte);
  }
  while (length > 0 && is_blank(static_cast<unsigned char>(line[length - 1]))) --length;
  line[length] = '\0';
  return true;
}

int read_lines(textio::TextStream* stream) {
  int count = 0;
  while (count < most_lines && read_line(stream, lines[count])) ++count;
  return count;
}

const char* line_or_empty(int number, int count) { return number <= count ? lines[number - 1] : ""; }

// The name as one line: cut where the first line of an XTRN.DAT would be.
void take_as_first_line(char* caller_name, const char* first, const char* second) {
  int used = 0;
  auto put = [&](const char* text) {
    for (; *text != '\0' && used < name_read_limit - 1; ++text) caller_name[used++] = *text;
  };
  put(first);
  if (second != nullptr) {
    put(" ");
    put(second);
  }
  if (used < name_read_limit - 1) caller_name[used++] = '\n';
  caller_name[used] = '\0';
}

// An escape that would start a string control loses its ESC; so does every
// escape directly before it, so none is left to start one.
void remove_string_control_escapes(char* text) {
  int kept = 0;
  for (int at = 0; text[at] != '\0'; ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    while (kept > 0 && starts_string_control(static_cast<unsigned char>(text[kept - 1]), byte)) --kept;
    text[kept++] = text[at];
  }
  text[kept] = '\0';
}

bool parse_handle(const char* text, int* handle) {
  const long long most = textio::largest_handle();
  long long value = 0;
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
    value = value * 10 + (*text - '0');
    if (value > most) return false;
  }
  // The number's 32 bits, as process.h holds a handle.
  *handle = static_cast<int>(static_cast<unsigned>(value));
  return true;
}

DropResult take_door32_channel(int count, DropFile* drop) {
  const char* type = line_or_empty(1, count);
  if (type[0] < '0' || type[0] > '2' || type[1] != '\0') {
    drop->problem = "line 1 is no comm type (0 local, 1 serial, 2 telnet)";
    return DropResult::refused;
  }
  drop->comm_type = static_cast<CommType>(type[0] - '0');
  if (drop->comm_type != CommType::standard && !parse_handle(line_or_empty(2, count), &drop->handle)) {
    drop->problem = "line 2 is no handle";
    return DropResult::refused;
  }
  return DropResult::accepted;
}

DropResult read_formatted(textio::TextStream* stream, const FormatRule& rule, DropFile* drop) {
  const int count = read_lines(stream);
  if (count < rule.lines_needed) {
    drop->problem = "too few lines";
    return DropResult::refused;
  }
  const char* preferred = line_or_empty(rule.name_line, count);
  const char* fallback = line_or_empty(rule.fallback_line, count);
  if (rule.format == Format::dorinfo_def) {
    take_as_first_line(drop->caller_name, preferred, fallback[0] != '\0' ? fallback : nullptr);
  } else {
    take_as_first_line(drop->caller_name, preferred[0] != '\0' ? preferred : fallback, nullptr);
  }
  if (drop->caller_name[0] == '\n') {
    drop->problem = "no caller name";
    return DropResult::refused;
  }
  if (rule.node_line != 0) {
    const char* node = line_or_empty(rule.node_line, count);
    const auto length = ::strnlen(node, node_capacity);
    std::memcpy(drop->node, node, length);
    drop->node[length] = '\0';
  }
  if (rule.format == Format::door32_sys) return take_door32_channel(count, drop);
  return DropResult::accepted;
}

}  // namespace

DropResult read_drop_file(const char* path, DropFile* drop) {
  *drop = DropFile{};
  const char* const name = path != nullptr ? textio::last_path_part(path) : xtrn_dat;
  const bool is_xtrn_dat = textio::compare_text_nocase(name, xtrn_dat) == 0;
  const FormatRule* const rule = is_xtrn_dat ? nullptr : rule_for(name, drop->node);
  if (!is_xtrn_dat && rule == nullptr) {
    drop->problem = "not a drop file the door knows (XTRN.DAT, DOOR.SYS, DOOR32.SYS, DORINFOn.DEF, CHAIN.TXT)";
    return DropResult::refused;
  }
  textio::TextStream* stream = textio::open_data_file(path != nullptr ? path : xtrn_dat, &drop->failure);
  if (stream == nullptr) return DropResult::unopenable;
  (void)textio::take_prefix(stream, byte_order_mark);
  DropResult result = DropResult::accepted;
  if (is_xtrn_dat) {
    textio::read_text_line(drop->caller_name, name_read_limit, stream);
  } else {
    result = read_formatted(stream, *rule, drop);
  }
  textio::close_file(stream);
  if (result == DropResult::accepted) remove_string_control_escapes(drop->caller_name);
  return result;
}

}  // namespace door
