// The message files of every shape that the tests read the stored message
// from (a run's screen, show --json), each with its fields as a run reads
// them.
#pragma once

#include <string>

namespace harness {

// Message files of every shape read by the reading rules: carriage returns
// dropped, a read stops after its line feed or at its field's limit (29 or
// 79 bytes), a Ctrl-Z ends everything, and a text ends at a zero byte.
struct MessageCase {
  const char* name;
  std::string message;
  std::string author, first, second;  // as written to the terminal
};

inline const std::string x29 = std::string(29, 'x');
inline const std::string x79 = std::string(79, 'x');
inline const std::string megabyte = std::string(1 << 20, 'x');

inline const MessageCase stored_messages[] = {
    MessageCase{"empty", "", "", "", ""},
    MessageCase{"line feeds only", "\n\n\n\n", "\n", "\n", "\n"},
    MessageCase{"as saved", "abc\r\nde\r\r\nfgh", "abc\n", "de\n", "fgh"},
    MessageCase{"percent signs are data", "5%s%d%%\r\n%n%c\r\r\n%", "5%s%d%%\n", "%n%c\n", "%"},
    MessageCase{"escape sequences are data", "\x1B[2J\r\n\x1B[0m\a\r\r\n\b", "\x1B[2J\n", "\x1B[0m\a\n", "\b"},
    MessageCase{"lone carriage returns", "\rAu\rthor\r\r\rfir\rst\n\r\rsec\rond\r", "Authorfirst\n", "second", ""},
    MessageCase{"zero bytes and 0xFF", std::string("A\0B\xFF\r\nx\xFFy\r\r\n\xFF\0z", 15), "A", "x\xFFy\n", "\xFF"},
    MessageCase{"Ctrl-Z ends the content", "Auth\x1Aor\r\nfirst\r\r\nsecond", "Auth", "", ""},
    MessageCase{"Ctrl-Z in the second line", "Author\r\nfi\x1Arst\r\r\nsecond", "Author\n", "fi", ""},
    MessageCase{"a fourth line is not read", "a\r\nb\r\r\nc\r\nd\r\n", "a\n", "b\n", "c\n"},
    MessageCase{"a 29-byte author", x29 + "\r\nfirst\r\r\nsecond", x29, "\n", "first\n"},
    MessageCase{"a 28-byte author with its line feed", x29.substr(1) + "\r\nfirst\r\r\nsecond", x29.substr(1) + "\n",
                "first\n", "second"},
    MessageCase{"a 100-character first line", "A\r\n" + x79 + "012345678901234567890\r\r\nthird", "A\n", x79,
                "012345678901234567890\n"},
    MessageCase{"79-byte lines shown whole", "A\r\n" + x79 + "\r\n" + x79, "A\n", x79, "\n"},
    MessageCase{"a line of a megabyte", megabyte + "\r\nsecond", x29, x79, x79}};

}  // namespace harness
