// The Windows temporary folder: creation in the system's temporary folder
// with an access list for its owner alone, listing, bounded reads that never
// follow a link, and removal by the program's own walk, which must stay inside
// the tree: past the 260-character limit, past read-only files, and never
// through a link or junction to elsewhere.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/windows_text.h"
#include "os/temp_dir.h"

namespace velmora {
namespace {

bool exists(const std::string& path) {
  std::wstring w = WidenUtf8(path);
  return GetFileAttributesW((L"\\\\?\\" + w).c_str()) !=
         INVALID_FILE_ATTRIBUTES;
}

void writeFile(const std::string& path, const std::string& content) {
  std::wstring w = WidenUtf8(path);
  HANDLE h = CreateFileW((L"\\\\?\\" + w).c_str(), GENERIC_WRITE, 0, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  DWORD n = 0;
  WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
  CloseHandle(h);
}

std::string ReadFileOrEmpty(const std::string& path) {
  std::wstring w = WidenUtf8(path);
  HANDLE h = CreateFileW((L"\\\\?\\" + w).c_str(), GENERIC_READ,
                         FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  char buf[256];
  DWORD n = 0;
  std::string out;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(h);
  return out;
}

void makeFolder(const std::string& path) {
  std::wstring w = WidenUtf8(path);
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

// Whether `path` is a reparse point (a link or junction) now.
bool isReparsePoint(const std::string& path) {
  std::wstring w = WidenUtf8(path);
  DWORD attributes = GetFileAttributesW((L"\\\\?\\" + w).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Makes `at` a link to `target`: a symbolic link, or for a folder where that
// is refused (it takes a privilege or developer mode) a junction. Returns
// whether a reparse point stands at `at` afterwards: Wine 8 reports success
// for a symbolic link it does not make, and makes no junctions.
bool makeLink(const std::string& at, const std::string& target, bool folder) {
  std::wstring wat = WidenUtf8(at);
  std::wstring wtarget = WidenUtf8(target);
  CreateSymbolicLinkW(wat.c_str(), wtarget.c_str(),
                      (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  if (isReparsePoint(at) || !folder) return isReparsePoint(at);
  if (!CreateDirectoryW(wat.c_str(), nullptr)) return false;
  HANDLE h = CreateFileW(
      wat.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // A mount-point reparse buffer: the tag, then the substitute name
  // ("\??\" and the target) and the print name, each NUL-terminated.
  std::wstring substitute = L"\\??\\" + wtarget;
  std::vector<unsigned char> buf(16 + (substitute.size() + wtarget.size() + 2) *
                                          sizeof(wchar_t));
  auto put16 = [&](size_t at_byte, size_t value) {
    buf[at_byte] = static_cast<unsigned char>(value & 0xff);
    buf[at_byte + 1] = static_cast<unsigned char>(value >> 8);
  };
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, buf.size() - 8);                              // data length
  put16(8, 0);                                           // substitute at
  put16(10, substitute.size() * sizeof(wchar_t));        // its length
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));  // print name at
  put16(14, wtarget.size() * sizeof(wchar_t));           // its length
  std::memcpy(buf.data() + 16, substitute.c_str(),
              (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buf.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t),
              wtarget.c_str(), (wtarget.size() + 1) * sizeof(wchar_t));
  DWORD returned = 0;
  DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(),
                  static_cast<DWORD>(buf.size()), nullptr, 0, &returned,
                  nullptr);
  CloseHandle(h);
  if (!isReparsePoint(at)) RemoveDirectoryW(wat.c_str());
  return isReparsePoint(at);
}

// Whether the test runs under Wine, which keeps no protection flag on a
// folder's access list.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr &&
         GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The SID of the user the test runs as, as text ("S-1-5-21-...").
std::string ownSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  std::string out;
  wchar_t* text = nullptr;
  if (size != 0 &&
      GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
      ConvertSidToStringSidW(
          reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    out = std::string(text, text + wcslen(text));
    LocalFree(text);
  }
  CloseHandle(token);
  return out;
}

// The folder's access list admits its owner and the system account alone,
// with full access that its contents inherit, and nothing is inherited from
// the temporary folder above it, whose list may let other users in.
TEST(TempDirWindowsTest, FolderIsForItsOwnerAlone) {
  Result<TempDir> dir = TempDir::Create("velmora-acl-test-*");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  std::wstring path = WidenUtf8(dir->path());
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  if (!underWine()) {
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "the list inherits from above";
  }
  ASSERT_NE(dacl, nullptr) << "no access list: everyone may enter";
  std::vector<std::string> admitted;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* header = static_cast<ACE_HEADER*>(ace);
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE) << "entry " << i;
    EXPECT_EQ(header->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
              OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)
        << "entry " << i;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Mask & FILE_ALL_ACCESS,
              static_cast<DWORD>(FILE_ALL_ACCESS))
        << "entry " << i;
    wchar_t* sid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(&allowed->SidStart, &sid));
    admitted.emplace_back(sid, sid + wcslen(sid));
    LocalFree(sid);
  }
  LocalFree(descriptor);
  std::string owner = ownSid();
  ASSERT_FALSE(owner.empty());
  // In any order (Wine lists SYSTEM first); S-1-5-18 is SYSTEM. Under Wine a
  // folder made without the list also admits everyone (S-1-1-0) to read.
  std::sort(admitted.begin(), admitted.end());
  std::vector<std::string> want = {owner, "S-1-5-18"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(admitted, want);
}

// A symbolic link inside the folder, to a file or a folder outside it, is
// listed as a link and never read or listed through.
TEST(TempDirWindowsTest, LinksAreNeverFollowed) {
  Result<TempDir> outside = TempDir::Create("velmora-outside-*");
  ASSERT_TRUE(outside.ok()) << outside.error().message();
  writeFile(outside->path() + "\\secret.ips", "secret");
  Result<TempDir> dir = TempDir::Create("velmora-link-test-*");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  const std::string& d = dir->path();
  bool file_linked =
      makeLink(d + "\\file-link.ips", outside->path() + "\\secret.ips", false);
  bool folder_linked = makeLink(d + "\\folder-link", outside->path(), true);
  if (!folder_linked) {
    GTEST_SKIP() << "this system makes no links or junctions (Wine 8 makes "
                    "none), so following one was not tried";
  }
  Result<std::vector<DirEntry>> entries = ListDir(d);
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  std::vector<DirEntry> want = {{"folder-link", EntryType::kSymlink}};
  if (file_linked)
    want.insert(want.begin(), {"file-link.ips", EntryType::kSymlink});
  EXPECT_EQ(*entries, want);

  if (file_linked) {
    Result<std::string> read = ReadRegularFileHead(d + "\\file-link.ips", 100);
    ASSERT_FALSE(read.ok()) << "read through a link: " << *read;
    EXPECT_EQ(read.error().message(),
              "cannot read " + d + "\\file-link.ips: not a regular file");
  }
  Result<std::vector<DirEntry>> through = ListDir(d + "\\folder-link");
  ASSERT_FALSE(through.ok()) << "listed through a link";
  EXPECT_EQ(through.error().message(), "cannot list folder " + d +
                                           "\\folder-link: is a symbolic "
                                           "link or junction");

  EXPECT_TRUE(dir->Remove().ok());
  EXPECT_EQ(ReadFileOrEmpty(outside->path() + "\\secret.ips"), "secret")
      << "removal went through the link";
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
  std::wstring ro = WidenUtf8(path);
  SetFileAttributesW((L"\\\\?\\" + ro + L"\\read-only.ips").c_str(),
                     FILE_ATTRIBUTE_READONLY);

  // A junction inside the tree that names the folder to keep, where the
  // system lets one be made.
  std::string link = path + "\\link";
  bool linked = makeLink(link, outside->path(), true);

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
    GTEST_SKIP() << "this system (Wine 8) made no link or junction, so "
                    "removal through one was not tried";
  }
}

}  // namespace
}  // namespace velmora
