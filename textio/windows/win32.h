// Inside the layer's Windows files: handles as the shared parts number
// them, names in UTF-8 as the door spells them and in UTF-16 as Windows
// takes them, the system's errors as the door reports them, and the opening
// of files, which only these files share.
#pragma once

// Before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <cstdint>

#include "textio/internal.h"

namespace textio::detail {

// ---- The process's start (process.cpp) ----------------------------------------------

// Starts Winsock and returns the arguments in UTF-8, argv-style (a null
// pointer after the last), in room of the layer's own; nullptr when they
// do not fit.
char** start_process(int argc, wchar_t** arguments);

// ---- Handles (handles.cpp) ----------------------------------------------------------

// A handle's number as the shared parts hold it, and back. Windows hands a
// handle's 32 significant bits from process to process, and sign-extends
// them where a pointer is wider: so does this. 0, 1 and 2, which no real
// handle has (they are multiples of 4), are the standard input, output and
// error; -1 is no handle.
HANDLE system_handle(int handle);
inline int handle_number(HANDLE handle) { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)); }
inline SOCKET socket_of(int handle) { return reinterpret_cast<SOCKET>(system_handle(handle)); }

// Whether a handle is a socket: neither a disk file nor a character device
// by its file type, and Winsock answers for one of its own, and for an
// inherited one at least how many bytes wait (a pipe refuses both).
bool is_socket(HANDLE handle);

// Whether a handle is a console's: its mode can be read.
bool is_console(HANDLE handle);

// ---- The caller's serial port (terminal.cpp) ----------------------------------------

// Whether the handle is the caller's serial port and the door's timeouts
// are set on it (take_raw_mode): its reads end at their first byte, or with
// none after a second.
bool serial_port_is_set(HANDLE handle);

// ---- Names (unicode.cpp) ------------------------------------------------------------

// A name in UTF-8 as UTF-16 into wide (capacity characters, the zero
// included). A byte that is no part of a UTF-8 character is the code page
// 437 character of the byte, as a name copied from a DOS disk means it.
// False when it does not fit.
bool wide_name(const char* name, wchar_t* wide, int capacity);

// A UTF-16 name in UTF-8 into out (capacity bytes, the zero included).
// False when it does not fit.
bool utf8_name(const wchar_t* wide, char* out, int capacity);

// The room for a path in UTF-16, with its terminating zero.
inline constexpr int wide_path_capacity = path_capacity;

// ---- Errors (files.cpp) -------------------------------------------------------------

// The C library's error number nearest to a system error, for the sysop's
// line (failure_reason).
int error_number(DWORD error);

// ---- Files (files.cpp) --------------------------------------------------------------

// Every open shares reading, writing and deleting with every other opener.
inline constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens a file by its UTF-8 name with CreateFileW, sharing all (share_all), the way a door's files are opened.
// A sharing violation (a reader of an older kind, a virus scanner, a
// backup) is tried again for up to a second. The handle, or
// INVALID_HANDLE_VALUE with the system's error.
HANDLE open_file(const char* name, DWORD access, DWORD disposition, DWORD flags);

// Whether the handle is a disk file.
bool is_disk_file(HANDLE handle);

// The system's own name of an open file, every link on the way followed,
// into path (capacity characters, the zero included); false when it has
// none or it does not fit.
bool final_path(HANDLE handle, wchar_t* path, int capacity);

}  // namespace textio::detail
