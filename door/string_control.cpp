// Another caller's text as its terminal is sent it (string_control.h): one
// pass over the text, each byte copied as it comes. A sequence is copied
// while it is read and taken back, whole, once it turns out to be one the
// table drops; so out never holds more than the text.
#include "string_control.h"

namespace door {
namespace {

constexpr unsigned char cancel = 0x18;
constexpr unsigned char substitute = 0x1A;

bool is_dropped_control(unsigned char byte) {
  for (const unsigned char control : dropped_controls) {
    if (byte == control) return true;
  }
  return false;
}

bool is_kept_final(unsigned char byte) {
  for (const char* final_byte = kept_sequence_finals; *final_byte != '\0'; ++final_byte) {
    if (byte == static_cast<unsigned char>(*final_byte)) return true;
  }
  return false;
}

// The bytes an escape sequence is made of; any other ends it unfinished.
bool belongs_to_sequence(unsigned char byte) { return byte >= 0x20 && byte <= 0x7E; }
bool is_kept_parameter(unsigned char byte) { return (byte >= '0' && byte <= '9') || byte == ';'; }
// The bytes a terminal acts on (control bytes) or passes over (DEL) inside
// a control sequence, which goes on after them.
bool passes_inside_sequence(unsigned char byte) {
  return (byte < 0x20 && byte != escape && byte != cancel && byte != substitute) || byte == 0x7F;
}

// A control sequence under way: where it begins in out, whether it has had
// a parameter or intermediate, and whether it is so far one the table keeps.
struct ControlSequence {
  int start = 0;
  bool has_parameters = false;
  bool keepable = true;

  // Takes a byte 0x20-0x7E; true once it was the final byte.
  bool take(unsigned char byte) {
    if (is_control_sequence_final(byte)) {
      keepable = keepable && is_kept_final(byte);
      return true;
    }
    has_parameters = true;
    keepable = keepable && is_kept_parameter(byte);
    return false;
  }
};

// Where an ESC sequence under way stands.
enum class Escape { none, after_escape, intermediates, control_sequence, string_control };

class ShownCopy {
 public:
  ShownCopy(char* out, int capacity) : out_(out), room_(capacity - 1) {}

  // Whether out is full: the text is cut before the byte that found it so.
  bool full() const { return full_; }

  // Each byte puts one byte into out at the most, after taking any back.
  void add(unsigned char byte) {
    if (length_ == room_) {
      full_ = true;
      return;
    }
    if (escape_ != Escape::none) {
      add_to_escape_sequence(byte);
    } else if (in_eight_bit_) {
      add_to_eight_bit_sequence(byte);
    } else {
      add_to_text(byte);
    }
  }

  // The end of the text: a sequence it cuts short is dropped; 0x9B with
  // nothing after it but bytes that pass inside a sequence stays. Returns
  // the length of out, which ends in its zero.
  int finish() {
    if (escape_ != Escape::none) drop_escape_sequence();
    while (in_eight_bit_ && eight_bit_.has_parameters) drop_eight_bit_sequence();
    in_eight_bit_ = false;
    out_[length_] = '\0';
    return length_;
  }

 private:
  void put(unsigned char byte) { out_[length_++] = static_cast<char>(byte); }

  void add_to_text(unsigned char byte) {
    if (byte == escape) {
      start_escape_sequence(byte);
    } else if (byte == eight_bit_csi) {
      in_eight_bit_ = true;
      eight_bit_ = ControlSequence{length_};
      put(byte);
    } else if (!is_dropped_control(byte)) {
      put(byte);
    }
  }

  // ---- Sequences of ESC: copied until they end, then kept or taken back.

  void start_escape_sequence(unsigned char byte) {
    escape_ = Escape::after_escape;
    escape_start_ = length_;
    put(byte);
  }
  void drop_escape_sequence() {
    length_ = escape_start_;
    escape_ = Escape::none;
    reopen_eight_bit_sequence();
  }
  // On the terminal, the ESC ended any sequence of 0x9B it stood in, whose
  // bytes stay as characters.
  void keep_escape_sequence() {
    escape_ = Escape::none;
    in_eight_bit_ = false;
  }
  // A byte that belongs to no ESC sequence ends the one under way, which
  // goes; the byte counts on its own.
  void end_unfinished(unsigned char byte) {
    drop_escape_sequence();
    add(byte);
  }

  void add_to_escape_sequence(unsigned char byte) {
    const bool ends_string = byte == bell || byte == eight_bit_st;
    if (escape_ == Escape::string_control) {
      if (byte == escape) {
        end_unfinished(byte);
      } else if (ends_string) {
        drop_escape_sequence();
      }
    } else if (!belongs_to_sequence(byte)) {
      end_unfinished(byte);
    } else if (escape_ == Escape::after_escape) {
      add_after_escape(byte);
    } else if (escape_ == Escape::intermediates) {
      if (!is_intermediate(byte)) drop_escape_sequence();
    } else {
      put(byte);
      if (!seven_bit_.take(byte)) return;
      if (seven_bit_.keepable) {
        keep_escape_sequence();
      } else {
        drop_escape_sequence();
      }
    }
  }

  void add_after_escape(unsigned char byte) {
    if (byte == '[') {
      escape_ = Escape::control_sequence;
      seven_bit_ = ControlSequence{escape_start_};
      put(byte);
    } else if (introduces_string_control(byte)) {
      escape_ = Escape::string_control;
    } else if (is_intermediate(byte)) {
      escape_ = Escape::intermediates;
    } else {
      drop_escape_sequence();  // ESC and one byte: ESC c, ESC Z, ESC =
    }
  }

  // ---- A sequence of 0x9B, read as an 8-bit terminal reads it.

  void drop_eight_bit_sequence() {
    length_ = eight_bit_.start;
    reopen_eight_bit_sequence();
  }

  // What is taken back may have ended a sequence of 0x9B on the terminal
  // (an ESC, another 0x9B): when out now ends in one, 0x9B and nothing but
  // parameters and the bytes that pass inside, it goes on.
  void reopen_eight_bit_sequence() {
    ControlSequence open;
    for (int at = length_ - 1; at >= 0; --at) {
      const auto byte = static_cast<unsigned char>(out_[at]);
      if (byte == eight_bit_csi) {
        open.start = at;
        eight_bit_ = open;
        in_eight_bit_ = true;
        return;
      }
      if (belongs_to_sequence(byte) && !is_control_sequence_final(byte)) {
        (void)open.take(byte);
      } else if (!passes_inside_sequence(byte)) {
        break;
      }
    }
    in_eight_bit_ = false;
  }

  void add_to_eight_bit_sequence(unsigned char byte) {
    if (belongs_to_sequence(byte)) {
      put(byte);
      if (!eight_bit_.take(byte)) return;
      if (eight_bit_.keepable) {
        in_eight_bit_ = false;
      } else {
        drop_eight_bit_sequence();
      }
    } else if (passes_inside_sequence(byte)) {
      if (!is_dropped_control(byte)) put(byte);
    } else if (byte == escape) {
      start_escape_sequence(byte);
    } else {
      // CAN, SUB or a byte from 0x80 up ends it: 0x9B and what came stay.
      in_eight_bit_ = false;
      add_to_text(byte);
    }
  }

  char* out_;
  int room_;
  int length_ = 0;
  bool full_ = false;
  Escape escape_ = Escape::none;
  int escape_start_ = 0;       // where the ESC sequence under way begins in out
  ControlSequence seven_bit_;  // an ESC [ sequence under way
  bool in_eight_bit_ = false;  // a sequence of 0x9B is under way
  ControlSequence eight_bit_;
};

}  // namespace

int copy_as_shown(const char* text, char* out, int capacity) {
  ShownCopy copy(out, capacity);
  for (; *text != '\0' && !copy.full(); ++text) copy.add(static_cast<unsigned char>(*text));
  return copy.finish();
}

}  // namespace door
