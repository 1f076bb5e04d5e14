// The save: the one way the message file is replaced, for the caller's new
// message and for the sysop's clear. Its steps, in this order:
//
//   hold     the termination signals wait and the caller's output is held,
//            from the key that ended the message (its echo is the first
//            output held) until the release;
//   begin    a new copy beside the file, or the old file opened for a
//            rewrite in place; a message file that nobody may write is
//            refused here, judged on the file the begin opened, so that a
//            name swapped after a check cannot pass;
//   write    the new content;
//   commit   the new content in place of the old, whole;
//   log      the save log's line, for a caller's save that succeeded,
//            before the release so a hang-up right after the save does
//            not lose it;
//   release  the held output goes out, then a signal that came meanwhile
//            ends the door.
//
// The message file holds the whole old or the whole new message at every
// instant, a kill included. A save that cannot begin (refused, or no copy
// and no rewrite to be had) ends the process with status 1: the caller sees
// the message where the cursor stands and the host is told why, the sysop
// reads it on a line of its own.
#pragma once

#include "message.h"
#include "save_log.h"

namespace door {

// The caller's message, typed by caller_name; ended_by is the key that
// ended it, echoed once the message is saved. Returns 0 when it is saved,
// -1 (the door's status 255) when the save failed after it began, the old
// message kept. When it failed for a lock held elsewhere past its second,
// the caller is told "Error creating data file!" and the process ends with
// status 255.
int save_typed_message(const char* caller_name, const TypedMessage& typed, unsigned char ended_by, const SaveLog& log);

// clear: the message file emptied. Returns 0, or -1 when the save failed
// after it began (the old message kept).
int save_empty_message();

}  // namespace door
