// Times as the door writes them: YYYY-MM-DDTHH:MM:SSZ, from the parts of a
// UTC time the platform tells.
#include "internal.h"
#include "process.h"

namespace textio {
namespace {

// Four digits of the year, two of every other part, each followed by its
// separator. False when the text does not fit or the year has more than
// four digits.
bool write_utc(const detail::UtcTime& time, char* out, int capacity) {
  if (capacity < utc_time_size || time.year < 0 || time.year > 9999) return false;
  const int fields[] = {time.year, time.month, time.day, time.hour, time.minute, time.second};
  const char separators[] = {'-', '-', 'T', ':', ':', 'Z'};
  int used = 0;
  for (int i = 0; i < 6; ++i) {
    const int digits = i == 0 ? 4 : 2;
    for (int d = digits - 1, value = fields[i]; d >= 0; --d, value /= 10)
      out[used + d] = static_cast<char>('0' + value % 10);
    used += digits;
    out[used++] = separators[i];
  }
  out[used] = '\0';
  return true;
}

}  // namespace

bool utc_timestamp(char* out, int capacity) {
  detail::UtcTime now;
  return detail::utc_now(&now) && write_utc(now, out, capacity);
}

bool modification_time_utc(const TextStream* stream, char* out, int capacity) {
  detail::UtcTime modified;
  return detail::modified_utc(detail::stream_handle(stream), &modified) && write_utc(modified, out, capacity);
}

}  // namespace textio
