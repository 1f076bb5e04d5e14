// A line of text built in place for standard output, standard error or the
// save log; what does not fit is cut.
#pragma once

namespace door {

template <int capacity>
class TextLine {
 public:
  TextLine& add(const char* text) {
    while (*text != '\0' && used_ < capacity - 1) text_[used_++] = *text++;
    text_[used_] = '\0';
    return *this;
  }
  TextLine& add(char byte) {
    const char text[] = {byte, '\0'};
    return add(text);
  }
  TextLine& pad_to(int column) {
    while (used_ < column && used_ < capacity - 1) add(' ');
    return *this;
  }
  const char* text() const { return text_; }
  int length() const { return used_; }

 private:
  char text_[capacity] = {};
  int used_ = 0;
};

}  // namespace door
