/*
 * Checks names, sorts listings and words errors around backend calls such as MakePrivateFolder and
 * ReadFolder. A non-empty path_ means that the TempDir owns that folder; moves and Remove() empty
 * it, so a folder has one owner to delete it.
 */
#include "os/temp_dir.h"

#include <algorithm>
#include <utility>

#include "os/temp_dir_backend.h"

namespace velmora {

Result<TempDir> TempDir::Create(std::string_view pattern) {
  std::string name(pattern);
  // "crash-*" and "crash-" both become "crash-"; "a**" keeps one star and is refused below.
  if (!name.empty() && name.back() == '*') name.pop_back();
  if (name.find_first_of(std::string(kPathSeparators) + "*") !=
      std::string::npos) {
    return Error("cannot create temporary folder " + std::string(pattern) +
                 ": bad pattern");
  }
  std::string root = TempRoot();
  Result<std::string> path = MakePrivateFolder(root, name);
  if (!path.ok()) {
    return Error("cannot create temporary folder " + root + kPathSeparators[0] +
                 std::string(pattern) + ": " + path.error().message());
  }
  return TempDir(std::move(path.value()));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from string may keep its text, and the other destructor would then delete this folder.
  other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // Without this check, self-assignment would delete the folder.
  if (this != &other) {
    (void)Remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { (void)Remove(); }

Status TempDir::Remove() {
  if (path_.empty()) return Status::Ok();
  Status s = RemoveAll(path_);
  // Cleared even when removal failed, so a later call returns Ok without retrying.
  path_.clear();
  return s;
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  Result<std::vector<DirEntry>> entries = ReadFolder(path);
  if (!entries.ok()) {
    return Error("cannot list folder " + path + ": " +
                 entries.error().message());
  }
  // std::string compares chars as unsigned, which gives byte order: "B" before "a".
  std::sort(
      entries->begin(), entries->end(),
      [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<std::string> ReadRegularFileHead(const std::string& path, size_t cap) {
  Result<std::string> data = ReadFileHead(path, cap);
  if (!data.ok()) {
    return Error("cannot read " + path + ": " + data.error().message());
  }
  return data;
}

Error CannotRemove(const std::string& path, const std::string& reason) {
  return Error("cannot remove " + path + ": " + reason);
}

void NoteRemoveFailure(Status& first, const std::string& path,
                       const std::string& reason) {
  // Later failures are dropped, so the caller sees the first.
  if (first.ok()) first = CannotRemove(path, reason);
}

}  // namespace velmora
