// The Windows temporary folder: creation in the system's temporary folder,
// listing, bounded reads, and removal by the program's own walk, which must
// stay inside the tree: past the 260-character limit, past read-only files,
// and never through a link or junction to elsewhere.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

#include "os/temp_dir.h"

namespace velmora {
namespace {

bool exists(const std::string& path) {
  std::wstring w(path.begin(), path.end());
  return GetFileAttributesW((L"\\\\?\\" + w).c_str()) !=
         INVALID_FILE_ATTRIBUTES;
}

void writeFile(const std::string& path, const std::string& content) {
  std::wstring w(path.begin(), path.end());
  HANDLE h = CreateFileW((L"\\\\?\\" + w).c_str(), GENERIC_WRITE, 0, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  DWORD n = 0;
  WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
  CloseHandle(h);
}

void makeFolder(const std::string& path) {
  std::wstring w(path.begin(), path.end());
  ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + w).c_str(), nullptr)) << path;
}

std::string tempRoot() {
  char buf[MAX_PATH + 1];
  DWORD n = GetTempPathA(MAX_PATH + 1, buf);
  std::string root(buf, n);
  while (!root.empty() && root.back() == '\\') root.pop_back();
  return root;
}

TEST(TempDirWindowsTest, CreatesAUniqueFolderAndRemovesIt) {
  Result<TempDir> a = TempDir::Create("velmora-pc-crash-*");
  Result<TempDir> b = TempDir::Create("velmora-pc-crash-*");
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok()) << b.error().message();
  std::string prefix = tempRoot() + "\\velmora-pc-crash-";
  EXPECT_EQ(a->path().rfind(prefix, 0), 0u) << a->path();
  EXPECT_EQ(a->path().size(), prefix.size() + 12) << a->path();
  EXPECT_NE(a->path(), b->path());
  std::string path = a->path();
  EXPECT_TRUE(exists(path));
  EXPECT_TRUE(a->Remove().ok());
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(a->path(), "");

  Result<TempDir> bad = TempDir::Create("a\\b*");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "cannot create temporary folder a\\b*: bad pattern");
}

TEST(TempDirWindowsTest, ListsAndReadsEntries) {
  Result<TempDir> dir = TempDir::Create("velmora-list-test-*");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  const std::string& d = dir->path();
  writeFile(d + "\\b.ips", "bbb");
  writeFile(d + "\\Panic-Full-1.ips", std::string(100000, 'p'));
  makeFolder(d + "\\a-folder");
  Result<std::vector<DirEntry>> entries = ListDir(d);
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  std::vector<DirEntry> want = {{"Panic-Full-1.ips", EntryType::kRegular},
                                {"a-folder", EntryType::kDirectory},
                                {"b.ips", EntryType::kRegular}};
  EXPECT_EQ(*entries, want);

  Result<std::string> head =
      ReadRegularFileHead(d + "\\Panic-Full-1.ips", 65536);
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->size(), 65536u);
  Result<std::string> small = ReadRegularFileHead(d + "/b.ips", 65536);
  ASSERT_TRUE(small.ok()) << small.error().message();
  EXPECT_EQ(*small, "bbb");

  Result<std::string> folder = ReadRegularFileHead(d + "\\a-folder", 10);
  EXPECT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(),
            "cannot read " + d + "\\a-folder: not a regular file");
  Result<std::string> missing = ReadRegularFileHead(d + "\\none", 10);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("cannot read " + d + "\\none: ", 0),
            0u);
  Result<std::vector<DirEntry>> not_folder = ListDir(d + "\\b.ips");
  EXPECT_FALSE(not_folder.ok());
  EXPECT_EQ(not_folder.error().message(),
            "cannot list folder " + d + "\\b.ips: not a folder");
}

// Guards against the removal that, under Wine, went on to delete files in the
// current folder and beside the executable once paths passed 260 characters.
TEST(TempDirWindowsTest, RemovesLongTreesAndNothingElse) {
  Result<TempDir> outside = TempDir::Create("velmora-keep-*");
  ASSERT_TRUE(outside.ok()) << outside.error().message();
  writeFile(outside->path() + "\\keep.txt", "keep");
  char cwd[MAX_PATH];
  GetCurrentDirectoryA(MAX_PATH, cwd);

  Result<TempDir> dir = TempDir::Create("velmora-long-test-*");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  std::string path = dir->path();
  std::string deep = path;
  for (int i = 0; i < 8; ++i) {
    deep += "\\" + std::string(60, static_cast<char>('a' + i));
    makeFolder(deep);
  }
  ASSERT_GT(deep.size(), 400u);
  writeFile(deep + "\\panic-full.ips", "x");
  writeFile(path + "\\read-only.ips", "r");
  std::wstring ro(path.begin(), path.end());
  SetFileAttributesW((L"\\\\?\\" + ro + L"\\read-only.ips").c_str(),
                     FILE_ATTRIBUTE_READONLY);

  // A junction inside the tree that names the folder to keep, where the
  // system lets one be made.
  std::string link = path + "\\link";
  std::wstring wlink(link.begin(), link.end());
  std::wstring wtarget(outside->path().begin(), outside->path().end());
  bool linked =
      CreateSymbolicLinkW(wlink.c_str(), wtarget.c_str(),
                          SYMBOLIC_LINK_FLAG_DIRECTORY |
                              SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);

  EXPECT_TRUE(dir->Remove().ok());
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(exists(outside->path() + "\\keep.txt"))
      << "removal went outside the tree" << (linked ? " through the link" : "");
  char cwd_after[MAX_PATH];
  GetCurrentDirectoryA(MAX_PATH, cwd_after);
  EXPECT_STREQ(cwd, cwd_after);
  EXPECT_TRUE(exists(cwd));
  EXPECT_TRUE(RemoveAll(path).ok()) << "a missing path is not an error";
  if (!linked) {
    GTEST_SKIP() << "this system (Wine) made no symbolic link, so removal "
                    "through one was not tried";
  }
}

}  // namespace
}  // namespace velmora
