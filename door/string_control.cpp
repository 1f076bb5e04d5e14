// Another caller's text as its terminal is sent it (string_control.h): one
// pass over the text, each byte copied as it comes. A sequence is copied
// while it is read and taken back, whole, once it turns out to be one the
// table drops; so out never holds more than the text.
#include "string_control.h"

namespace door {
namespace {

constexpr unsigned char bell = 0x07;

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
bool is_intermediate(unsigned char byte) { return byte >= 0x20 && byte <= 0x2F; }
bool is_control_sequence_final(unsigned char byte) { return byte >= 0x40 && byte <= 0x7E; }
bool is_kept_parameter(unsigned char byte) { return (byte >= '0' && byte <= '9') || byte == ';'; }

// Where the copy stands: in text, or in a sequence begun at
// sequence_start_ of out.
enum class Place { text, escape, escape_intermediate, control_sequence, string_control };

class ShownCopy {
 public:
  ShownCopy(char* out, int capacity) : out_(out), room_(capacity - 1) {}

  // Whether out is full: the text is cut there.
  bool full() const { return full_; }

  void add(unsigned char byte) {
    switch (place_) {
      case Place::text:
        add_to_text(byte);
        break;
      case Place::escape:
        add_after_escape(byte);
        break;
      case Place::escape_intermediate:
        if (!belongs_to_sequence(byte)) {
          end_unfinished(byte);
        } else if (!is_intermediate(byte)) {
          drop_sequence();
        }
        break;
      case Place::control_sequence:
        add_to_control_sequence(byte);
        break;
      case Place::string_control:
        if (byte == escape) {
          end_unfinished(byte);
        } else if (byte == bell || byte == eight_bit_st) {
          drop_sequence();
        }
        break;
    }
  }

  // The end of the text: a sequence it cuts short is dropped. Returns the
  // length of out, which ends in its zero.
  int finish() {
    if (place_ != Place::text) drop_sequence();
    out_[length_] = '\0';
    return length_;
  }

 private:
  void put(unsigned char byte) {
    if (length_ == room_) {
      full_ = true;
      return;
    }
    out_[length_++] = static_cast<char>(byte);
  }

  void start_sequence(Place place, unsigned char byte) {
    sequence_start_ = length_;
    place_ = place;
    put(byte);
  }
  void drop_sequence() {
    length_ = sequence_start_;
    place_ = Place::text;
  }
  // A byte that belongs to no sequence ends the one under way; after 0x9B
  // what came stays as characters, after ESC it goes. The byte counts on
  // its own.
  void end_unfinished(unsigned char byte) {
    if (place_ == Place::control_sequence && eight_bit_) {
      place_ = Place::text;
    } else {
      drop_sequence();
    }
    add_to_text(byte);
  }

  void add_to_text(unsigned char byte) {
    if (byte == escape) {
      start_sequence(Place::escape, byte);
    } else if (byte == eight_bit_csi) {
      start_control_sequence(true, byte);
    } else if (!is_dropped_control(byte)) {
      put(byte);
    }
  }

  void add_after_escape(unsigned char byte) {
    if (!belongs_to_sequence(byte)) {
      end_unfinished(byte);
    } else if (byte == '[') {
      place_ = Place::control_sequence;
      eight_bit_ = false;
      keepable_ = true;
      put(byte);
    } else if (introduces_string_control(byte)) {
      place_ = Place::string_control;
    } else if (is_intermediate(byte)) {
      place_ = Place::escape_intermediate;
    } else {
      drop_sequence();  // ESC and one byte: ESC c, ESC Z, ESC =
    }
  }

  void start_control_sequence(bool eight_bit, unsigned char byte) {
    start_sequence(Place::control_sequence, byte);
    eight_bit_ = eight_bit;
    keepable_ = true;
  }

  void add_to_control_sequence(unsigned char byte) {
    if (!belongs_to_sequence(byte)) {
      end_unfinished(byte);
      return;
    }
    put(byte);
    if (!is_control_sequence_final(byte)) {
      keepable_ = keepable_ && is_kept_parameter(byte);
    } else if (keepable_ && is_kept_final(byte)) {
      place_ = Place::text;
    } else {
      drop_sequence();
    }
  }

  char* out_;
  int room_;
  int length_ = 0;
  bool full_ = false;
  Place place_ = Place::text;
  int sequence_start_ = 0;
  bool eight_bit_ = false;  // the control sequence began with 0x9B
  bool keepable_ = false;   // so far only digits and ; after its start
};

}  // namespace

int copy_as_shown(const char* text, char* out, int capacity) {
  ShownCopy copy(out, capacity);
  for (; *text != '\0' && !copy.full(); ++text) copy.add(static_cast<unsigned char>(*text));
  return copy.finish();
}

}  // namespace door
