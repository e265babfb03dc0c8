#ifndef VELMORA_OS_TEMP_DIR_BACKEND_H_
#define VELMORA_OS_TEMP_DIR_BACKEND_H_

// What temp_dir.cpp asks of the system, one backend per platform
// (temp_dir_posix.cpp, temp_dir_windows.cpp). The members of TempDir, the
// pattern check, the order of a listing and the form of every error are
// temp_dir.cpp's. A backend function that fails gives the reason alone ("No
// such file or directory"); the caller says what could not be done. For
// os/temp_dir*.cpp only.

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "os/temp_dir.h"

namespace velmora {

// The characters that separate the parts of a path; the first one joins them.
extern const char kPathSeparators[];

// The reason given for a link, FIFO, device or folder where a regular file
// is wanted.
inline constexpr const char* kNotRegularFile = "not a regular file";

// The system's temporary folder, without a trailing separator.
std::string TempRoot();

// Creates a folder readable only by its owner, named `name` and a random part,
// in the folder `root`; returns its path.
Result<std::string> MakePrivateFolder(const std::string& root,
                                      const std::string& name);

// The entries of the folder `path`, in no particular order. A symbolic link
// in its place is refused.
Result<std::vector<DirEntry>> ReadFolder(const std::string& path);

// Reads the regular file `path` from its start, at most `cap` bytes, without
// following a link and without blocking on a FIFO.
Result<std::string> ReadFileHead(const std::string& path, size_t cap);

// "cannot remove PATH: REASON".
Error CannotRemove(const std::string& path, const std::string& reason);

// Keeps the first failure of a removal in `first`.
void NoteRemoveFailure(Status& first, const std::string& path,
                       const std::string& reason);

}  // namespace velmora

#endif  // VELMORA_OS_TEMP_DIR_BACKEND_H_
