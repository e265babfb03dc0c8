#ifndef VELMORA_OS_TEMP_DIR_H_
#define VELMORA_OS_TEMP_DIR_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora {

// A uniquely named folder in the system's temporary folder ($TMPDIR when set
// and not empty, else /tmp), readable only by its owner (mode 0700). It is
// removed with everything in it, links inside removed and never followed, by
// Remove() or when the object goes away. Move-only; not shared between threads.
class TempDir {
 public:
  // Creates the folder. In `pattern`, a trailing "*" stands for a random part
  // chosen at creation ("velmora-pc-crash-*"); without a "*" the random part is
  // appended. Fails with "cannot create temporary folder PATTERN: REASON".
  // REQUIRES: `pattern` holds no "/" and no "*" other than a last one.
  static Result<TempDir> Create(std::string_view pattern);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // The folder's path (the temporary folder joined with the name); "" once
  // removed or moved from.
  const std::string& path() const { return path_; }

  // Removes the folder now (see RemoveAll); later calls do nothing.
  Status Remove();

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

enum class EntryType { kRegular, kDirectory, kSymlink, kOther };

struct DirEntry {
  std::string name;
  EntryType type;  // of the entry itself: a link is kSymlink, never its target
  bool operator==(const DirEntry&) const = default;
};

// The entries of the folder `path` (without "." and ".."), in ascending byte
// order of names. Sub-folders are not entered. Fails with "cannot list folder
// PATH: REASON", also when `path` itself is a symbolic link.
Result<std::vector<DirEntry>> ListDir(const std::string& path);

// Reads the regular file `path` from its start, at most `cap` bytes; a longer
// file is not read further. A symbolic link, FIFO, device or folder is refused
// without being read (and a FIFO without blocking): "cannot read PATH: REASON".
Result<std::string> ReadRegularFileHead(const std::string& path, size_t cap);

// Removes `path` and, when it is a folder, everything in it. Symbolic links are
// removed, never followed, at every level. A missing `path` is not an error.
// Goes on past an entry it cannot remove and fails at the end with the first
// "cannot remove PATH: REASON".
Status RemoveAll(const std::string& path);

}  // namespace velmora

#endif  // VELMORA_OS_TEMP_DIR_H_
