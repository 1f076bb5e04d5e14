// The process and its surroundings: the way out, a save under way and the
// hold of the signals during it, standard output and error, handles handed
// over, paths and directories, the time, and the files the sysop's
// commands append to or make once.
//
// Calling sequence of a save:
//   - a SignalHold from the key that ends the message;
//   - begin_save, from which a failed write to the caller no longer ends
//     the door;
//   - the replacement (replacement.h);
//   - the hold's end, or exit_process, which releases every hold.
//
// Error handling:
//   - each operation answers whether it did what it was asked, true or
//     false, and keeps no reason (the sysop's line names what failed);
//   - a question is answered the same way;
//   - exit_process and exit_after_notice do not return;
//   - begin_save and the hold cannot fail;
//   - handle_kind's answer is a kind (closed for a handle that is not
//     open), largest_handle's a number, and last_path_part's a pointer into
//     its argument.
#pragma once

// The door's entry, which the layer's entry point calls with the command
// line in UTF-8, argv-style: main on every system, wmain on Windows, where
// the command line arrives in UTF-16. Returns the exit status, which the
// layer hands to exit_process. Defined by the door.
int door_main(int argc, char** argv);

namespace textio {

// ---- The way out --------------------------------------------------------------------

// Releases what a save holds (a signal that waited then ends the process),
// writes out the terminal output and every stream, closes every handle,
// restores the terminal and ends the process; the host receives the low 8
// bits of status. A caller who could not take the output turns a status of
// 0 into 1.
[[noreturn]] void exit_process(int status);

// Ends the process as exit_process does, after the run's final notice to
// the caller (an abort, the idle limit's notice, an error message). On a
// terminal the door then keeps it open for 250 ms more, unless it hangs up
// sooner: a host on a pty's master that stops reading as soon as the door
// has ended (one that checks for the door's end before each read) reads
// the notice meanwhile. Nothing of the caller's is read in that time, and
// a hang-up, from the notice on or held during a save before it, no longer
// changes the status.
[[noreturn]] void exit_after_notice(int status);

// ---- The save -----------------------------------------------------------------------

// A save is under way from begin_save to the end of the process: a write
// to the caller that fails from then on no longer ends the door, so the
// save runs to its end; what follows for the caller is dropped, and a
// status of 0 at the end becomes 1. Before it, such a write ends the door
// as a hang-up does (console.h).
void begin_save();

// ---- The hold of the signals --------------------------------------------------------

// The hold, from the key that ends the message until its save is done:
//   - every signal that would end the door asynchronously (a hang-up,
//     SIGTERM, SIGINT, a timer's SIGALRM ...) waits while held;
//   - the output for the caller waits in its buffer (a buffer that fills
//     even the room kept for a hold is written out all the same);
//   - on release the held output goes out, and then a signal that came in
//     the meantime takes effect;
//   - the signals wait at most half a second for a caller who takes the
//     output slowly or not at all (the rest is then dropped, as for every
//     signal that ends the door, or written once they are released);
//   - holding again while held changes nothing.
//
// The hold for as long as the guard lives: it releases the hold it took,
// and a guard made while the signals are held changes nothing.
// exit_process, which runs no destructor, releases every hold itself.
class SignalHold {
 public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  bool took_hold_;
};

// ---- Standard output and error ------------------------------------------------------

// Text to standard output or standard error: the command line's answers and
// messages for the sysop, which never go to the caller. True when all of it
// was taken.
bool write_standard_output(const char* text);
bool write_standard_error(const char* text);

// ---- Handles handed over ------------------------------------------------------------

// What an inherited descriptor is: not open, a socket, or anything else
// (a terminal, a pipe, a file).
enum class HandleKind { closed, socket, other };
HandleKind handle_kind(int handle);

// The largest number a handle handed over may have (line 2 of DOOR32.SYS
// names one): no larger number names a handle the system can give. At
// most 2^32 - 1, held in an int as its 32 bits: a Windows handle has 32
// significant bits, and one above the largest int is that int's two's
// complement.
long long largest_handle();

// ---- Paths and directories ----------------------------------------------------------

// The room for a path, with its terminating zero.
inline constexpr int path_capacity = 4096;

// Makes a directory the current one, following the links on the way to it
// by the same rule as every file's path (text_files.h).
bool change_directory(const char* path);

// The last part of a path, what follows its last separator, or the whole
// path when it has none: a pointer into path.
const char* last_path_part(const char* path);

// A relative path made absolute against the current directory (an absolute
// one copied) into out, capacity bytes. False when it does not fit or the
// current directory cannot be named.
bool absolute_path(const char* path, char* out, int capacity);

// ---- The time -----------------------------------------------------------------------

// The current time in UTC as YYYY-MM-DDTHH:MM:SSZ into out (capacity bytes,
// utc_time_size are enough). False when there is no time to be had.
inline constexpr int utc_time_size = sizeof "YYYY-MM-DDTHH:MM:SSZ";
bool utc_timestamp(char* out, int capacity);

// ---- Files appended to, files made once ---------------------------------------------

// Appends count bytes to the file at path (created when missing) with one
// write, so that lines from several processes never mix; when the file's
// last byte is not a line feed (a line cut short by a full disk), one goes
// first. A path that leads to anything but a regular file takes nothing.
// True when all of them were written.
bool append_to_file(const char* path, const char* bytes, int count);

// Makes a file holding count bytes under name when find_file_name finds
// none under any spelling: mode less the umask, plus the bits of always;
// made by root, owned by the current directory's owner and group. True when
// there is one now: *created says whether it was made here, and found
// (capacity bytes) has its name. False when it cannot be made (nothing is
// left under the name).
bool create_file_once(const char* name, const unsigned char* bytes, int count, unsigned mode, unsigned always,
                      char* found, int capacity, bool* created);

// The SHA-256 of a regular file's bytes as they are (no reading rules) into
// digest, sha256_size bytes. False when it cannot be read whole.
bool file_sha256(const char* name, unsigned char* digest);

// Whether the entry of the name leads elsewhere: a symbolic link (on
// Windows also a reparse point, or a file whose final path is not the
// current directory's entry of that name, which is how Wine shows a Unix
// link). A command that makes or replaces the door's own files leaves such
// an entry alone, for the file it leads to is not the door directory's.
// False when there is no such entry.
bool is_symbolic_link(const char* name);

}  // namespace textio
