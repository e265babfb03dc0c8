#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "os/system_error.h"
#include "os/temp_dir.h"
#include "os/temp_dir_backend.h"

namespace velmora {

const char kPathSeparators[] = "/";

namespace {

EntryType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::kRegular;
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

// Opens a folder for walking; a symbolic link in its place is refused.
int openFolderAt(int dir_fd, const char* name) {
  int fd;
  do {
    fd =
        ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The names in the open folder `fd` without "." and ".."; `fd` stays open and
// owned by the caller. Returns errno on failure, 0 on success.
int readNames(int fd, std::vector<std::string>& names) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int err = errno;
    ::close(copy);
    return err;
  }
  ::rewinddir(dir);
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);  // closes `copy`
  return err;
}

void noteFailure(Status& first, const std::string& path, int err) {
  NoteRemoveFailure(first, path, SystemErrorText(err));
}

// Empties the open folder `fd` (at `path`, for messages). Entries are listed
// first and removed afterwards, so removal never disturbs the listing.
void removeContents(int fd, const std::string& path, Status& first) {
  std::vector<std::string> names;
  if (int err = readNames(fd, names); err != 0) {
    noteFailure(first, path, err);
    return;
  }
  for (const std::string& name : names) {
    std::string child = path + "/" + name;
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) noteFailure(first, child, errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = openFolderAt(fd, name.c_str());
      if (sub < 0) {
        noteFailure(first, child, errno);
        continue;
      }
      removeContents(sub, child, first);
      ::close(sub);
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        noteFailure(first, child, errno);
      }
    } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      noteFailure(first, child, errno);
    }
  }
}

}  // namespace

std::string TempRoot() {
  const char* env = std::getenv("TMPDIR");
  std::string root = env != nullptr && env[0] != '\0' ? env : "/tmp";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

Result<std::string> MakePrivateFolder(const std::string& root,
                                      const std::string& name) {
  // mkdtemp replaces the six X with a random part and creates the folder 0700.
  std::string path = root + "/" + name + "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return Error(SystemErrorText(errno));
  return path;
}

Result<std::vector<DirEntry>> ReadFolder(const std::string& path) {
  int fd = openFolderAt(AT_FDCWD, path.c_str());
  if (fd < 0) return Error(SystemErrorText(errno));
  std::vector<std::string> names;
  int err = readNames(fd, names);
  if (err != 0) {
    ::close(fd);
    return Error(SystemErrorText(err));
  }
  std::vector<DirEntry> entries;
  entries.reserve(names.size());
  for (std::string& name : names) {
    struct stat st;
    // An entry that vanished or cannot be examined is kept as kOther: it is
    // listed, and no reader will take it for a file.
    EntryType type = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                         ? typeOf(st.st_mode)
                         : EntryType::kOther;
    entries.push_back(DirEntry{std::move(name), type});
  }
  ::close(fd);
  return entries;
}

Result<std::string> ReadFileHead(const std::string& path, size_t cap) {
  // O_NOFOLLOW refuses a link; O_NONBLOCK keeps a FIFO from blocking the open.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error(SystemErrorText(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Error(SystemErrorText(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(kNotRegularFile);
  }
  std::string data;
  size_t want = cap;
  if (st.st_size >= 0 && static_cast<size_t>(st.st_size) < want) {
    want = static_cast<size_t>(st.st_size);
  }
  data.reserve(want);
  char buf[65536];
  while (data.size() < cap) {
    size_t room = std::min(sizeof buf, cap - data.size());
    ssize_t n = ::read(fd, buf, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Error(SystemErrorText(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Status RemoveAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Status::Ok();
    return CannotRemove(path, SystemErrorText(errno));
  }
  Status first;
  if (S_ISDIR(st.st_mode)) {
    int fd = openFolderAt(AT_FDCWD, path.c_str());
    if (fd < 0) {
      noteFailure(first, path, errno);
      return first;
    }
    removeContents(fd, path, first);
    ::close(fd);
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT)
      noteFailure(first, path, errno);
  } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    noteFailure(first, path, errno);
  }
  return first;
}

}  // namespace velmora
