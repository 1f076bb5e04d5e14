// The sweep of copies left by killed saves, over the platform's steps
// (internal.h). A named copy an hour old belongs to a save that was killed:
// a save takes well under a second. Its process id says nothing, for a copy
// made by another host of a shared file system carries that host's ids.
//
// Each sweep dates a marker file of the door's, and the next is due only
// once it is more than an hour old (or missing, or dated ahead of the
// clock): a save lists the folder at most once an hour, so its cost never
// grows with the folder. A sweep that had to keep a younger copy dates the
// marker back to that copy's time, so the next sweep comes as soon as the
// copy is an hour old. Where the marker's name holds a directory or another
// user's file, the door's user keeps a marker of its own under a second
// name (second_marker_name); where it can use neither, every save sweeps,
// and the host's log is told so.
#include "internal.h"

namespace textio {
namespace {

constexpr long long leftover_age = 3600 * detail::file_ticks_per_second;
constexpr char sweep_marker[] = ".qovi-swept";

struct Sweep {
  Replacement* replacement;
  long long now;
  long long youngest_kept;  // now when no copy was kept
};

// A copy of a killed save, by its age: a live save writes its copy moments
// before naming it.
void sweep_copy(const char* name, long long modified, void* context) {
  auto* sweep = static_cast<Sweep*>(context);
  if (sweep->now - modified > leftover_age) {
    detail::remove_copy(sweep->replacement, name);
  } else if (modified < sweep->youngest_kept) {
    sweep->youngest_kept = modified;
  }
}

// Whether the marker of this name can be the door's, its date into *dated
// (0 when there is none yet). Whatever is neither a file nor a directory
// gives way to a new marker; a directory or another user's file is left
// alone.
bool usable_marker(Replacement* replacement, const char* name, long long* dated) {
  switch (detail::look_at_marker(replacement, name, dated)) {
    case detail::MarkerHeld::missing:
    case detail::MarkerHeld::own_file:
      return true;
    case detail::MarkerHeld::gives_way:
      return detail::put_new_marker(replacement, name);
    case detail::MarkerHeld::kept:
    case detail::MarkerHeld::unknown:
      break;
  }
  return false;
}

// The name of the marker the door dates (the first of the two it can use)
// into name, with its date; false when it can use neither.
bool find_marker(Replacement* replacement, char* name, long long* dated) {
  if (detail::copy_text(name, sweep_marker, path_capacity) && usable_marker(replacement, name, dated)) return true;
  return detail::second_marker_name(sweep_marker, name, path_capacity) && usable_marker(replacement, name, dated);
}

}  // namespace

void detail::sweep_copies_when_due(Replacement* replacement) {
  if (!begin_sweep(replacement)) return;
  const long long now = file_clock_now();
  char marker[path_capacity];
  long long dated = 0;
  const bool marked = find_marker(replacement, marker, &dated);
  if (marked && dated != 0 && dated <= now && now - dated <= leftover_age) return;
  Sweep sweep{replacement, now, now};
  visit_copies(replacement, sweep_copy, &sweep);
  if (marked) {
    date_marker(replacement, marker, sweep.youngest_kept);
  } else {
    replacement->notice = unmarked_sweep_words;
  }
}

}  // namespace textio
