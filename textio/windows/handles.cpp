// Handles on Windows: what one is, and the one robust read and the one
// robust write every part of the layer builds on (the caller's channel,
// which the host handed over, and the files alike).
//
// The caller's channel is a socket (comm type 2), a pipe or a serial port
// (comm type 1), or the console. A socket is read with recv after select
// has said it is readable within the time left, and written with send; a
// socket that came by inheritance may be unknown to this process's Winsock
// (Wine's is, for send, though recv and select work), and then it is read
// and written as the file handle it also is: ReadFile and WriteFile with an
// OVERLAPPED and an event, waited for with the time left and cancelled at
// the limit. A pipe or a serial port is always read and written that way;
// waiting on the handle itself says nothing (a file handle is always
// signalled), and with a limit a pipe's bytes are first waited for by
// looking into it, since one made without overlapping keeps the read
// however it is asked. A write to such a pipe that its reader never empties
// is not bounded. A console's keys are waited for on its input handle,
// which is signalled when input events wait. A disk file is read and
// written as it is.
#include <algorithm>

#include "win32.h"

namespace textio::detail {
namespace {

// A wait of no more than a day, however far the deadline; INFINITE without
// one.
DWORD wait_for(long long deadline_ms) {
  if (deadline_ms == no_deadline) return INFINITE;
  const long long left = std::max(deadline_ms - monotonic_ms(), 0LL);
  return static_cast<DWORD>(std::min(left, 24LL * 60 * 60 * 1000));
}

timeval select_timeout(long long deadline_ms) {
  const DWORD ms = wait_for(deadline_ms);
  return timeval{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
}

// One event for the overlapped reads and writes: the door does one at a
// time, and each ends before the next begins.
HANDLE transfer_event() {
  static HANDLE event = nullptr;
  if (event == nullptr) event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// The errors that say the other side has gone: a socket closed or reset, a
// pipe broken or disconnected.
bool is_hang_up(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NETNAME_DELETED ||
         error == ERROR_HANDLE_EOF;
}

// With a limit, a send after select has said the socket is writable hands
// over at most this much: a socket made without overlapping keeps a send
// until all of it is taken, and this much goes into the room select saw.
constexpr int limited_send_size = 4096;

constexpr int transfer_failed = -1;
constexpr int transfer_timed_out = -2;

// One overlapped ReadFile or WriteFile of up to size bytes, waited for
// until the deadline and cancelled there. The bytes moved (0 at the end of
// a read), transfer_failed, or transfer_timed_out with nothing moved.
int transfer_overlapped(HANDLE handle, bool reading, void* bytes, DWORD size, long long deadline_ms) {
  OVERLAPPED transfer = {};
  transfer.hEvent = transfer_event();
  if (transfer.hEvent == nullptr) return transfer_failed;
  ResetEvent(transfer.hEvent);
  DWORD moved = 0;
  const BOOL done =
      reading ? ReadFile(handle, bytes, size, &moved, &transfer) : WriteFile(handle, bytes, size, &moved, &transfer);
  if (done) return static_cast<int>(moved);
  DWORD error = GetLastError();
  if (error == ERROR_IO_PENDING) {
    const DWORD waited = WaitForSingleObject(transfer.hEvent, wait_for(deadline_ms));
    if (waited == WAIT_TIMEOUT) CancelIoEx(handle, &transfer);
    // After a cancel the transfer may still have completed: its bytes count.
    if (GetOverlappedResult(handle, &transfer, &moved, TRUE)) return static_cast<int>(moved);
    error = GetLastError();
    if (error == ERROR_OPERATION_ABORTED && waited == WAIT_TIMEOUT) return transfer_timed_out;
  }
  if (reading && is_hang_up(error)) return 0;
  return transfer_failed;
}

// A socket readable within the time left: 1, 0 at the deadline, -1 with
// Winsock's error.
int wait_readable(SOCKET socket, long long deadline_ms) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(socket, &ready);
  timeval timeout = select_timeout(deadline_ms);
  const int selected = select(0, &ready, nullptr, nullptr, deadline_ms == no_deadline ? nullptr : &timeout);
  return selected == SOCKET_ERROR ? -1 : selected;
}

// After a select that failed: the socket is one that select cannot wait on,
// unknown to this process's Winsock (WSAENOTSOCK), or, under Wine, a socket
// on the standard handles (WSAEOPNOTSUPP), which is read and written as the
// file it is; any other error is the socket's own.
bool select_cannot_wait_on_it() {
  const int error = WSAGetLastError();
  return error == WSAENOTSOCK || error == WSAEOPNOTSUPP;
}

int wait_writable(SOCKET socket, long long deadline_ms) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(socket, &ready);
  timeval timeout = select_timeout(deadline_ms);
  const int selected = select(0, nullptr, &ready, nullptr, deadline_ms == no_deadline ? nullptr : &timeout);
  return selected == SOCKET_ERROR ? -1 : selected;
}

// Bytes waiting in a pipe within the time left: 1 (or the pipe broken, for
// the read to tell), 0 at the deadline, -1 when the handle cannot be peeked
// (no pipe of Windows's own: a Unix pipe under Wine, a serial port). A pipe
// made without overlapping (an anonymous one, as a host that runs doors on
// standard input and output makes) keeps a ReadFile until bytes come,
// whatever its OVERLAPPED, so the idle limit waits here instead: the pipe
// is looked at again after 1 ms, then ever less often, up to every 16 ms,
// which no typist notices.
int wait_for_pipe_bytes(HANDLE pipe, long long deadline_ms) {
  DWORD pause_ms = 1;
  for (;;) {
    DWORD waiting = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr)) return is_hang_up(GetLastError()) ? 1 : -1;
    if (waiting > 0) return 1;
    const long long left = deadline_ms - monotonic_ms();
    if (left <= 0) return 0;
    Sleep(static_cast<DWORD>(std::min<long long>(pause_ms, left)));
    pause_ms = std::min<DWORD>(pause_ms * 2, 16);
  }
}

// A read of a handle as the file it also is, within the time left.
int read_as_file(HANDLE handle, unsigned char* into, int capacity, long long deadline_ms) {
  const int read = transfer_overlapped(handle, true, into, static_cast<DWORD>(capacity), deadline_ms);
  return read == transfer_timed_out ? read_timed_out : read;
}

int read_socket(HANDLE handle, unsigned char* into, int capacity, long long deadline_ms) {
  const auto socket = reinterpret_cast<SOCKET>(handle);
  for (;;) {
    // select first, even for a socket the reads must go around: an
    // overlapped ReadFile on a socket made without overlapping blocks. A
    // socket that select cannot wait on is read as the file it is.
    if (deadline_ms != no_deadline) {
      const int ready = wait_readable(socket, deadline_ms);
      if (ready == 0) {
        if (monotonic_ms() >= deadline_ms) return read_timed_out;
        continue;
      }
      if (ready < 0 && !select_cannot_wait_on_it()) return -1;
      if (ready < 0) return read_as_file(handle, into, capacity, deadline_ms);
    }
    const int got = recv(socket, reinterpret_cast<char*>(into), capacity, 0);
    if (got >= 0) return got;
    const int error = WSAGetLastError();
    if (error == WSAEINTR || error == WSAEWOULDBLOCK) continue;
    if (error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAENETRESET) return 0;
    if (error != WSAENOTSOCK) return -1;
    return read_as_file(handle, into, capacity, deadline_ms);
  }
}

// Keys typed on the console: a wait on its input handle, then a read; a
// read that gives no byte (a key's release, a change of focus) waits again.
int read_console(HANDLE handle, unsigned char* into, int capacity, long long deadline_ms) {
  for (;;) {
    const DWORD waited = WaitForSingleObject(handle, wait_for(deadline_ms));
    if (waited == WAIT_TIMEOUT) return read_timed_out;
    if (waited != WAIT_OBJECT_0) return -1;
    DWORD got = 0;
    if (!ReadFile(handle, into, static_cast<DWORD>(capacity), &got, nullptr)) return -1;
    if (got > 0) return static_cast<int>(got);
    if (deadline_ms != no_deadline && monotonic_ms() >= deadline_ms) return read_timed_out;
  }
}

// A serial port under the door's timeouts (serial_port_is_set): a read that
// ends with nothing is the port's own wait for a first byte running out,
// not an end, and is made again until the deadline (on a port opened
// without overlapping, at most that wait past it).
int read_serial_port(HANDLE port, unsigned char* into, int capacity, long long deadline_ms) {
  for (;;) {
    const int got = read_as_file(port, into, capacity, deadline_ms);
    if (got != 0) return got;
    if (deadline_ms != no_deadline && monotonic_ms() >= deadline_ms) return read_timed_out;
  }
}

// A disk file, NUL and everything else that is read as it is. A range
// another node's save holds locked (Windows's locks keep out every other
// handle's reads) is read again within a second.
int read_plainly(HANDLE handle, unsigned char* into, int capacity) {
  const long long deadline = monotonic_ms() + 1000;
  for (;;) {
    DWORD got = 0;
    if (ReadFile(handle, into, static_cast<DWORD>(capacity), &got, nullptr)) return static_cast<int>(got);
    const DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION || monotonic_ms() >= deadline) return is_hang_up(error) ? 0 : -1;
    Sleep(5);
  }
}

HandOver write_plainly(HANDLE handle, const unsigned char* bytes, volatile sig_atomic_t* sent, int count) {
  while (*sent < count) {
    DWORD put = 0;
    if (!WriteFile(handle, bytes + *sent, static_cast<DWORD>(count - *sent), &put, nullptr) || put == 0)
      return HandOver::failed;
    *sent = *sent + static_cast<int>(put);
  }
  return HandOver::all_out;
}

}  // namespace

HANDLE system_handle(int handle) {
  switch (handle) {
    case 0:
      return GetStdHandle(STD_INPUT_HANDLE);
    case 1:
      return GetStdHandle(STD_OUTPUT_HANDLE);
    case 2:
      return GetStdHandle(STD_ERROR_HANDLE);
    default:
      return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle));
  }
}

bool is_socket(HANDLE handle) {
  // Wine's Winsock answers FIONREAD for a disk file too, and a character
  // device is no socket either: what the system says a handle is comes first.
  const DWORD file_type = GetFileType(handle);
  if (file_type == FILE_TYPE_DISK || file_type == FILE_TYPE_CHAR) return false;
  const auto socket = reinterpret_cast<SOCKET>(handle);
  int type = 0;
  int size = sizeof type;
  if (getsockopt(socket, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &size) == 0) return true;
  u_long waiting = 0;
  return ioctlsocket(socket, FIONREAD, &waiting) == 0;
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

OutputKind output_kind(int handle) {
  const HANDLE output = system_handle(handle);
  switch (GetFileType(output)) {
    case FILE_TYPE_DISK:
      return OutputKind::file;
    case FILE_TYPE_PIPE:
      return is_socket(output) ? OutputKind::socket : OutputKind::other;
    default:
      return OutputKind::other;
  }
}

bool standard_error_is(int output_handle) {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  const HANDLE output = system_handle(output_handle);
  // A closed standard error takes no line either.
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return true;
  if (error == output || (is_console(error) && is_console(output))) return true;
  BY_HANDLE_FILE_INFORMATION error_file = {};
  BY_HANDLE_FILE_INFORMATION output_file = {};
  return GetFileType(error) == FILE_TYPE_DISK && GetFileInformationByHandle(error, &error_file) &&
         GetFileInformationByHandle(output, &output_file) &&
         error_file.dwVolumeSerialNumber == output_file.dwVolumeSerialNumber &&
         error_file.nFileIndexHigh == output_file.nFileIndexHigh &&
         error_file.nFileIndexLow == output_file.nFileIndexLow;
}

HandOver write_robustly(int handle, OutputKind kind, const unsigned char* bytes, volatile sig_atomic_t* sent, int count,
                        WriteLimit limit) {
  const HANDLE output = system_handle(handle);
  if (kind == OutputKind::file || is_console(output)) return write_plainly(output, bytes, sent, count);
  bool by_socket = kind == OutputKind::socket;
  while (*sent < count) {
    if (limit.deadline != 0 && monotonic_ms() >= limit.deadline) return HandOver::time_up;
    const unsigned char* from = bytes + *sent;
    int size = count - *sent;
    int put = 0;
    if (by_socket) {
      const SOCKET socket = reinterpret_cast<SOCKET>(output);
      const int ready = limit.deadline != 0 ? wait_writable(socket, limit.deadline) : 1;
      if (ready == 0) continue;
      if (ready < 0 && !select_cannot_wait_on_it()) return HandOver::failed;
      if (ready < 0) {
        by_socket = false;
        continue;
      }
      if (limit.deadline != 0) size = std::min(size, limited_send_size);
      put = send(socket, reinterpret_cast<const char*>(from), size, 0);
      if (put == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        if (error == WSAEINTR || error == WSAEWOULDBLOCK) continue;
        if (error != WSAENOTSOCK) return HandOver::failed;
        // Unknown to this process's Winsock: written as the file it is.
        by_socket = false;
        continue;
      }
    } else {
      put = transfer_overlapped(output, false, const_cast<unsigned char*>(from), static_cast<DWORD>(size),
                                limit.deadline != 0 ? limit.deadline : no_deadline);
      if (put == transfer_timed_out) return HandOver::time_up;
      if (put <= 0) return HandOver::failed;
    }
    *sent = *sent + put;
    if (limit.renewal > 0) limit.deadline = monotonic_ms() + limit.renewal;
  }
  return HandOver::all_out;
}

void write_in_handler(int handle, const unsigned char* bytes, volatile sig_atomic_t* sent, int count) {
  (void)write_plainly(system_handle(handle), bytes, sent, count);
}

int read_robustly(int handle, unsigned char* into, int capacity, long long deadline_ms) {
  const HANDLE input = system_handle(handle);
  switch (GetFileType(input)) {
    case FILE_TYPE_DISK:
      return read_plainly(input, into, capacity);
    case FILE_TYPE_PIPE:
      if (is_socket(input)) return read_socket(input, into, capacity, deadline_ms);
      if (deadline_ms != no_deadline && wait_for_pipe_bytes(input, deadline_ms) == 0) return read_timed_out;
      break;
    case FILE_TYPE_CHAR:
      if (is_console(input)) return read_console(input, into, capacity, deadline_ms);
      if (serial_port_is_set(input)) return read_serial_port(input, into, capacity, deadline_ms);
      break;
    default:
      return read_plainly(input, into, capacity);
  }
  return read_as_file(input, into, capacity, deadline_ms);
}

bool close_handle(int handle) { return CloseHandle(system_handle(handle)) != 0; }

bool sync_handle(int handle) { return FlushFileBuffers(system_handle(handle)) != 0; }

long long file_position(int handle) {
  LARGE_INTEGER zero = {};
  LARGE_INTEGER position = {};
  if (!SetFilePointerEx(system_handle(handle), zero, &position, FILE_CURRENT)) return -1;
  return position.QuadPart;
}

long long monotonic_ms() { return static_cast<long long>(GetTickCount64()); }

}  // namespace textio::detail
