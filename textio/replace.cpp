// Replacing a file whole: a new copy beside it, renamed over it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "textio.h"

namespace textio {
namespace {

// Copies left behind by killed saves of the same process id never stand in
// the way: each try takes the next name, up to this many.
constexpr int name_tries = 1000;

// The directory part of path ("." when it has none), into directory.
void directory_of(const char* path, char* directory, int capacity) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    detail::copy_text(directory, ".", capacity);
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
      if (!detail::copy_text(path, points_at, capacity)) return false;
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

// A file system that cannot flush a directory (EINVAL) has nothing to
// flush; any other failure means the rename may not outlast a crash.
bool flush_directory(const char* directory) {
  const int handle = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle < 0) return false;
  const bool flushed = fsync(handle) == 0 || errno == EINVAL;
  close(handle);
  return flushed;
}

// Closes the new copy, through its stream when it has one, and removes it.
void remove_temporary(Replacement* replacement) {
  if (replacement->stream != nullptr) {
    detail::discard_stream(replacement->stream);
  } else if (replacement->handle >= 0) {
    close(replacement->handle);
  }
  replacement->stream = nullptr;
  replacement->handle = -1;
  unlink(replacement->temporary);
}

}  // namespace

int begin_replacement(Replacement* replacement, const char* name) {
  char found[path_capacity];
  const bool present = find_file_name(name, found, sizeof found);
  if (!detail::copy_text(replacement->target, found, sizeof replacement->target)) return -1;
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
  replacement->stream = nullptr;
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

TextStream* open_replacement(Replacement* replacement) {
  // The stream writes through the handle of the exclusive create: opening
  // the new copy again by name would follow whatever link someone who may
  // write the directory had put in its place meanwhile.
  replacement->stream = detail::stream_on_handle(replacement->handle, true);
  return replacement->stream;
}

int commit_replacement(Replacement* replacement) {
  TextStream* const written = replacement->stream;
  const bool synced = sync_file(written) == 0;
  // After the flush nothing is pending: a close can fail only in itself,
  // and the stream is released either way.
  const bool closed = close_file(written) == 0;
  replacement->stream = nullptr;
  replacement->handle = -1;
  if (!synced || !closed || rename(replacement->temporary, replacement->target) != 0) {
    unlink(replacement->temporary);
    return -1;
  }
  char directory[path_capacity];
  directory_of(replacement->target, directory, sizeof directory);
  return flush_directory(directory) ? 0 : -1;
}

void abandon_replacement(Replacement* replacement) { remove_temporary(replacement); }

}  // namespace textio
