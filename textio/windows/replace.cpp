// The steps of replacing a file whole on Windows (internal.h), which
// replace.cpp takes in turn: a new copy beside the old file, or, where the
// folder takes no new file or the copy cannot carry the old file's
// security, the old file rewritten in place under a lock.
//
// The copy is marked for deletion at its close from its creation until just
// before it takes the old name (the mark is cleared first: a file renamed
// while marked would still go at its close), so that a door killed during
// the save leaves nothing behind. It takes the old file's owner, group,
// access list and attributes, is flushed, and is renamed over the old name
// while the old file is locked and the name checked to be still that file,
// by its file ID: by FileRenameInfoEx with POSIX semantics, which replaces
// a file that others hold open. A system without that call (Wine among
// them) says so by its error; the copy is then moved with MoveFileExW,
// which cannot replace a file any handle holds open, the door's own
// included: the old file is checked, let go and closed first, and a reader
// who holds it open keeps the move out for at most a second. ReplaceFileW
// is never used: it may fail with neither file under the name. A copy left
// by a save killed while it had no mark is removed by a later save's sweep
// (sweep.cpp) once it is an hour old, by its own handle and only when the
// system's name for the file opened is the folder's and its own.
//
// A message file that is a link is replaced at the file it leads to, in
// that file's folder (GetFinalPathNameByHandleW of the old file), so the
// link stays. Under Wine the old file is always rewritten in place: a
// Windows program there cannot see or carry the Unix mode.
#include <cstring>
#include <cwchar>

#include "textio/replacement.h"
#include "win32.h"

// After windows.h, which must come after winsock2.h.
#include <aclapi.h>

namespace textio {
namespace {

using detail::ctrl_z;
using detail::note_failure;

constexpr long long wait_ms = 1000;  // for a move kept out by a reader
constexpr DWORD retry_ms = 5;

// The old file: read and written for the rewrite, its security read for the
// copy. The copy: written, its security set, renamed and deleted.
constexpr DWORD old_access = GENERIC_READ | GENERIC_WRITE | READ_CONTROL;
constexpr DWORD copy_access = GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER;
constexpr SECURITY_INFORMATION carried =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
// The attributes a copy takes over; read-only files are never replaced.
constexpr DWORD carried_attributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

HANDLE handle_of(int handle) { return detail::system_handle(handle); }

// Whether the door runs under Wine, whose ntdll says its version. There a
// Windows program cannot see the Unix mode, and an access list set on a new
// copy comes out as another mode: a save rewrites the old file in place,
// which keeps its mode, owner and links.
bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Notes why the replacement fails, as note_failure does, for an error taken
// before other calls could change the last one: the words, or the error.
// False, for the caller to return.
bool note_error(Replacement* replacement, DWORD error, const char* words = nullptr) {
  replacement->failure = Failure{words == nullptr ? detail::error_number(error) : 0, words};
  return false;
}

// Whether the copy goes when its last handle closes.
bool mark_for_deletion(HANDLE copy, bool marked) {
  FILE_DISPOSITION_INFO disposition = {static_cast<BOOLEAN>(marked)};
  return SetFileInformationByHandle(copy, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Appends a number's digits at *out, while they and a closing zero fit
// before end.
bool append_number(unsigned long long value, char** out, const char* end) {
  char digits[24];
  int count = 0;
  do digits[count++] = static_cast<char>('0' + value % 10);
  while ((value /= 10) != 0);
  if (end - *out <= count) return false;
  while (count > 0) *(*out)++ = digits[--count];
  return true;
}

// The copy's name for one try: the old file's folder, then .qovi-new-, the
// process's number and the try's.
bool name_for_try(Replacement* replacement, int attempt) {
  const auto folder = static_cast<std::size_t>(last_path_part(replacement->name) - replacement->name);
  if (folder + sizeof detail::copy_prefix >= static_cast<std::size_t>(path_capacity)) return false;
  char* out = replacement->temporary;
  std::memcpy(out, replacement->name, folder);
  std::memcpy(out + folder, detail::copy_prefix, sizeof detail::copy_prefix - 1);
  out += folder + sizeof detail::copy_prefix - 1;
  if (!append_number(GetCurrentProcessId() * 1000ULL + static_cast<unsigned>(attempt), &out,
                     replacement->temporary + path_capacity))
    return false;
  *out = '\0';
  return true;
}

// The new copy, empty and marked for deletion; its handle, or
// INVALID_HANDLE_VALUE with the system's error (ERROR_ACCESS_DENIED: a
// folder that takes no new file).
HANDLE create_copy(Replacement* replacement) {
  for (int attempt = 0; attempt < detail::copy_name_tries; ++attempt) {
    if (!name_for_try(replacement, attempt)) break;
    const HANDLE copy = detail::open_file(replacement->temporary, copy_access, CREATE_NEW, 0);
    if (copy == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) continue;
    if (copy == INVALID_HANDLE_VALUE) break;
    if (mark_for_deletion(copy, true)) return copy;
    const DWORD error = GetLastError();
    CloseHandle(copy);
    wchar_t wide[detail::wide_path_capacity];
    if (detail::wide_name(replacement->temporary, wide, detail::wide_path_capacity)) DeleteFileW(wide);
    replacement->temporary[0] = '\0';
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  replacement->temporary[0] = '\0';
  return INVALID_HANDLE_VALUE;
}

// A file's owner, group and access list, as GetSecurityInfo gives them.
struct Security {
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL access = nullptr;
  bool protected_access = false;  // from the folder's inheritance
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  Security() = default;
  Security(const Security&) = delete;
  Security& operator=(const Security&) = delete;
  ~Security() {
    if (descriptor != nullptr) LocalFree(descriptor);
  }
};

bool read_security(HANDLE handle, Security* security) {
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, carried, &security->owner, &security->group, &security->access, nullptr,
                      &security->descriptor) != ERROR_SUCCESS)
    return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(security->descriptor, &control, &revision)) return false;
  security->protected_access = (control & SE_DACL_PROTECTED) != 0;
  return true;
}

bool same_sid(PSID one, PSID other) {
  if (one == nullptr || other == nullptr) return one == other;
  return EqualSid(one, other) != 0;
}

// The same entries in the same order, and the same protection.
bool same_access(const Security& one, const Security& other) {
  if (one.protected_access != other.protected_access) return false;
  if (one.access == nullptr || other.access == nullptr) return one.access == other.access;
  ACL_SIZE_INFORMATION one_size = {};
  ACL_SIZE_INFORMATION other_size = {};
  if (!GetAclInformation(one.access, &one_size, sizeof one_size, AclSizeInformation) ||
      !GetAclInformation(other.access, &other_size, sizeof other_size, AclSizeInformation))
    return false;
  return one_size.AceCount == other_size.AceCount && one_size.AclBytesInUse == other_size.AclBytesInUse &&
         std::memcmp(one.access + 1, other.access + 1, one_size.AclBytesInUse - sizeof(ACL)) == 0;
}

// Whether the copy now carries the old file's owner, group, access list
// (protected from the folder's inheritance as the old one is, or not) and
// attributes. Only what the copy does not have already is set: under Wine
// an access list written back is mapped to a wider Unix mode than the one
// it was read from. An owner the door's user may not give, among others,
// fails: the old file is then rewritten in place, which keeps them all.
bool carry_security(HANDLE old, HANDLE copy) {
  Security wanted;
  Security given;
  if (!read_security(old, &wanted) || !read_security(copy, &given)) return false;
  SECURITY_INFORMATION differing = 0;
  if (!same_sid(wanted.owner, given.owner)) differing |= OWNER_SECURITY_INFORMATION;
  if (!same_sid(wanted.group, given.group)) differing |= GROUP_SECURITY_INFORMATION;
  if (!same_access(wanted, given)) {
    differing |= DACL_SECURITY_INFORMATION | (wanted.protected_access ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                      : UNPROTECTED_DACL_SECURITY_INFORMATION);
  }
  if (differing != 0 && SetSecurityInfo(copy, SE_FILE_OBJECT, differing, wanted.owner, wanted.group, wanted.access,
                                        nullptr) != ERROR_SUCCESS)
    return false;
  FILE_BASIC_INFO basic = {};
  if (!GetFileInformationByHandleEx(old, FileBasicInfo, &basic, sizeof basic)) return false;
  FILE_BASIC_INFO attributes = {};  // the times left as they are
  // FILE_ATTRIBUTE_NORMAL stands alone or not at all.
  const DWORD kept = basic.FileAttributes & carried_attributes;
  attributes.FileAttributes = kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(copy, FileBasicInfo, &attributes, sizeof attributes) != 0;
}

// A file's identity: its volume and its index there.
bool file_identity(HANDLE handle, unsigned long long* volume, unsigned long long* index) {
  BY_HANDLE_FILE_INFORMATION information = {};
  if (!GetFileInformationByHandle(handle, &information)) return false;
  *volume = information.dwVolumeSerialNumber;
  *index = (static_cast<unsigned long long>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  return true;
}

// The old file, found by its name as reading finds it, open for reading and
// writing (or, where the door's user may only write it, for writing: it is
// then rewritten in place). A file that is not on a disk, or is read-only,
// is refused. INVALID_HANDLE_VALUE with why noted, the system's
// ERROR_FILE_NOT_FOUND when there is none.
HANDLE open_old_file(Replacement* replacement) {
  replacement->old_readable = true;
  HANDLE old = detail::open_file(replacement->name, old_access, OPEN_EXISTING, 0);
  if (old == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    replacement->old_readable = false;
    old = detail::open_file(replacement->name, GENERIC_WRITE, OPEN_EXISTING, 0);
  }
  if (old == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    note_error(replacement, error);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  BY_HANDLE_FILE_INFORMATION information = {};
  const bool known = GetFileInformationByHandle(old, &information) != 0;
  if (!known) {
    note_failure(replacement);
  } else if (!detail::is_disk_file(old) || (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    note_failure(replacement, detail::not_regular_words);
  } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    note_failure(replacement, "read-only: its attributes let nobody write it");
  } else {
    replacement->platform.old_volume = information.dwVolumeSerialNumber;
    replacement->platform.old_index =
        (static_cast<unsigned long long>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return old;
  }
  CloseHandle(old);
  SetLastError(ERROR_ACCESS_DENIED);
  return INVALID_HANDLE_VALUE;
}

void close_old(Replacement* replacement) {
  if (replacement->old_handle >= 0) CloseHandle(handle_of(replacement->old_handle));
  replacement->old_handle = -1;
}

bool write_at(HANDLE handle, const unsigned char* bytes, DWORD count, DWORD* put) {
  OVERLAPPED at_start = {};
  return WriteFile(handle, bytes, count, put, &at_start) != 0;
}

bool cut_at(HANDLE handle, long long length) {
  FILE_END_OF_FILE_INFO end = {};
  end.EndOfFile.QuadPart = length;
  return SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end) != 0;
}

// Rewrites the file in place so that a crash at any point leaves the whole
// old or the whole new content as the reading rules see it: the content and
// one Ctrl-Z go to the file's start in a single write (the Ctrl-Z ends the
// reading before whatever is left of the old content), flushed; then the
// file is cut to the content's length and flushed again. The caller holds
// the exclusive lock; every write goes through its handle, as the system's
// mandatory locks want. content holds length bytes and room for one more.
bool rewrite_old_file(HANDLE old, unsigned char* content, int length) {
  const auto written = static_cast<DWORD>(length) + 1;
  content[length] = ctrl_z;
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(old, &size)) return false;
  // The old bytes, to put back after a short write; a file the door may
  // write but not read cannot give them.
  unsigned char previous[2 * stream_buffer_size + 1];
  OVERLAPPED at_start = {};
  DWORD saved = 0;
  const bool has_previous = ReadFile(old, previous, written, &saved, &at_start) != 0;
  DWORD put = 0;
  if (!write_at(old, content, written, &put) || put != written) {
    if (put > 0 && has_previous) {
      DWORD restored = 0;
      (void)write_at(old, previous, saved, &restored);
      (void)cut_at(old, size.QuadPart);
    }
    return false;
  }
  return FlushFileBuffers(old) && cut_at(old, length) && FlushFileBuffers(old);
}

// The rename with POSIX semantics, by the copy's handle, to the old file's
// name in the same folder: TRUE, or FALSE with the system's error.
bool rename_with_posix_semantics(const Replacement* replacement) {
  constexpr int room = 260;
  alignas(FILE_RENAME_INFO) unsigned char buffer[sizeof(FILE_RENAME_INFO) + room * sizeof(wchar_t)] = {};
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer);
  if (!detail::wide_name(last_path_part(replacement->name), rename->FileName, room)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  DWORD length = 0;
  while (rename->FileName[length] != L'\0') ++length;
  rename->FileNameLength = length * sizeof(wchar_t);
  rename->Flags =
      FILE_RENAME_FLAG_POSIX_SEMANTICS | (replacement->old_handle >= 0 ? FILE_RENAME_FLAG_REPLACE_IF_EXISTS : 0);
  return SetFileInformationByHandle(handle_of(replacement->handle), FileRenameInfoEx, rename, sizeof buffer) != 0;
}

// The system's answers that say it has no such rename.
bool lacks_the_call(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

// The move by name, the old file let go and closed first (its name was
// checked under the lock). A reader holding the old file open keeps it out
// (ERROR_ACCESS_DENIED, or a sharing violation): tried again, the copy
// marked for deletion while it waits, until a second has passed. TRUE, or
// FALSE with the system's error.
bool move_by_name(Replacement* replacement) {
  const bool replacing = replacement->old_handle >= 0;
  close_old(replacement);
  wchar_t from[detail::wide_path_capacity];
  wchar_t to[detail::wide_path_capacity];
  if (!detail::wide_name(replacement->temporary, from, detail::wide_path_capacity) ||
      !detail::wide_name(replacement->name, to, detail::wide_path_capacity)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  const HANDLE copy = handle_of(replacement->handle);
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replacing ? MOVEFILE_REPLACE_EXISTING : 0);
  const long long deadline = detail::monotonic_ms() + wait_ms;
  for (;;) {
    if (!mark_for_deletion(copy, false)) return false;
    if (MoveFileExW(from, to, flags)) return true;
    const DWORD error = GetLastError();
    (void)mark_for_deletion(copy, true);
    const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    if (!held || detail::monotonic_ms() >= deadline) {
      SetLastError(error);
      return false;
    }
    Sleep(retry_ms);
  }
}

// ---- Names as the system gives them, and the door's user ----------------------------

// Room for a token's user or owner and the SID it holds.
constexpr DWORD sid_room = sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE;

// The door's user (TokenUser), or the owner it gives the files it makes
// (TokenOwner: for an administrator, the Administrators group), in buffer
// (sid_room bytes); nullptr when the system does not say.
PSID token_sid(TOKEN_INFORMATION_CLASS which, unsigned char* buffer) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  const bool known = GetTokenInformation(token, which, buffer, sid_room, &size) != 0;
  CloseHandle(token);
  if (!known) return nullptr;
  return which == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid
                            : reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner;
}

// Whether an open file is the door's user's own: its owner is that user or
// the owner the user's new files get.
bool is_own(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS)
    return false;
  alignas(TOKEN_USER) unsigned char user[sid_room];
  alignas(TOKEN_OWNER) unsigned char made[sid_room];
  const PSID user_sid = token_sid(TokenUser, user);
  const PSID made_sid = token_sid(TokenOwner, made);
  const bool own = owner != nullptr && ((user_sid != nullptr && EqualSid(owner, user_sid)) ||
                                        (made_sid != nullptr && EqualSid(owner, made_sid)));
  LocalFree(descriptor);
  return own;
}

// prefix, a dot and the door's user's SID as Windows writes one
// (S-1-5-21-...), into name (capacity bytes).
bool users_marker_name(const char* prefix, char* name, int capacity) {
  alignas(TOKEN_USER) unsigned char user[sid_room];
  const PSID sid = token_sid(TokenUser, user);
  const std::size_t length = std::strlen(prefix);
  if (sid == nullptr || length + 5 >= static_cast<std::size_t>(capacity)) return false;
  std::memcpy(name, prefix, length);
  std::memcpy(name + length, ".S-1-", 5);
  char* out = name + length + 5;
  const char* const end = name + capacity;
  const SID_IDENTIFIER_AUTHORITY* authority = GetSidIdentifierAuthority(sid);
  unsigned long long value = 0;
  for (const BYTE byte : authority->Value) value = (value << 8) | byte;
  if (!append_number(value, &out, end)) return false;
  for (DWORD i = 0; i < *GetSidSubAuthorityCount(sid); ++i) {
    if (end - out < 2) return false;
    *out++ = '-';
    if (!append_number(*GetSidSubAuthority(sid, i), &out, end)) return false;
  }
  *out = '\0';
  return true;
}

// ---- Copies of killed saves ---------------------------------------------------------

// A copy is left only by a save killed in one of the two instants it has no
// mark. FILETIME counts 100 ns, as file times do.

long long ticks_of(const FILETIME& time) {
  return static_cast<long long>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// The folder of the file replaced, as the system names it once every link
// on the way is followed, with its closing separator, into folder
// (wide_path_capacity): the names the sweep removes or dates must lead
// there and nowhere else.
bool final_folder(const Replacement* replacement, wchar_t* folder) {
  char path[path_capacity];
  auto length = static_cast<std::size_t>(last_path_part(replacement->name) - replacement->name);
  // A folder's own name loses its closing separator, but for a drive's.
  if (length > 1 && replacement->name[length - 2] != ':') --length;
  if (length == 0) {
    path[length++] = '.';
  } else {
    std::memcpy(path, replacement->name, length);
  }
  path[length] = '\0';
  wchar_t wide[detail::wide_path_capacity];
  if (!detail::wide_name(path, wide, detail::wide_path_capacity)) return false;
  const HANDLE opened = CreateFileW(wide, FILE_READ_ATTRIBUTES, detail::share_all, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return false;
  const bool named = detail::final_path(opened, folder, detail::wide_path_capacity - 1);
  CloseHandle(opened);
  if (!named) return false;
  std::size_t end = std::wcslen(folder);
  if (end > 0 && folder[end - 1] != L'\\') folder[end++] = L'\\';
  folder[end] = L'\0';
  return true;
}

// A name of the folder (final_folder) into path (wide_path_capacity).
bool in_final_folder(const wchar_t* folder, const wchar_t* leaf, wchar_t* path) {
  const std::size_t head = std::wcslen(folder);
  const std::size_t tail = std::wcslen(leaf);
  if (head + tail >= static_cast<std::size_t>(detail::wide_path_capacity)) return false;
  std::wmemcpy(path, folder, head);
  std::wmemcpy(path + head, leaf, tail + 1);
  return true;
}

// What a name of the folder holds, judged on the handle opened by it.
enum class Held { own_file, strangers_file, directory, other };

// A file is the door's to remove or date only when the system's own name
// for it is the name it was opened by (so no link led elsewhere: under Wine
// a Unix link looks like a plain file), it lies on a disk, and it is no
// reparse point and no directory.
Held what_is_held(HANDLE handle, const wchar_t* path) {
  wchar_t named[detail::wide_path_capacity];
  FILE_ATTRIBUTE_TAG_INFO tag = {};
  if (!detail::final_path(handle, named, detail::wide_path_capacity) || std::wcscmp(named, path) != 0 ||
      !GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) ||
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return Held::other;
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Held::directory;
  if (!detail::is_disk_file(handle)) return Held::other;
  return is_own(handle) ? Held::own_file : Held::strangers_file;
}

// An open by a name of the folder that follows no link where the system can
// tell one (Windows's own), and opens a directory too.
HANDLE open_in_folder(const wchar_t* path, DWORD access, DWORD disposition) {
  return CreateFileW(path, access, detail::share_all, nullptr, disposition,
                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// A copy's name of the folder, an hour old: removed by its own handle, when
// it is a file of the door's to remove.
void remove_if_own_copy(const wchar_t* path) {
  const HANDLE copy = open_in_folder(path, DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL, OPEN_EXISTING);
  if (copy == INVALID_HANDLE_VALUE) return;
  const Held held = what_is_held(copy, path);
  if (held == Held::own_file || held == Held::strangers_file) (void)mark_for_deletion(copy, true);
  CloseHandle(copy);
}

// The folder the sweep works in (begin_sweep), as final_folder names it.
wchar_t sweep_folder[detail::wide_path_capacity];

// A name of the sweep's folder into path (wide_path_capacity).
bool in_sweep_folder(const char* name, wchar_t* path) {
  wchar_t leaf[detail::wide_path_capacity];
  return detail::wide_name(name, leaf, detail::wide_path_capacity) && in_final_folder(sweep_folder, leaf, path);
}

}  // namespace

namespace detail {

// A name that is a link is replaced at the file it leads to, in that file's
// own folder, so the link stays.
bool prepare_replacement(Replacement* replacement, const char* name) {
  find_file_name(name, replacement->name, path_capacity);
  const HANDLE old = open_old_file(replacement);
  const bool has_old = old != INVALID_HANDLE_VALUE;
  if (!has_old && GetLastError() != ERROR_FILE_NOT_FOUND) return false;
  replacement->old_handle = has_old ? handle_number(old) : -1;
  if (has_old) {
    wchar_t found[wide_path_capacity];
    char named[path_capacity];
    if (final_path(old, found, wide_path_capacity) && utf8_name(found, named, sizeof named))
      (void)copy_text(replacement->name, named, path_capacity);
    replacement->rewrite_preferred = under_wine();
  }
  const HANDLE copy = create_copy(replacement);
  if (copy == INVALID_HANDLE_VALUE) {
    // A folder that takes no new file: the old file is rewritten in place.
    const bool refused = GetLastError() == ERROR_ACCESS_DENIED;
    return (has_old && refused) || note_failure(replacement);
  }
  replacement->handle = handle_number(copy);
  if (!has_old || (replacement->old_readable && carry_security(old, copy))) return true;
  drop_copy(replacement);
  return true;
}

// Another node's save may have renamed its own copy over the old file while
// this one waited. The system's locks are always there.
ReplaceStep hold_old_file(Replacement* replacement, long long deadline_ms, bool /*in_place*/) {
  const FileLock lock =
      replacement->old_handle >= 0 ? lock_whole_file(replacement->old_handle, true, deadline_ms) : FileLock::held;
  if (lock != FileLock::held) {
    note_failure(replacement, lock == FileLock::busy ? lock_held_words : nullptr);
    return ReplaceStep::failed;
  }
  const HANDLE now = open_file(replacement->name, FILE_READ_ATTRIBUTES, OPEN_EXISTING, 0);
  if (now == INVALID_HANDLE_VALUE) {
    if (GetLastError() != ERROR_FILE_NOT_FOUND) {
      note_failure(replacement);
      return ReplaceStep::failed;
    }
    return replacement->old_handle < 0 ? ReplaceStep::done : ReplaceStep::begin_again;
  }
  unsigned long long volume = 0;
  unsigned long long index = 0;
  const bool known = file_identity(now, &volume, &index);
  CloseHandle(now);
  const bool same = known && replacement->old_handle >= 0 && volume == replacement->platform.old_volume &&
                    index == replacement->platform.old_index;
  return same ? ReplaceStep::done : ReplaceStep::begin_again;
}

// A rewrite chosen over a copy that could stand in (under Wine) tidies the
// folder as a rename would, once the lock is let go.
bool rewrite_in_place(Replacement* replacement, unsigned char* content, int length) {
  if (!rewrite_old_file(handle_of(replacement->old_handle), content, length)) return note_failure(replacement);
  if (replacement->rewrite_preferred) {
    close_old(replacement);
    sweep_copies_when_due(replacement);
  }
  return true;
}

// The copy's mark is cleared for the rename and put back when it fails.
ReplaceStep rename_copy(Replacement* replacement) {
  const HANDLE copy = handle_of(replacement->handle);
  if (!mark_for_deletion(copy, false)) {
    note_failure(replacement);
    return ReplaceStep::failed;
  }
  if (rename_with_posix_semantics(replacement)) return ReplaceStep::done;
  DWORD error = GetLastError();
  (void)mark_for_deletion(copy, true);
  if (lacks_the_call(error)) {
    if (move_by_name(replacement)) return ReplaceStep::done;
    error = GetLastError();
  }
  note_error(replacement, error);
  // A file that came under the name meanwhile: the save goes onto it.
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return ReplaceStep::begin_again;
  // Refused: a folder that lets no file be renamed in it.
  return error == ERROR_ACCESS_DENIED ? ReplaceStep::refused : ReplaceStep::failed;
}

// A rename by handle or by name writes through: only the folder's old
// copies are left to remove.
bool finish_rename(Replacement* replacement) {
  sweep_copies_when_due(replacement);
  return true;
}

// Closes the new copy, through its stream when it has one, marked so that
// it goes.
void drop_copy(Replacement* replacement) {
  if (replacement->handle >= 0) (void)mark_for_deletion(handle_of(replacement->handle), true);
  if (replacement->stream != nullptr) {
    discard_stream(replacement->stream);
  } else if (replacement->handle >= 0) {
    CloseHandle(handle_of(replacement->handle));
  }
  replacement->stream = nullptr;
  replacement->handle = -1;
  replacement->temporary[0] = '\0';
}

void drop_replacement(Replacement* replacement) {
  drop_copy(replacement);
  close_old(replacement);
}

Failure system_failure() { return Failure{error_number(GetLastError()), nullptr}; }

long long file_clock_now() {
  FILETIME clock = {};
  GetSystemTimeAsFileTime(&clock);
  return ticks_of(clock);
}

bool begin_sweep(Replacement* replacement) { return final_folder(replacement, sweep_folder); }

bool second_marker_name(const char* first, char* name, int capacity) {
  return users_marker_name(first, name, capacity);
}

// A link, or anything not on a disk (under Wine a FIFO), gives way.
MarkerHeld look_at_marker(Replacement* /*replacement*/, const char* name, long long* dated) {
  *dated = 0;
  wchar_t path[wide_path_capacity];
  if (!in_sweep_folder(name, path)) return MarkerHeld::unknown;
  const HANDLE marker = open_in_folder(path, FILE_READ_ATTRIBUTES | READ_CONTROL, OPEN_EXISTING);
  if (marker == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_NOT_FOUND ? MarkerHeld::missing : MarkerHeld::unknown;
  const Held held = what_is_held(marker, path);
  FILE_BASIC_INFO basic = {};
  if (held == Held::own_file && GetFileInformationByHandleEx(marker, FileBasicInfo, &basic, sizeof basic))
    *dated = basic.LastWriteTime.QuadPart;
  CloseHandle(marker);
  if (held == Held::other) return MarkerHeld::gives_way;
  return held == Held::own_file ? MarkerHeld::own_file : MarkerHeld::kept;
}

// A copy of the replacement's, cleared of its mark only for the move.
bool put_new_marker(Replacement* replacement, const char* name) {
  wchar_t path[wide_path_capacity];
  if (!in_sweep_folder(name, path)) return false;
  const HANDLE made = create_copy(replacement);
  if (made == INVALID_HANDLE_VALUE) return false;
  wchar_t from[wide_path_capacity];
  const bool moved = wide_name(replacement->temporary, from, wide_path_capacity) && mark_for_deletion(made, false) &&
                     MoveFileExW(from, path, MOVEFILE_REPLACE_EXISTING);
  if (!moved) (void)mark_for_deletion(made, true);
  CloseHandle(made);
  replacement->temporary[0] = '\0';
  return moved;
}

void date_marker(Replacement* /*replacement*/, const char* name, long long when) {
  wchar_t path[wide_path_capacity];
  if (!in_sweep_folder(name, path)) return;
  const HANDLE marker = open_in_folder(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | READ_CONTROL, OPEN_ALWAYS);
  if (marker == INVALID_HANDLE_VALUE) return;
  FILETIME dated = {static_cast<DWORD>(when), static_cast<DWORD>(static_cast<unsigned long long>(when) >> 32)};
  if (what_is_held(marker, path) == Held::own_file) (void)SetFileTime(marker, nullptr, nullptr, &dated);
  CloseHandle(marker);
}

// The system matches the prefix as it compares names, without regard to
// case; a directory is never a copy.
void visit_copies(Replacement* /*replacement*/, CopyVisitor visit, void* context) {
  char pattern[path_capacity];
  wchar_t path[wide_path_capacity];
  const int length = static_cast<int>(sizeof copy_prefix) - 1;
  std::memcpy(pattern, copy_prefix, length);
  pattern[length] = '*';
  pattern[length + 1] = '\0';
  if (!in_sweep_folder(pattern, path)) return;
  WIN32_FIND_DATAW entry = {};
  const HANDLE search = FindFirstFileW(path, &entry);
  if (search == INVALID_HANDLE_VALUE) return;
  char name[path_capacity];
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if (utf8_name(entry.cFileName, name, sizeof name)) visit(name, ticks_of(entry.ftLastWriteTime), context);
  } while (FindNextFileW(search, &entry));
  FindClose(search);
}

void remove_copy(Replacement* /*replacement*/, const char* name) {
  wchar_t path[wide_path_capacity];
  if (in_sweep_folder(name, path)) remove_if_own_copy(path);
}

}  // namespace detail
}  // namespace textio
