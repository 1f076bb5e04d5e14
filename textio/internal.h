// Inside the layer: the whole contract between its shared parts (the files
// of this folder: the console, the streams, the name rules, the opening of
// files, the replacement of a file and the sweep of its leftovers, the hold
// of the signals, the writing of a time) and a platform's files (posix/ has
// the POSIX ones, windows/ the Windows ones). Every function a platform
// provides is declared below, under "The platform provides", and nowhere
// else. Another platform is another folder. Each platform folder:
//   - defines every one of them;
//   - adds its files to the build (its sources.cmake);
//   - keeps what its steps of a replacement share in its platform_state.h.
//
// Nothing here names a type of the platform: handles are ints, the time is
// milliseconds, a file's date 100 ns ticks.
//
// Failure:
//   - a stream is nullptr when none can be had;
//   - a handle, a count, a number of bytes or a position in a file is -1
//     (read_robustly also gives read_timed_out);
//   - a write within a limit answers how it ended (HandOver), a step of a
//     replacement under its lock (ReplaceStep), a whole-file lock
//     (FileLock) and a file made anew (NewFile) likewise;
//   - every other operation answers whether it did what it was asked, and
//     a question is answered, by a bool (or, for what a name holds, by a
//     kind);
//   - the steps that only tidy (a marker's date, an old copy's removal) do
//     what they can and answer nothing.
// Only a replacement and the opening of a file for reading keep a reason:
// the replacement's steps note theirs in it, the open in its Failure.
// Elsewhere a platform file that must report one leaves it where its own
// callers look (errno on POSIX, GetLastError on Windows; system_failure
// reads it).
#pragma once

#include <csignal>
#include <cstddef>

#include "console.h"
#include "platform_state.h"
#include "private/text.h"
#include "process.h"
#include "text_files.h"

namespace textio {

// The one replacement under way (replacement.h), defined below.
struct Replacement;

}  // namespace textio

namespace textio::detail {

// ==== The shared parts provide =======================================================

// ---- Streams (stream.cpp) -----------------------------------------------------------

// A text stream on a handle the layer already holds, or nullptr when no
// stream is free (the handle is then left open).
TextStream* stream_on_handle(int handle, bool writing);

// A reading stream takes no more than limit bytes of its file in all.
void limit_reading(TextStream* stream, int limit);

// Reads a reading stream's next block into its buffer ahead of read_byte,
// when none is there: false when that read failed (the system's own error
// then tells why), and the stream has failed.
bool read_ahead(TextStream* stream);

// The handle a stream reads or writes.
int stream_handle(const TextStream* stream);

// The bytes waiting in a writing stream's buffer as they go to the file,
// each line feed as CR LF, into out (2 * stream_buffer_size bytes): their
// number, or -1 when the stream has failed.
int pending_output(const TextStream* stream, unsigned char* out);

// Closes a stream without writing out what is pending.
void discard_stream(TextStream* stream);
// Gives a stream back to the pool without writing out what is pending or
// closing its handle, which its caller keeps.
void release_stream(TextStream* stream);

// Writes out and closes every open stream.
void close_all_files();

// ---- Files taken whole (whole_files.cpp) --------------------------------------------

// The SHA-256 of the bytes read from handle to its end (sha256_size bytes
// into digest); false when a read failed.
bool handle_sha256(int handle, unsigned char* digest);

// ---- The layer's own words ----------------------------------------------------------

// What a save that succeeded tells the host's log.
inline constexpr char unmarked_sweep_words[] =
    "no .qovi-swept of the door's own can be kept beside it, so every save lists its folder";

// Why a file could not be used.
inline constexpr char not_regular_words[] = "not a regular file";
inline constexpr char refused_link_words[] = "behind another user's symbolic link in a shared directory";

// ---- Names (names.cpp) --------------------------------------------------------------

// The exact spellings of a fixed name, in the order in which every door
// takes them (see find_file_name): the name in UTF-8 (the name itself when
// it is UTF-8, else its bytes from 0x80 up as code page 437 characters),
// the other of the two, then the system's spelling of bytes it cannot read
// (unreadable_spelling). A name without a byte from 0x80 up is its one
// spelling.
struct NameSpellings {
  const char* in_order[3];
  int count;
  char utf8[path_capacity];
  char unreadable[path_capacity];
};
void spell_fixed_name(const char* name, NameSpellings* spellings);

// ---- Copies of killed saves (sweep.cpp) ---------------------------------------------

// A new copy's name begins so, then tells the process and the try; each try
// takes the next name, up to this many, so that copies left behind by
// killed saves of the same process id never stand in the way.
inline constexpr char copy_prefix[] = ".qovi-new-";
inline constexpr int copy_name_tries = 1000;

// After a rename (or a rewrite that could have been one), removes the
// copies killed saves left in the replaced file's folder when a sweep is
// due, and dates the marker; notice says when there is no marker of the
// door's to date. The platform's finishing step calls it, and on Windows
// also a rewrite in place chosen over a copy that could stand in.
void sweep_copies_when_due(Replacement* replacement);

// ---- The save and the way out (process.cpp) -----------------------------------------

// Whether a save is under way (begin_save, process.h).
bool save_under_way();

// The hold of the signals (SignalHold, process.h): takes it, true when this
// call took it and false when the signals were held already; and releases
// it, whoever took it.
bool hold_signals();
void release_signals();

// Whether the signals are held (hold_signals). Safe to call from a signal
// handler.
bool signals_held();

// ---- The console (console.cpp) ------------------------------------------------------

// Writes out the terminal output, unless it is held.
void write_out_output();

// Whether a write to the caller has failed for good.
bool caller_output_has_failed();

// With the output written out: on a caller's channel that is a terminal and
// took all of it, waits the 250 ms of exit_after_notice (process.h).
void let_notice_be_read();

// For a signal that ends the door: writes out the output still in the
// buffer when it goes into a regular file; output for a pty, a pipe or a
// socket is dropped, never waited for. Safe to call from a signal handler.
void write_out_for_signal();

// While output is held it waits in the buffer, in the room kept for a hold
// beyond the usual 16 KB (128 KB on a socket); only a buffer that fills
// even that room is written out, each write waiting at most half a second.
// hold_output holds it and nothing else (a save under way is begin_save's).
// The release writes out what waited, in two steps:
//   - while the signals are still held, for at most half a second in all (a
//     stalled caller never keeps a signal waiting longer);
//   - then whatever is left, once they are released.
void hold_output();
void write_out_held_output();
void release_output();

// ---- The replacement's driver (replace.cpp) -----------------------------------------

// Notes in replacement->failure why the replacement fails: the words, or
// without them system_failure(). False, for the caller to return.
bool note_failure(Replacement* replacement, const char* words = nullptr);

// ==== The platform provides ==========================================================
//
// Each in posix/ and in windows/, in the file of the same name in each
// unless the heading says otherwise.

// ---- Handles (handles.cpp) ----------------------------------------------------------

// What a handle is: a file (or a block device), which keeps whatever it is
// handed; a socket, which is never left to block; or anything else (a
// terminal, a pipe), where a write may wait.
enum class OutputKind { file, socket, other };
OutputKind output_kind(int handle);

// Whether standard error is the same file as output, or the same terminal.
bool standard_error_is(int output);

// How long a write may wait for the handle to take its bytes. Without a
// deadline it waits as long as it takes. With one it stops when the
// deadline passes; each write that takes bytes moves the deadline to
// renewal from the moment they may have gone, never later (an idle limit:
// the caller makes no progress for that long), or leaves it (0).
struct WriteLimit {
  long long deadline = 0;  // on the monotonic_ms() clock; 0: none
  long long renewal = 0;
};

enum class HandOver { all_out, time_up, failed };

// The one robust write: writes bytes[*sent] up to bytes[count] to handle,
// moving *sent on as the handle takes them (a signal handler may look at it
// at any instant), through interruptions, partial writes and a full handle,
// as long as the limit allows. By the handle's kind:
//   - a file takes what it is handed, without a limit;
//   - a socket is never left to block;
//   - a terminal or a pipe is, in a write the door's timer interrupts, or
//     without a timer only for a write it surely takes.
// The handle's own flags, which the host may share, stay as they are.
HandOver write_robustly(int handle, OutputKind kind, const unsigned char* bytes, volatile sig_atomic_t* sent, int count,
                        WriteLimit limit);

// All of count bytes to a handle, as long as it takes: true when every byte
// was taken.
inline bool write_all(int handle, const void* bytes, int count) {
  volatile sig_atomic_t sent = 0;
  return write_robustly(handle, OutputKind::file, static_cast<const unsigned char*>(bytes), &sent, count, {}) ==
         HandOver::all_out;
}

// The write for a signal handler: writes bytes[*sent] up to bytes[count] to
// a file, moving *sent on, retrying only after an interruption, never
// waiting for a handle that is full.
void write_in_handler(int handle, const unsigned char* bytes, volatile sig_atomic_t* sent, int count);

// The one robust read: up to capacity bytes of handle into into, through
// interruptions and a handle not ready. With a deadline (monotonic_ms) the
// read waits for input only until then; without one (no_deadline) a
// blocking handle is read at once, and one not ready is waited for as long
// as it takes. The bytes read, 0 at the end, -1 on failure, or
// read_timed_out.
inline constexpr long long no_deadline = 0;
inline constexpr int read_timed_out = -2;
int read_robustly(int handle, unsigned char* into, int capacity, long long deadline_ms);

// Closes a handle; false when the close reported a failure (the handle is
// gone all the same).
bool close_handle(int handle);

// Flushes a file's data to its disk; false when that failed.
bool sync_handle(int handle);

// Where the next read or write of a file begins, in bytes from its start;
// -1 when that cannot be told.
long long file_position(int handle);

// ---- The process's surroundings (process.cpp) ---------------------------------------

// The sysop's standard output or error (write_standard_output and
// write_standard_error, process.h): length bytes of UTF-8 text, shown as
// characters on a Windows console. True when all of them were taken.
enum class StandardStream { output, error };
bool write_to_standard(StandardStream which, const char* text, int length);

// What an inherited handle is (handle_kind, process.h).
HandleKind inherited_handle_kind(int handle);

// The largest number the system gives a handle (largest_handle, process.h).
long long largest_system_handle();

// Makes a directory, named by a path that is not empty, the current one
// (change_directory, process.h).
bool enter_directory(const char* path);

// Whether the character at at, within path, ends one of its parts: a
// separator, or on Windows the colon after a drive letter (last_path_part,
// process.h).
bool ends_path_part(const char* path, const char* at);

// A path made absolute by the system's rules into out, capacity bytes
// (absolute_path, process.h).
bool full_path(const char* path, char* out, int capacity);

// ---- Directories (posix/files.cpp, windows/names.cpp) -------------------------------

// Calls visit for every entry of the current directory with the name of the
// entry and context, "." and ".." included; directory is the handle the
// entries were read from. Nothing is allocated.
using EntryVisitor = void (*)(int directory, const char* name, void* context);
void visit_current_directory(EntryVisitor visit, void* context);

// Whether there is an entry of the name (a link to nothing included),
// spelled exactly so.
bool entry_exists(const char* name);

// The name as the system lists an entry whose bytes from 0x80 up were made
// in no character set it reads (a name another system's raw bytes gave),
// into spelled (capacity bytes): the name a lookup also tries. False where
// the system lists every name by its bytes, when the name has no such byte,
// or when it does not fit.
bool unreadable_spelling(const char* name, char* spelled, int capacity);

// ---- The files the door reads (files.cpp) -------------------------------------------

// What a file opened for reading is: a regular file (on Windows, a disk
// file), a directory, or anything else (a FIFO, a device).
enum class FileKind { regular, directory, other };

// Opens an existing file by its fixed name for reading, as the door opens
// every file it reads (looked up as find_file_name describes; on POSIX by
// the link rule, never hanging on a FIFO, whose reads then wait as usual).
// open_files.cpp decides which kinds are read. The answer:
//   - the handle, with its kind in *kind;
//   - a directory is never left open: -1 with *kind directory and failure
//     untouched;
//   - any other failure: -1 with *kind other and why in *failure (when not
//     nullptr).
// With keep_access_time, reads through the handle leave the file's access
// time as it was, where the system lets the door's user (on POSIX, the
// file's owner); elsewhere it is opened as without.
int open_for_reading(const char* name, FileKind* kind, Failure* failure, bool keep_access_time = false);

// A lock on the whole file, shared or exclusive, tried every 5 ms until the
// deadline (monotonic_ms): a save holds one for a moment. The answer:
//   - held;
//   - busy: another holds it still at the deadline;
//   - unsupported: the file system has no such locks (nor, then, rewrites
//     in place, which need them);
//   - failed: any other error.
// Unless held, system_failure() tells why.
enum class FileLock { held, busy, unsupported, failed };
FileLock lock_whole_file(int handle, bool exclusive, long long deadline_ms);

// Whether a call on a file just opened by name failed, with error (a
// Failure's), because another machine sharing the file system replaced the
// file meanwhile: its server no longer knows the file (ESTALE), or the
// descriptor's file is gone (ENOENT). Never so where the system keeps no
// stale names (Windows).
bool replaced_elsewhere(int error);

// Has the system look the name up afresh in the current directory, instead
// of trusting the file it remembers for the name.
void look_up_name_afresh(const char* name);

// ---- Files taken whole (whole_files.cpp) --------------------------------------------

// Opens the file at path for appending, created when missing and readable
// too where the door's user may (append_to_file, process.h): the handle of
// a regular file (on Windows, a disk file), or -1 for anything else or a
// file that cannot be written. Every write through it goes to the end in
// one step, whatever other processes append at once: on Windows under an
// exclusive lock the open waits a second for, as Wine finds the end and
// writes there in two steps, so that a log another holds longer gives -1.
// The file's size, as it stands once the append may begin, into *size (-1
// when the system cannot tell).
int open_for_appending(const char* path, long long* size);

// Closes what open_for_appending opened, its lock let go first; false when
// the close reported a failure.
bool close_appended(int handle);

// The byte at offset into *byte, the file's position unmoved; false when
// there is none to be read.
bool read_byte_at(int handle, long long offset, unsigned char* byte);

// Makes a new file of count bytes under exactly the name, as
// create_file_once (process.h) describes its mode and owner. The answer:
//   - made;
//   - exists, when something has the name already;
//   - failed, with nothing left under the name.
enum class NewFile { made, exists, failed };
NewFile make_new_file(const char* name, const unsigned char* bytes, int count, unsigned mode, unsigned always);

// Whether the entry of the name leads elsewhere (is_symbolic_link,
// process.h).
bool leads_elsewhere(const char* name);

// ---- The time (process.cpp; posix/files.cpp, windows/handles.cpp) -------------------

// The time on a clock that only goes forward, in milliseconds.
long long monotonic_ms();

// How long a save waits, in all, for the lock on the old file and for
// other nodes' saves (a reader or another save holds it for a moment); a
// file replaced on another machine is looked for again, and on Windows the
// log's lock waited for, as long.
inline constexpr long long save_wait_ms = 1000;

// The deadline save_wait_ms after the first time it is asked for, so that
// whatever never has to wait reads no clock.
struct FirstWaitDeadline {
  long long at = 0;
  long long get() {
    if (at == 0) at = monotonic_ms() + save_wait_ms;
    return at;
  }
  bool passed() { return monotonic_ms() >= get(); }
};

// A moment in UTC by its parts, as a calendar counts them (January is month
// 1); utc_time.cpp writes it as utc_timestamp does.
struct UtcTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The current time in UTC; false when there is none to be had.
bool utc_now(UtcTime* now);

// When the file open on handle was last modified, in UTC; false when the
// system cannot tell.
bool modified_utc(int handle, UtcTime* modified);

// ---- The terminal (terminal.cpp) ----------------------------------------------------

// Reads the settings of the caller's input and, when it is a terminal, keeps
// them and puts it into raw mode. True when raw mode is on; false for
// anything but a terminal, and for a terminal that refused the change.
// utf8: the caller's terminal speaks UTF-8 (channel.utf8), for a terminal
// whose settings name the character set (a Windows console's code pages).
bool take_raw_mode(int input, bool utf8);

// Whether the caller's input is a console whose code page the door sets
// itself (a Windows console), so that it needs to ask the terminal nothing.
bool console_sets_code_page(int input);

// Puts the terminal settings of the caller's input back as they were at
// start. Safe to call from a signal handler, and more than once.
void restore_terminal();

// When handle is a terminal, waits ms or until it hangs up, whichever comes
// first, reading nothing; anything else returns at once.
void wait_on_terminal(int handle, int ms);

// ---- Signals (signals.cpp) ----------------------------------------------------------

// Installs the handlers that put the terminal back on every way out.
void install_signal_handlers();

// From the run's final notice on, its status is decided: a hang-up, one
// held during a save included, no longer ends the door with another.
void ignore_hang_ups();

// The platform's half of the hold (hold_signals; the shared half is in
// process.cpp):
//   - block_held_signals makes every signal that ends the door
//     asynchronously wait, once the hold is taken;
//   - let_held_signals_through, once it is released and the held output
//     written, lets them go on, so that one that came meanwhile ends the
//     door there.
void block_held_signals();
void let_held_signals_through();

// ---- Replacing a file (replace.cpp) -------------------------------------------------

}  // namespace textio::detail

namespace textio {

// The one replacement under way (replacement.h): what the driver
// (replace.cpp) and the platform's steps below share of it.
struct Replacement {
  const char* looked_up = nullptr;    // the name begin_replacement was given, alive until the end
  char name[path_capacity];           // the file replaced, as the platform's steps name it
  char temporary[path_capacity];      // the new copy's name, while it has one
  int handle = -1;                    // the new copy; -1 for a rewrite in place
  int old_handle = -1;                // the old file open for writing, when there is one
  bool old_readable = false;          // old_handle may read it too
  TextStream* stream = nullptr;       // writing the new content
  bool rewrite_preferred = false;     // the old file is rewritten in place even where a copy could stand in
  Failure failure;                    // why begin or commit failed
  const char* notice = nullptr;       // for the host's log after a commit that succeeded
  detail::ReplacementState platform;  // the platform's own (platform_state.h), which only its steps read
};

}  // namespace textio

namespace textio::detail {

// The driver (replace.cpp) takes a replacement through these steps, which
// the platform provides:
//
//   prepare_replacement  finds the old file by its name (old_handle, or -1
//                        when there is none) and chooses the way: an empty
//                        new copy beside it that can stand in for it
//                        (handle), or -1 there for a rewrite in place;
//                        rewrite_preferred where the platform would rather
//                        rewrite in place all the same, the copy kept for a
//                        commit of bytes, which takes only a copy.
//   The new content then goes into the copy through a stream on handle, or
//   waits whole in that stream's buffer for the rewrite.
//   hold_old_file        takes the exclusive lock on the old file, waiting
//                        until the deadline, and checks that the name still
//                        finds that file (or, with none, still finds none);
//                        in_place: a rewrite follows, which needs the lock,
//                        where a rename goes on without it on a file system
//                        that has no such locks.
//   Under that lock, one of:
//   rewrite_in_place     writes the content over the old file (the content
//                        and one Ctrl-Z, flushed, cut, flushed);
//   rename_copy          renames the copy, written and flushed, over the
//                        name (letting go of the old file first where the
//                        system's rename needs it);
//   and after a rename, with the old file and the copy closed,
//   finish_rename        makes the rename last and tidies the folder (the
//                        tidying's word for the host's log in notice).
//   drop_copy            closes the copy, leaving nothing of it;
//   drop_replacement     drops the copy and lets go of the old file and
//                        whatever else prepare_replacement holds.
//
// A step answers:
//   - done;
//   - begin_again when the name now finds another file than the one
//     prepared for (another node's rename put it there): the driver then
//     drops the replacement and prepares it again on that file, within the
//     second its first wait for the lock began;
//   - refused, from rename_copy only, when the system refuses the rename in
//     this place (a sticky directory, a folder that lets no file be renamed
//     in it): the driver then rewrites the old file in place, when it still
//     holds it.
//
// Failure:
//   - a step that fails answers false (or failed) with why in
//     replacement->failure, and leaves what it holds for the driver to drop
//     (drop_replacement);
//   - a drop cannot fail.
// Nothing here waits longer than the deadline it is given, or the second
// the system's own rename may be kept out by a reader.
enum class ReplaceStep { done, failed, begin_again, refused };

bool prepare_replacement(Replacement* replacement, const char* name);
ReplaceStep hold_old_file(Replacement* replacement, long long deadline_ms, bool in_place);
// content holds length bytes and room for one more.
bool rewrite_in_place(Replacement* replacement, unsigned char* content, int length);
ReplaceStep rename_copy(Replacement* replacement);
bool finish_rename(Replacement* replacement);
void drop_copy(Replacement* replacement);
void drop_replacement(Replacement* replacement);

// Why the platform's last call failed, for replacement->failure: the
// system's own error (errno on POSIX), as the sysop's line names it.
Failure system_failure();

// ---- The sweep's steps (replace.cpp) ------------------------------------------------

// The platform provides the sweep's steps. Its times are file times: 100 ns
// ticks from an epoch of the platform's own, as its files are dated.
inline constexpr long long file_ticks_per_second = 10'000'000;
//
//   file_clock_now      the current time;
//   begin_sweep         finds the replaced file's folder, where every
//                       step below works (false: no sweep);
//   second_marker_name  first, a dot and the door's user (the user id on
//                       POSIX, the SID on Windows), into name;
//   look_at_marker      what the marker's name holds, judged without
//                       following a link; its date (0 but for the door's
//                       own file) into *dated;
//   put_new_marker      an empty marker of the door's over what the name
//                       holds, made under a copy's name and renamed;
//   date_marker         the marker dated when, made when missing, and left
//                       as it is when it is no longer the door's own file;
//   visit_copies        calls visit with the name and date of every regular
//                       file whose name begins with copy_prefix (on
//                       Windows, as the system compares names);
//   remove_copy         removes one such file, and only a regular file that
//                       is the folder's own entry (on Windows by its handle,
//                       when the system's name for it is the one listed).
enum class MarkerHeld { missing, own_file, kept, gives_way, unknown };
using CopyVisitor = void (*)(const char* name, long long modified, void* context);

long long file_clock_now();
bool begin_sweep(Replacement* replacement);
bool second_marker_name(const char* first, char* name, int capacity);
MarkerHeld look_at_marker(Replacement* replacement, const char* name, long long* dated);
bool put_new_marker(Replacement* replacement, const char* name);
void date_marker(Replacement* replacement, const char* name, long long when);
void visit_copies(Replacement* replacement, CopyVisitor visit, void* context);
void remove_copy(Replacement* replacement, const char* name);

}  // namespace textio::detail
