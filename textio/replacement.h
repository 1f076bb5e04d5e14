// Replacing a file whole: the message file at every save, and a screen
// that init brings up to date.
//
// A file is replaced so that every reader, at every instant and after any
// crash, finds the whole old or the whole new content. Where it can, the
// replacement writes a complete new copy beside the file and renames it
// over the old one. The copy has no name until just before the rename
// where the file system allows it (so a killed save leaves nothing), and
// it takes the old file's owner, group, mode and extended attributes, its
// access list among them; a file made anew gets 0666 less the umask, plus
// read and write for its owner. Named copies of killed saves (.qovi-new-*)
// are removed by a later replacement once they are an hour old; one that
// renamed looks for them at most once an hour, dating .qovi-swept beside
// the file when it does.
//
// Where no copy can be made (a directory the user may not write), the copy
// cannot carry all of the old file's attributes (another user's file), or
// the rename is refused (a sticky directory), and the old file itself may
// be written, it is rewritten in place instead: the new content and one
// Ctrl-Z in a single write at its start, flushed, cut to the content's
// length, flushed again. This keeps hard links, which the rename breaks;
// the content must fit in one stream buffer.
//
// Either way the new content goes in place under an exclusive lock on the
// old file, which open_shared_data_file respects: the rename takes it just
// before the rename (the copy written and flushed) and lets go right after,
// the rewrite holds it throughout. Holding it, the replacement checks that
// the name still refers to that file; when another node's rename has put
// another file there meanwhile, it begins again on that one. The lock is
// waited for at most a second in all; the rename goes on without it only
// where the file system has no such locks.
//
// Only a regular file that may be written is replaced: one whose mode has
// no write bit at all, or that the system refuses to open for writing, is
// read-only and left alone. Names may be paths: a symbolic link is followed
// to the file (or to a missing target, created anew), as text_files.h says,
// and stays; the new copy lies beside the file the link points at. The life
// of a replacement:
//   begin_replacement    chooses the way and makes the new copy (or opens
//                        the old file for the rewrite);
//   open_replacement     a text stream for write_text to fill;
//   commit_replacement   puts the new content in place;
//   abandon_replacement  drops it, leaving the old file as it was.
//
// Failure: 0, or -1 with why in replacement->failure (the reason reaches
// the sysop's line); the stream, nullptr when none can be had.
#pragma once

#include "process.h"
#include "text_files.h"

namespace textio {

struct Replacement {
  const char* looked_up = nullptr;    // the name begin_replacement was given, alive until the end
  char name[path_capacity];           // the file replaced, in directory
  char temporary[path_capacity];      // the new copy's name in directory, while it has one
  int directory = -1;                 // the file's directory (or AT_FDCWD), for every step by name
  int handle = -1;                    // the new copy; -1 for a rewrite in place
  int old_handle = -1;                // the old file open for writing, when there is one
  bool old_readable = false;          // old_handle may read it too
  unsigned long long old_device = 0;  // the old file, as its name must still find it
  unsigned long long old_inode = 0;
  TextStream* stream = nullptr;  // writing the new content
  Failure failure;               // why begin or commit failed
};

// 0 with the new copy created and empty or the old file ready for its
// rewrite; -1 when neither can be had or the file is read-only (nothing
// created or changed).
int begin_replacement(Replacement* replacement, const char* name);
// The stream that writes the new content, or nullptr when none can be had.
TextStream* open_replacement(Replacement* replacement);
// 0 when the new content has replaced the old; -1 when anything failed,
// the lock not had within a second included, also without a stream: before
// the rename (or the rewrite's single write) the new copy is gone and the
// old file untouched; after it, only a flush failed and the new content may
// not outlast a crash.
int commit_replacement(Replacement* replacement);
// The same with the new content given whole, its bytes as they are (no
// line-feed rule), instead of through the stream: for a new copy only, so
// -1 (the old file as it was) where the begin chose the rewrite in place.
int commit_replacement_bytes(Replacement* replacement, const unsigned char* bytes, int count);
void abandon_replacement(Replacement* replacement);

// Replaces a file whole with count bytes as they are, but only ever
// through a new copy: 0, or -1 with the file as it was.
int replace_file_bytes(const char* name, const unsigned char* bytes, int count);

}  // namespace textio
