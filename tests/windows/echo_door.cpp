// A door of the least kind, for the tests of the Windows test host: it
// reads the comm type and the handle from DOOR32.SYS in the current
// directory, says "comm N" to the caller (on that handle, or on the
// console for comm type 0), sends back every byte that comes up to and
// with a q, and ends with status 7. Its other statuses: 1, no DOOR32.SYS;
// 2, a write to the caller failed; 3, no byte came within 20 seconds; 4,
// the caller's side ended (a read of nothing, or one that failed).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr DWORD byte_limit_ms = 20000;

struct Caller {
  HANDLE in;
  HANDLE out;
};

// Overlapped where the handle allows it, so that a read waits no longer
// than the limit; a synchronous handle finishes the call before it returns.
// The count done, -1 on a failure, -2 at the limit.
long transfer(HANDLE handle, char* bytes, DWORD size, bool reading) {
  OVERLAPPED pending{};
  pending.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD done = 0;
  BOOL ok = reading ? ReadFile(handle, bytes, size, &done, &pending) : WriteFile(handle, bytes, size, &done, &pending);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    if (WaitForSingleObject(pending.hEvent, byte_limit_ms) != WAIT_OBJECT_0) {
      CancelIoEx(handle, &pending);
      (void)GetOverlappedResult(handle, &pending, &done, TRUE);
      CloseHandle(pending.hEvent);
      return -2;
    }
    ok = GetOverlappedResult(handle, &pending, &done, TRUE);
  }
  CloseHandle(pending.hEvent);
  return ok ? static_cast<long>(done) : -1;
}

void send_all(const Caller& caller, std::string bytes) {
  for (std::size_t put = 0; put < bytes.size();) {
    const long now = transfer(caller.out, bytes.data() + put, static_cast<DWORD>(bytes.size() - put), false);
    if (now <= 0) std::exit(2);
    put += static_cast<std::size_t>(now);
  }
}

}  // namespace

int main() {
  FILE* drop_file = std::fopen("DOOR32.SYS", "r");
  if (drop_file == nullptr) return 1;
  int comm_type = -1;
  unsigned long long handle = 0;
  const bool read = std::fscanf(drop_file, "%d %llu", &comm_type, &handle) == 2;
  std::fclose(drop_file);
  if (!read) return 1;
  Caller caller{GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE)};
  if (comm_type != 0) caller = {reinterpret_cast<HANDLE>(handle), reinterpret_cast<HANDLE>(handle)};
  send_all(caller, "comm " + std::to_string(comm_type) + "\r\n");
  for (;;) {
    char byte = 0;
    const long got = transfer(caller.in, &byte, 1, true);
    if (got == -2) return 3;
    if (got <= 0) return 4;
    send_all(caller, std::string(1, byte));
    if (byte == 'q') return 7;
  }
}
