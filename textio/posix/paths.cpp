// Following a path a part at a time, as the kernel would, so that every
// symbolic link met anywhere on the way meets the door's own link rule.
//
// The kernel guards links in shared directories (protected_symlinks) only
// where a host has switched that on: the door applies the same rule to
// every file it reads or writes, whatever the host's setting. In a sticky
// directory that others may write (/tmp, a shared upload directory), a link
// is followed only when it belongs to the door's user or to the directory's
// owner; anyone else could point it at a private file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "posix.h"

namespace textio {
namespace {

using detail::copy_text;

// As many links as the kernel follows in one path.
constexpr int most_links = 40;

struct Walk {
  char rest[path_capacity];  // the parts still to be followed
  int directory;             // where they count from: AT_FDCWD or the walk's own descriptor
  int links;                 // followed so far
  bool refused;              // a link the rule refuses
};

void close_directory(int directory) {
  if (directory >= 0) close(directory);
}

void enter(Walk* walk, int directory) {
  close_directory(walk->directory);
  walk->directory = directory;
}

// Whether the door may follow a link of the given owner that stands in the
// directory: as protected_symlinks decides.
bool may_follow(int directory, uid_t link_owner) {
  if (link_owner == geteuid()) return true;
  struct stat parent = {};
  if (fstatat(directory, "", &parent, AT_EMPTY_PATH) != 0) return false;
  const bool shared = (parent.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
  return !shared || parent.st_uid == link_owner;
}

bool enter_root(Walk* walk) {
  const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return false;
  enter(walk, root);
  return true;
}

// The text of the link called name in the walk's directory, into text
// (path_capacity bytes). The link is read through the descriptor it was
// judged by, so one put in its place meanwhile cannot pass. -1 with errno
// when it may not be followed (EACCES, as the kernel's rule answers) or is
// no link after all (not_link).
ssize_t read_link(Walk* walk, const char* name, char* text, int not_link) {
  const int link = openat(walk->directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (link < 0) return -1;
  struct stat status = {};
  ssize_t length = -1;
  if (fstat(link, &status) != 0) {
    length = -1;
  } else if (!S_ISLNK(status.st_mode)) {
    errno = not_link;
  } else if (!may_follow(walk->directory, status.st_uid)) {
    walk->refused = true;
    errno = EACCES;
  } else {
    length = readlinkat(link, "", text, path_capacity - 1);
  }
  const int saved = errno;
  close(link);
  errno = saved;
  return length;
}

// Takes the link called name in place of its part of the path: the rest
// becomes the link's text, then after (the parts that followed the link).
// An absolute text counts from the root again. False with errno.
bool take_link(Walk* walk, const char* name, const char* after, int not_link) {
  if (++walk->links > most_links) {
    errno = ELOOP;
    return false;
  }
  char text[path_capacity];
  const ssize_t length = read_link(walk, name, text, not_link);
  if (length < 0) return false;
  const std::size_t after_length = std::strlen(after);
  if (static_cast<std::size_t>(length) + 1 + after_length >= sizeof walk->rest) {
    errno = ENAMETOOLONG;
    return false;
  }
  char* at = walk->rest;
  std::memmove(at + length + (after_length > 0 ? 1 : 0), after, after_length + 1);
  std::memcpy(at, text, static_cast<std::size_t>(length));
  if (after_length > 0) at[length] = '/';
  return text[0] != '/' || enter_root(walk);
}

// Follows the directory part name of the walk, after which come the parts
// in after.
bool follow_directory(Walk* walk, const char* name, const char* after) {
  if (name[0] != '\0' && std::strcmp(name, ".") != 0) {
    const int next = openat(walk->directory, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A link to a directory refuses O_DIRECTORY under O_NOFOLLOW.
    if (next < 0) return errno == ENOTDIR && take_link(walk, name, after, ENOTDIR);
    enter(walk, next);
  }
  std::memmove(walk->rest, after, std::strlen(after) + 1);
  return true;
}

// Opens the last part of a path in directory, unless it is a link, which
// O_NOFOLLOW refuses (ELOOP) and the walk follows: false then. Otherwise
// end names where the path led, and *handle is the open's answer.
bool open_last_part(int directory, const char* name, int flags, mode_t mode, bool through_link, detail::PathEnd* end,
                    int* handle) {
  *handle = openat(directory, name, flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
  if (*handle < 0 && errno == ELOOP) return false;
  const int saved = errno;
  end->directory = directory;
  copy_text(end->name, name, sizeof end->name);
  end->through_link = through_link;
  errno = saved;
  return true;
}

// The walk a part at a time, for a path with directories on the way or a
// link at its end. Kept out of open_path: its copies of the path are a few
// pages of stack, which a plain name never touches.
[[gnu::noinline]] int walk_path(const char* path, int flags, mode_t mode, detail::PathEnd* end) {
  Walk walk;
  walk.directory = AT_FDCWD;
  walk.links = 0;
  walk.refused = false;
  if (!copy_text(walk.rest, path, sizeof walk.rest)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (path[0] == '/' && !enter_root(&walk)) return -1;
  for (;;) {
    if (const char* slash = std::strchr(walk.rest, '/'); slash != nullptr) {
      char name[path_capacity];
      const auto length = static_cast<std::size_t>(slash - walk.rest);
      std::memcpy(name, walk.rest, length);
      name[length] = '\0';
      char after[path_capacity];
      copy_text(after, slash + 1, sizeof after);
      if (!follow_directory(&walk, name, after)) break;
      continue;
    }
    const char* const name = walk.rest[0] != '\0' ? walk.rest : ".";
    int handle = -1;
    if (open_last_part(walk.directory, name, flags, mode, walk.links > 0, end, &handle)) return handle;
    // O_NOFOLLOW refuses a link as the last part: it is followed here.
    char last[path_capacity];
    copy_text(last, name, sizeof last);
    if (!take_link(&walk, last, "", ELOOP)) break;
  }
  const int saved = errno;
  close_directory(walk.directory);
  end->refused_link = walk.refused;
  errno = saved;
  return -1;
}

}  // namespace

int detail::open_path(const char* path, int flags, mode_t mode, PathEnd* end) {
  end->directory = -1;
  end->name[0] = '\0';
  end->through_link = false;
  end->refused_link = false;
  // The door's own files are plain names in the current directory: one
  // open, and the walk only when the name is a link.
  int handle = -1;
  if (path[0] != '\0' && std::strchr(path, '/') == nullptr &&
      open_last_part(AT_FDCWD, path, flags, mode, false, end, &handle)) {
    return handle;
  }
  return walk_path(path, flags, mode, end);
}

void detail::release_path_end(PathEnd* end) {
  close_directory(end->directory);
  end->directory = -1;
}

}  // namespace textio
