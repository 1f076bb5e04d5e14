// Replacing a file whole: a new copy beside it, renamed over it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform.h"
#include "textio.h"

namespace textio {
namespace {

// Enough for any number of copies left behind by killed saves: each try
// takes the next name, so none of them stands in the way.
constexpr int name_tries = 1000;

sigset_t held_signals;
sigset_t mask_before_hold;

bool copy_text(char* to, const char* from, int capacity) {
  const auto length = std::strlen(from);
  if (length >= static_cast<std::size_t>(capacity)) return false;
  std::memcpy(to, from, length + 1);
  return true;
}

// The directory part of path ("." when it has none), into directory.
void directory_of(const char* path, char* directory, int capacity) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    copy_text(directory, ".", capacity);
    return;
  }
  const auto length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
  std::memcpy(directory, path, length);
  directory[length] = '\0';
}

// Follows a chain of symbolic links from path, in place, to the name it ends
// at: a file that is not a link, or none. False on a loop or a name too long.
bool follow_links(char* path, int capacity) {
  constexpr int most_links = 40;
  for (int depth = 0; depth < most_links; ++depth) {
    struct stat link {};
    if (lstat(path, &link) != 0 || !S_ISLNK(link.st_mode)) return true;
    char points_at[path_capacity];
    const ssize_t length = readlink(path, points_at, sizeof points_at - 1);
    if (length < 0) return false;
    points_at[length] = '\0';
    if (points_at[0] == '/' || std::strchr(path, '/') == nullptr) {
      if (!copy_text(path, points_at, capacity)) return false;
      continue;
    }
    // A relative target counts from the link's own directory.
    char directory[path_capacity];
    directory_of(path, directory, sizeof directory);
    const int joined = std::snprintf(path, static_cast<std::size_t>(capacity), "%s/%s", directory, points_at);
    if (joined < 0 || joined >= capacity) return false;
  }
  return false;
}

void flush_directory(const char* directory) {
  const int handle = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle < 0) return;
  fsync(handle);
  close(handle);
}

void remove_temporary(Replacement* replacement) {
  if (replacement->handle >= 0) close(replacement->handle);
  replacement->handle = -1;
  unlink(replacement->temporary);
}

}  // namespace

void hold_termination_signals() {
  sigemptyset(&held_signals);
  for (const int signal_number : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) sigaddset(&held_signals, signal_number);
  sigprocmask(SIG_BLOCK, &held_signals, &mask_before_hold);
}

void release_termination_signals() { sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr); }

int begin_replacement(Replacement* replacement, const char* name) {
  char found[path_capacity];
  const bool present = find_file_name(name, found, sizeof found);
  if (!copy_text(replacement->target, found, sizeof replacement->target)) return -1;
  // Replace what a link points at, and keep the link, also when its target
  // has gone (it is then created anew).
  if (present && !follow_links(replacement->target, sizeof replacement->target)) return -1;
  struct stat old {};
  const bool has_old = stat(replacement->target, &old) == 0;

  char directory[path_capacity];
  directory_of(replacement->target, directory, sizeof directory);
  const bool in_current = std::strchr(replacement->target, '/') == nullptr;
  for (int attempt = 0; attempt < name_tries; ++attempt) {
    const int length =
        std::snprintf(replacement->temporary, sizeof replacement->temporary, "%s%s.qovi-new-%ld-%d",
                      in_current ? "" : directory, in_current ? "" : "/", static_cast<long>(getpid()), attempt);
    if (length < 0 || length >= static_cast<int>(sizeof replacement->temporary)) return -1;
    replacement->handle = open(replacement->temporary, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (replacement->handle >= 0) break;
    if (errno != EEXIST) return -1;
  }
  if (replacement->handle < 0) return -1;
  if (has_old) {
    // The new copy takes the old file's owner where it may (so a file that
    // several nodes share keeps its group) and exactly its mode.
    if (fchown(replacement->handle, old.st_uid, old.st_gid) != 0) {
      [[maybe_unused]] const int ignored = fchown(replacement->handle, static_cast<uid_t>(-1), old.st_gid);
    }
    if (fchmod(replacement->handle, old.st_mode & 07777) != 0) {
      remove_temporary(replacement);
      return -1;
    }
  }
  return 0;
}

int commit_replacement(Replacement* replacement, TextStream* written) {
  const bool synced = sync_file(written) == 0;
  if (close_file(written) != 0) {
    detail::discard_stream(written);
    remove_temporary(replacement);
    return -1;
  }
  if (!synced) {
    remove_temporary(replacement);
    return -1;
  }
  close(replacement->handle);
  replacement->handle = -1;
  if (rename(replacement->temporary, replacement->target) != 0) {
    remove_temporary(replacement);
    return -1;
  }
  char directory[path_capacity];
  directory_of(replacement->target, directory, sizeof directory);
  flush_directory(directory);
  return 0;
}

void abandon_replacement(Replacement* replacement) { remove_temporary(replacement); }

}  // namespace textio
