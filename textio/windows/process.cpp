// The process's surroundings on Windows: its start (Winsock, the command
// line in UTF-8), the two standard handles for answers meant for the sysop,
// never the caller (UTF-8, shown as characters on a console); the handles
// the host handed over; the directory the door works in and paths counted
// from where it was started; the time.
#include <cstring>

#include "textio/process.h"
#include "win32.h"

namespace textio {
namespace {

// The UTF-8 text as UTF-16 to a console, which shows it whatever its code
// page, in pieces cut between characters.
bool write_to_console(HANDLE console, const char* text, int length) {
  constexpr int piece = 2048;
  static wchar_t wide[piece];
  for (int at = 0; at < length;) {
    int count = length - at < piece ? length - at : piece;
    // A piece cut inside a character ends before it.
    while (at + count < length && count > 0 && (static_cast<unsigned char>(text[at + count]) & 0xC0) == 0x80) --count;
    const int units = MultiByteToWideChar(CP_UTF8, 0, text + at, count, wide, piece);
    if (count == 0 || units <= 0) return false;
    for (int sent = 0; sent < units;) {
      DWORD put = 0;
      if (!WriteConsoleW(console, wide + sent, static_cast<DWORD>(units - sent), &put, nullptr) || put == 0)
        return false;
      sent += static_cast<int>(put);
    }
    at += count;
  }
  return true;
}

// On a console as its characters, anywhere else as the UTF-8 bytes.
bool write_text_to(DWORD standard_handle, const char* text, int length) {
  const HANDLE handle = GetStdHandle(standard_handle);
  if (detail::is_console(handle)) return write_to_console(handle, text, length);
  return detail::write_all(detail::handle_number(handle), text, length);
}

// The command line as the door reads it: at most as many arguments and
// bytes as the longest command line Windows takes can give.
constexpr int most_command_line = 32768;
char* argument_pointers[most_command_line / 2 + 2];
char argument_bytes[3 * most_command_line];

}  // namespace

char** detail::start_process(int argc, wchar_t** arguments) {
  // Winsock first: the caller's socket is read and written through it.
  WSADATA winsock = {};
  (void)WSAStartup(MAKEWORD(2, 2), &winsock);
  int used = 0;
  for (int i = 0; i < argc && i < most_command_line / 2; ++i) {
    const int room = static_cast<int>(sizeof argument_bytes) - used;
    if (!detail::utf8_name(arguments[i], argument_bytes + used, room)) return nullptr;
    argument_pointers[i] = argument_bytes + used;
    used += static_cast<int>(std::strlen(argument_bytes + used)) + 1;
  }
  argument_pointers[argc] = nullptr;
  return argument_pointers;
}

bool detail::write_to_standard(StandardStream which, const char* text, int length) {
  return write_text_to(which == StandardStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, text, length);
}

HandleKind detail::inherited_handle_kind(int handle) {
  const HANDLE inherited = system_handle(handle);
  DWORD flags = 0;
  if (handle == -1 || inherited == nullptr || !GetHandleInformation(inherited, &flags)) return HandleKind::closed;
  return is_socket(inherited) ? HandleKind::socket : HandleKind::other;
}

// A handle's value has 32 significant bits.
long long detail::largest_system_handle() { return 0xFFFFFFFFLL; }

bool detail::enter_directory(const char* path) {
  wchar_t wide[wide_path_capacity];
  return wide_name(path, wide, wide_path_capacity) && SetCurrentDirectoryW(wide) != 0;
}

// A \ or a /, or the colon of a drive letter.
bool detail::ends_path_part(const char* path, const char* at) {
  return *at == '\\' || *at == '/' || (*at == ':' && at == path + 1);
}

// The system's own rule: a drive letter, \ and / alike, a path relative to
// a drive's own current directory.
bool detail::full_path(const char* path, char* out, int capacity) {
  wchar_t wide[wide_path_capacity];
  wchar_t full[wide_path_capacity];
  if (!wide_name(path, wide, wide_path_capacity)) return false;
  const DWORD length = GetFullPathNameW(wide, wide_path_capacity, full, nullptr);
  if (length == 0 || length >= static_cast<DWORD>(wide_path_capacity)) return false;
  return utf8_name(full, out, capacity);
}

namespace {

detail::UtcTime to_utc_time(const SYSTEMTIME& time) {
  return {time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond};
}

}  // namespace

bool detail::utc_now(UtcTime* now) {
  SYSTEMTIME time = {};
  GetSystemTime(&time);
  *now = to_utc_time(time);
  return true;
}

bool detail::modified_utc(int handle, UtcTime* modified) {
  FILETIME written = {};
  SYSTEMTIME time = {};
  if (!GetFileTime(system_handle(handle), nullptr, nullptr, &written) || !FileTimeToSystemTime(&written, &time))
    return false;
  *modified = to_utc_time(time);
  return true;
}

}  // namespace textio
