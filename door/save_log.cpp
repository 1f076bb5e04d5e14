// The save log's line (save_log.h).
#include "save_log.h"

#include <initializer_list>

#include "textio/process.h"

namespace door {

bool make_save_log_line(SysopLine* line, const SaveLog& log, const char* author, const char* first_line,
                        const char* second_line) {
  char time_stamp[textio::utc_time_size];
  // The time is fetched before anything is added, so a false return leaves *line as it came.
  if (!textio::utc_timestamp(time_stamp, sizeof time_stamp)) return false;
  line->add(time_stamp);
  // Each text follows its own tab, so an empty node still holds its place: time, tab, tab, author.
  for (const char* text : {log.node, author, first_line, second_line}) {
    line->add('\t');
    add_escaped(*line, text);
  }
  line->add('\n');
  return true;
}

}  // namespace door
