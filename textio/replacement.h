// Replacing a file whole: the message file at every save, and a screen
// that init brings up to date. Every reader, at every instant and after any
// crash, finds the whole old or the whole new content.
//
// The two ways:
//   - the rename, where it can: a complete new copy is written beside the
//     file and renamed over the old one. The copy has no name until just
//     before the rename where the file system allows it, so a killed save
//     leaves nothing. It takes the old file's owner, group, mode and
//     extended attributes, its access list among them; a file made anew
//     gets 0666 less the umask, plus read and write for its owner;
//   - the rewrite in place, where no copy can be made (a directory the user
//     may not write), the copy cannot carry all of the old file's
//     attributes (another user's file), or the rename is refused (a sticky
//     directory), and the old file itself may be written: the new content
//     and one Ctrl-Z in a single write at its start, flushed, cut to the
//     content's length, flushed again. This keeps hard links, which the
//     rename breaks; the content must fit in one stream buffer.
//
// The lock:
//   - either way the new content goes in place under an exclusive lock on
//     the old file, which open_shared_data_file respects;
//   - the rename takes it just before the rename (the copy written and
//     flushed) and lets go right after; the rewrite holds it throughout;
//   - holding it, the replacement checks that the name still refers to
//     that file; when another node's rename has put another file there
//     meanwhile, it begins again on that one;
//   - the lock is waited for at most a second in all; the rename goes on
//     without it only where the file system has no such locks.
//
// The copies of killed saves: named copies (.qovi-new-*) are removed by a
// later replacement once they are an hour old (the name alone, and only a
// regular file's). One that renamed looks for them at most once an hour,
// dating .qovi-swept beside the file when it does, or, where that name
// holds a directory or another user's file, a marker named for the door's
// user.
//
// What is replaced: only a regular file that may be written. One whose
// mode has no write bit at all, or that the system refuses to open for
// writing, is read-only and left alone. Names may be paths: a symbolic link
// is followed to the file (or to a missing target, created anew), as
// text_files.h says, and stays; the new copy lies beside the file the link
// points at.
//
// Calling sequence:
//   - begin_replacement chooses the way and makes the new copy (or opens
//     the old file for the rewrite);
//   - open_replacement gives a text stream for write_text to fill;
//   - commit_replacement puts the new content in place, or
//     abandon_replacement drops it, leaving the old file as it was.
//
// Error handling:
//   - the replacement or the stream, nullptr when none can be had;
//   - a commit 0, or -1;
//   - where the reason reaches the sysop's line, it is told in *failure.
#pragma once

#include "process.h"
#include "text_files.h"

namespace textio {

// A replacement under way: the layer's own, one at a time, from its begin
// to its commit or abandon; callers hold a pointer.
struct Replacement;

// The replacement, with the new copy created and empty or the old file
// ready for its rewrite; nullptr when neither can be had, the file is
// read-only or another replacement is under way (nothing created or
// changed), why in *failure.
Replacement* begin_replacement(const char* name, Failure* failure);
// The stream that writes the new content, or nullptr when none can be had.
TextStream* open_replacement(Replacement* replacement);
// Ends the replacement:
//   - 0 when the new content has replaced the old;
//   - -1 when anything failed, why in *failure, the lock not had within a
//     second included, also without a stream: before the rename (or the
//     rewrite's single write) the new copy is gone and the old file
//     untouched; after it, only a flush failed and the new content may not
//     outlast a crash.
// *notice, when asked for: after a commit that succeeded, words for the
// host's log about the file's folder, or nullptr; today only that the door
// can keep no sweep marker there, so that every save lists the folder.
int commit_replacement(Replacement* replacement, Failure* failure, const char** notice = nullptr);
// The same with the new content given whole, its bytes as they are (no
// line-feed rule), instead of through the stream: for a new copy only, so
// -1 (the old file as it was) where the begin chose the rewrite in place.
int commit_replacement_bytes(Replacement* replacement, const unsigned char* bytes, int count, Failure* failure);
// Ends the replacement, leaving the old file as it was.
void abandon_replacement(Replacement* replacement);

// Replaces a file whole with count bytes as they are, but only ever
// through a new copy: 0, or -1 with the file as it was.
int replace_file_bytes(const char* name, const unsigned char* bytes, int count);

}  // namespace textio
