// A BBS host as a Windows door meets it, for the tests that run Windows
// programs under Wine. It writes DOOR32.SYS in the current directory,
// starts the door with the command line given after the mode and the
// handles it made inheritable, waits for the door's end and reports the
// door's exit status on standard output ("status N") and as its own.
//
//   door_host socket DOOR ARGS...   comm type 2: listens on 127.0.0.1 on a
//       port of the system's choice, says "port N" on standard output,
//       accepts one connection and hands the door that socket
//   door_host pipe DOOR ARGS...     comm type 1: says its port and accepts
//       the connection the same way, and relays it to and from one end of
//       a duplex pipe whose other end (overlapped) it hands the door; the
//       caller's hang-up disconnects the pipe
//   door_host console DOOR ARGS...  comm type 0: the door on the host's
//       console, with the host's standard handles
//   door_host stdio DOOR ARGS...    comm type 0: says its port and accepts
//       the connection the same way, and relays it to and from anonymous
//       pipes (made without overlapping) on the door's standard input and
//       output, as a host that runs doors on them does; the caller's
//       hang-up closes the door's input
//   door_host file PATH DOOR ARGS...  comm type 2 on a handle that is no
//       socket, as a host set up wrong hands one: PATH (created when
//       missing; NUL, a character device) opened for reading and writing
//
// The drop file's lines from the third on are those of a DOOR32.SYS
// already in the directory, when there is one (the caller a test gives).
// With a socket or a pipe the door's standard input and output are NUL and
// its standard error the host's: the caller is on the handle of line 2
// alone. The host closes the connection once the
// door has ended. Its own statuses: 2 for a bad command line, 124 when the
// door outlived the host's limit and was ended, 125 when the host failed
// (said on standard error).

// Before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace {

constexpr long accept_limit_seconds = 30;
constexpr DWORD door_limit_ms = 120000;
constexpr int usage_status = 2;
constexpr int outlived_status = 124;
constexpr int failed_status = 125;

void write_line(DWORD standard_handle, const std::string& line) {
  const std::string text = line + "\n";
  DWORD written = 0;
  (void)WriteFile(GetStdHandle(standard_handle), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

[[noreturn]] void fail(const char* what, unsigned long error) {
  write_line(STD_ERROR_HANDLE, std::string("door_host: ") + what + " failed (error " + std::to_string(error) + ")");
  ExitProcess(failed_status);
}

// One argument as the C runtime and CommandLineToArgvW read it back: quoted
// when it holds a blank or a quote or is empty, a quote escaped, and the
// backslashes before a quote doubled.
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t character : argument) {
    if (character == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(character == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += character;
  }
  out.append(2 * backslashes, L'\\');
  out += L'"';
  return out;
}

std::wstring command_line_of(int argc, wchar_t** argv) {
  std::wstring line;
  for (int index = 0; index < argc; ++index) line += (index == 0 ? L"" : L" ") + quoted(argv[index]);
  return line;
}

// The lines of DOOR32.SYS after the handle: those of one already in the
// current directory from its third line on (a test's caller), else the
// baud rate, the BBS, the user's record number, real name and alias,
// security level, minutes left, emulation (ANSI) and node of a caller Joey.
std::string drop_file_tail() {
  const HANDLE file = CreateFileW(L"DOOR32.SYS", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "38400\r\nTest BBS\r\n1\r\nJoe Blow\r\nJoey\r\n10\r\n60\r\n1\r\n1\r\n";
  char bytes[4096];
  DWORD got = 0;
  const BOOL read = ReadFile(file, bytes, sizeof bytes, &got, nullptr);
  CloseHandle(file);
  if (!read) fail("reading DOOR32.SYS", GetLastError());
  const std::string text(bytes, got);
  const std::size_t second = text.find('\n');
  const std::size_t third = second == std::string::npos ? second : text.find('\n', second + 1);
  return third == std::string::npos ? std::string() : text.substr(third + 1);
}

// DOOR32.SYS as a host writes it: comm type, handle, the rest.
void write_drop_file(int comm_type, std::uintptr_t handle) {
  const std::string text = std::to_string(comm_type) + "\r\n" + std::to_string(handle) + "\r\n" + drop_file_tail();
  const HANDLE file =
      CreateFileW(L"DOOR32.SYS", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("creating DOOR32.SYS", GetLastError());
  DWORD written = 0;
  const BOOL wrote = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  if (!wrote || written != text.size()) fail("writing DOOR32.SYS", GetLastError());
  CloseHandle(file);
}

void make_inheritable(HANDLE handle) {
  if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) fail("inheritance", GetLastError());
}

// The door, started with every inheritable handle; on the console, or with
// the given standard input and output (NUL for INVALID_HANDLE_VALUE) and
// the host's own standard error (where a host logs its doors' complaints).
HANDLE start_door(std::wstring command_line, bool on_console, HANDLE input = INVALID_HANDLE_VALUE,
                  HANDLE output = INVALID_HANDLE_VALUE) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  HANDLE nul = INVALID_HANDLE_VALUE;
  HANDLE error = INVALID_HANDLE_VALUE;
  if (!on_console) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                      OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE) fail("opening NUL", GetLastError());
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input != INVALID_HANDLE_VALUE ? input : nul;
    startup.hStdOutput = output != INVALID_HANDLE_VALUE ? output : nul;
    startup.hStdError = nul;
    if (DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &error, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
      startup.hStdError = error;
    }
  }
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    fail("starting the door", GetLastError());
  }
  CloseHandle(process.hThread);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (error != INVALID_HANDLE_VALUE) CloseHandle(error);
  return process.hProcess;
}

int wait_for_door(HANDLE process) {
  if (WaitForSingleObject(process, door_limit_ms) != WAIT_OBJECT_0) {
    TerminateProcess(process, outlived_status);
    write_line(STD_ERROR_HANDLE, "door_host: the door outlived the limit and was ended");
    return outlived_status;
  }
  DWORD status = 0;
  if (!GetExitCodeProcess(process, &status)) fail("reading the door's status", GetLastError());
  CloseHandle(process);
  return static_cast<int>(status);
}

// The caller's connection: a listening socket on the loopback whose port
// goes out on standard output, one connection accepted within the limit.
// The listener is not inherited; the connection is made inheritable by the
// caller of this function where the door needs it.
SOCKET accept_caller() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) fail("WSAStartup", WSAGetLastError());
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) fail("socket", WSAGetLastError());
  if (!SetHandleInformation(reinterpret_cast<HANDLE>(listener), HANDLE_FLAG_INHERIT, 0)) {
    fail("inheritance", GetLastError());
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("listening", WSAGetLastError());
  }
  write_line(STD_OUTPUT_HANDLE, "port " + std::to_string(ntohs(address.sin_port)));
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(listener, &ready);
  timeval limit{accept_limit_seconds, 0};
  if (select(0, &ready, nullptr, nullptr, &limit) != 1) fail("waiting for the caller", WSAGetLastError());
  const SOCKET caller = accept(listener, nullptr, nullptr);
  if (caller == INVALID_SOCKET) fail("accept", WSAGetLastError());
  closesocket(listener);
  return caller;
}

// One read or write on an overlapped handle, waited for to its end; the
// count done, or -1.
long transfer(HANDLE handle, char* bytes, DWORD size, bool reading) {
  OVERLAPPED pending{};
  pending.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (pending.hEvent == nullptr) return -1;
  DWORD done = 0;
  const BOOL finished =
      reading ? ReadFile(handle, bytes, size, &done, &pending) : WriteFile(handle, bytes, size, &done, &pending);
  const bool ok =
      finished || (GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(handle, &pending, &done, TRUE));
  CloseHandle(pending.hEvent);
  return ok ? static_cast<long>(done) : -1;
}

// The caller's bytes into the pipe until the connection ends; then the
// pipe is disconnected (or, for an anonymous one, its end closed), the
// door's end failing as a line does on a hang-up.
void relay_to_door(SOCKET caller, HANDLE pipe, bool anonymous) {
  char chunk[4096];
  for (int got; (got = recv(caller, chunk, sizeof chunk, 0)) > 0;) {
    for (int put = 0; put < got;) {
      const long now = transfer(pipe, chunk + put, static_cast<DWORD>(got - put), false);
      if (now <= 0) return;
      put += static_cast<int>(now);
    }
  }
  if (anonymous) {
    CloseHandle(pipe);
  } else {
    DisconnectNamedPipe(pipe);
  }
}

// The door's bytes to the caller until the door's end of the pipe closes;
// then the caller is told that no more will come.
void relay_from_door(HANDLE pipe, SOCKET caller) {
  char chunk[4096];
  for (long got; (got = transfer(pipe, chunk, sizeof chunk, true)) > 0;) {
    for (long put = 0; put < got;) {
      const int now = send(caller, chunk + put, static_cast<int>(got - put), 0);
      if (now <= 0) break;
      put += now;
    }
  }
  shutdown(caller, SD_SEND);
}

// The caller's bytes to the door and the door's to the caller while the
// door runs; the door's status. The connection is closed at the end.
int relay_until_the_door_ends(HANDLE door_process, SOCKET caller, HANDLE from_door_end, HANDLE to_door_end,
                              bool anonymous) {
  std::thread from_door(relay_from_door, from_door_end, caller);
  std::thread to_door(relay_to_door, caller, to_door_end, anonymous);
  const int status = wait_for_door(door_process);
  from_door.join();
  // Ends the relay's wait for the caller's bytes.
  closesocket(caller);
  to_door.join();
  return status;
}

int host_on_socket(const std::wstring& door) {
  const SOCKET caller = accept_caller();
  make_inheritable(reinterpret_cast<HANDLE>(caller));
  write_drop_file(2, caller);
  const int status = wait_for_door(start_door(door, false));
  closesocket(caller);
  return status;
}

int host_on_pipe(const std::wstring& door) {
  const SOCKET caller = accept_caller();
  const std::wstring name = L"\\\\.\\pipe\\qovi-door-host-" + std::to_wstring(GetCurrentProcessId());
  const HANDLE host_end = CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, nullptr);
  if (host_end == INVALID_HANDLE_VALUE) fail("CreateNamedPipeW", GetLastError());
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const HANDLE door_end = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr);
  if (door_end == INVALID_HANDLE_VALUE) fail("opening the door's end of the pipe", GetLastError());
  write_drop_file(1, reinterpret_cast<std::uintptr_t>(door_end));
  const HANDLE door_process = start_door(door, false);
  // The door holds its end alone, so its end closes when the door ends.
  CloseHandle(door_end);
  const int status = relay_until_the_door_ends(door_process, caller, host_end, host_end, false);
  CloseHandle(host_end);
  return status;
}

int host_on_stdio(const std::wstring& door) {
  const SOCKET caller = accept_caller();
  write_drop_file(0, 0);
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE door_input = INVALID_HANDLE_VALUE;
  HANDLE to_door_input = INVALID_HANDLE_VALUE;
  HANDLE from_door_output = INVALID_HANDLE_VALUE;
  HANDLE door_output = INVALID_HANDLE_VALUE;
  if (!CreatePipe(&door_input, &to_door_input, &inheritable, 0) ||
      !CreatePipe(&from_door_output, &door_output, &inheritable, 0)) {
    fail("CreatePipe", GetLastError());
  }
  // The host's ends stay the host's: a door holding one would never see
  // its input end, nor the host its output's.
  if (!SetHandleInformation(to_door_input, HANDLE_FLAG_INHERIT, 0) ||
      !SetHandleInformation(from_door_output, HANDLE_FLAG_INHERIT, 0)) {
    fail("inheritance", GetLastError());
  }
  const HANDLE door_process = start_door(door, false, door_input, door_output);
  CloseHandle(door_input);
  CloseHandle(door_output);
  const int status = relay_until_the_door_ends(door_process, caller, from_door_output, to_door_input, true);
  CloseHandle(from_door_output);
  return status;
}

int host_on_file(const wchar_t* path, const std::wstring& door) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("opening the file to hand over", GetLastError());
  write_drop_file(2, reinterpret_cast<std::uintptr_t>(file));
  const int status = wait_for_door(start_door(door, false));
  CloseHandle(file);
  return status;
}

int host_on_console(const std::wstring& door) {
  write_drop_file(0, 0);
  return wait_for_door(start_door(door, true));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 2 ? argv[1] : L"";
  int status = usage_status;
  if (mode == L"socket") {
    status = host_on_socket(command_line_of(argc - 2, argv + 2));
  } else if (mode == L"pipe") {
    status = host_on_pipe(command_line_of(argc - 2, argv + 2));
  } else if (mode == L"console") {
    status = host_on_console(command_line_of(argc - 2, argv + 2));
  } else if (mode == L"stdio") {
    status = host_on_stdio(command_line_of(argc - 2, argv + 2));
  } else if (mode == L"file" && argc > 3) {
    status = host_on_file(argv[2], command_line_of(argc - 3, argv + 3));
  } else {
    write_line(STD_ERROR_HANDLE, "usage: door_host socket|pipe|console|stdio DOOR [ARGUMENT...]");
    write_line(STD_ERROR_HANDLE, "       door_host file PATH DOOR [ARGUMENT...]");
    return usage_status;
  }
  write_line(STD_OUTPUT_HANDLE, "status " + std::to_string(status));
  return status;
}
