#include <windows.h>
// After windows.h:
#include <bcrypt.h>
#include <sddl.h>

#include <algorithm>
#include <utility>

#include "base/windows_text.h"
#include "os/temp_dir.h"
#include "os/temp_dir_backend.h"

// Every path goes to Windows in its \\?\ form: no length limit, no device
// names ("NUL", "COM1") standing in for files, no trailing dots or spaces
// dropped. Removal is a walk of its own that deletes a symbolic link or
// junction as the link itself and never enters it; the shell's recursive
// delete and "rd /s" are not used, since they follow such links, and under
// Wine they have been seen to delete files outside the tree.

namespace velmora {

const char kPathSeparators[] = "\\/";

namespace {

// Owns a handle that `close` gives back: FindClose for a search, CloseHandle
// for a file.
template <BOOL(WINAPI* close)(HANDLE)>
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE h) : h_(h) {}
  ~ScopedHandle() {
    if (h_ != INVALID_HANDLE_VALUE) close(h_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

using FindHandle = ScopedHandle<FindClose>;
using FileHandle = ScopedHandle<CloseHandle>;

bool isMissing(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

// The \\?\ form of `path` (made absolute first; "/" becomes "\").
std::wstring extendedPath(const std::string& path) {
  std::wstring wide = WidenUtf8(path);
  if (wide.rfind(L"\\\\?\\", 0) == 0) return wide;
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n != 0) {
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
    if (n != 0 && n < full.size()) {
      full.resize(n);
      wide = std::move(full);
    }
  }
  if (wide.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + wide.substr(2);
  return L"\\\\?\\" + wide;
}

// A reparse point that names another place: a symbolic link or a junction.
bool isLink(DWORD attributes, DWORD reparse_tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (reparse_tag == IO_REPARSE_TAG_SYMLINK ||
          reparse_tag == IO_REPARSE_TAG_MOUNT_POINT);
}

EntryType typeOf(const WIN32_FIND_DATAW& data) {
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return isLink(data.dwFileAttributes, data.dwReserved0) ? EntryType::kSymlink
                                                           : EntryType::kOther;
  }
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return EntryType::kDirectory;
  }
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
    return EntryType::kOther;
  }
  return EntryType::kRegular;
}

struct Found {
  std::string name;
  WIN32_FIND_DATAW data;
};

// The entries of the folder at extended path `dir`, without "." and "..".
// Returns the Windows error on failure, 0 on success.
DWORD readEntries(const std::wstring& dir, std::vector<Found>& out) {
  std::wstring pattern = dir;
  if (pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  FindHandle find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, 0));
  if (!find.valid()) {
    DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND ? 0 : err;  // an empty folder
  }
  do {
    std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    out.push_back(Found{NarrowUtf16(name), data});
  } while (FindNextFileW(find.get(), &data));
  DWORD err = GetLastError();
  return err == ERROR_NO_MORE_FILES ? 0 : err;
}

void noteFailure(Status& first, const std::string& path, DWORD err) {
  NoteRemoveFailure(first, path, WindowsErrorText(err));
}

// Deletes one file; a read-only one loses that attribute first.
DWORD deleteFile(const std::wstring& path) {
  if (DeleteFileW(path.c_str())) return 0;
  DWORD err = GetLastError();
  if (err == ERROR_ACCESS_DENIED &&
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL) &&
      DeleteFileW(path.c_str())) {
    return 0;
  }
  return isMissing(err) ? 0 : err;
}

DWORD removeFolder(const std::wstring& path) {
  if (RemoveDirectoryW(path.c_str())) return 0;
  DWORD err = GetLastError();
  if (err == ERROR_ACCESS_DENIED &&
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_DIRECTORY) &&
      RemoveDirectoryW(path.c_str())) {
    return 0;
  }
  return isMissing(err) ? 0 : err;
}

// Removes one entry that is a link: the link itself, never what it names (a
// link to a folder is removed as a folder entry, which leaves its target be).
DWORD removeLink(const std::wstring& path, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return removeFolder(path);
  return deleteFile(path);
}

// Removes the entry at extended path `path` (`shown` for messages), a folder
// with everything in it.
void removeEntry(const std::wstring& path, const std::string& shown,
                 DWORD attributes, Status& first);

// Empties the real folder at extended path `dir` (`shown` for messages).
void removeContents(const std::wstring& dir, const std::string& shown,
                    Status& first) {
  std::vector<Found> entries;
  if (DWORD err = readEntries(dir, entries); err != 0) {
    noteFailure(first, shown, err);
    return;
  }
  for (const Found& entry : entries) {
    removeEntry(dir + L"\\" + entry.data.cFileName, shown + "\\" + entry.name,
                entry.data.dwFileAttributes, first);
  }
}

void removeEntry(const std::wstring& path, const std::string& shown,
                 DWORD attributes, Status& first) {
  DWORD err = 0;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // Any reparse point, link or not, is removed as it stands, unentered.
    err = removeLink(path, attributes);
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    removeContents(path, shown, first);
    err = removeFolder(path);
  } else {
    err = deleteFile(path);
  }
  if (err != 0) noteFailure(first, shown, err);
}

// Twelve random letters and digits from the system's generator.
bool randomPart(std::string& out) {
  constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[12];
  if (BCryptGenRandom(nullptr, bytes, sizeof bytes,
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    return false;
  }
  out.clear();
  for (unsigned char b : bytes) out += kAlphabet[b % 36];
  return true;
}

// A security descriptor that gives the current user (and the system) full
// access to the folder and its contents and nobody else any: the counterpart
// of mode 0700. Not inherited from the temporary folder.
std::wstring ownerOnlySddl() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  std::wstring sddl;
  if (size != 0 &&
      GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    wchar_t* sid = nullptr;
    if (ConvertSidToStringSidW(
            reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
      sddl = std::wstring(L"D:P(A;OICI;FA;;;") + sid + L")(A;OICI;FA;;;SY)";
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return sddl;
}

}  // namespace

std::string TempRoot() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  std::string root = n != 0 && n <= MAX_PATH + 1
                         ? NarrowUtf16(std::wstring_view(buf, n))
                         : std::string("C:\\Windows\\Temp");
  while (root.size() > 3 && (root.back() == '\\' || root.back() == '/')) {
    root.pop_back();
  }
  return root;
}

Result<std::string> MakePrivateFolder(const std::string& root,
                                      const std::string& name) {
  std::wstring sddl = ownerOnlySddl();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (sddl.empty() ||
      !ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return Error("cannot build the folder's access list: " +
                 WindowsErrorText(GetLastError()));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, descriptor, FALSE};
  DWORD err = ERROR_ALREADY_EXISTS;
  std::string path;
  for (int attempt = 0; attempt < 100 && err == ERROR_ALREADY_EXISTS;
       ++attempt) {
    std::string random;
    if (!randomPart(random)) {
      LocalFree(descriptor);
      return Error("no random numbers");
    }
    path = root + "\\" + name + random;
    err =
        CreateDirectoryW(extendedPath(path).c_str(), &sa) ? 0 : GetLastError();
  }
  LocalFree(descriptor);
  if (err != 0) return Error(WindowsErrorText(err));
  return path;
}

Result<std::vector<DirEntry>> ReadFolder(const std::string& path) {
  std::wstring dir = extendedPath(path);
  DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return Error(WindowsErrorText(GetLastError()));
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Error("is a symbolic link or junction");
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Error("not a folder");
  }
  std::vector<Found> found;
  if (DWORD err = readEntries(dir, found); err != 0) {
    return Error(WindowsErrorText(err));
  }
  std::vector<DirEntry> entries;
  entries.reserve(found.size());
  for (Found& f : found) {
    entries.push_back(DirEntry{std::move(f.name), typeOf(f.data)});
  }
  return entries;
}

Result<std::string> ReadFileHead(const std::string& path, size_t cap) {
  // Opened without following a link; a folder opens too, to be refused below.
  FileHandle file(CreateFileW(
      extendedPath(path).c_str(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
      nullptr));
  if (!file.valid()) return Error(WindowsErrorText(GetLastError()));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag,
                                    sizeof tag)) {
    return Error(WindowsErrorText(GetLastError()));
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK ||
      (tag.FileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
        FILE_ATTRIBUTE_DEVICE)) != 0) {
    return Error(kNotRegularFile);
  }
  std::string data;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file.get(), &size) && size.QuadPart >= 0 &&
      static_cast<unsigned long long>(size.QuadPart) < cap) {
    data.reserve(static_cast<size_t>(size.QuadPart));
  } else {
    data.reserve(cap);
  }
  char buf[65536];
  while (data.size() < cap) {
    DWORD room = static_cast<DWORD>(std::min(sizeof buf, cap - data.size()));
    DWORD n = 0;
    if (!ReadFile(file.get(), buf, room, &n, nullptr)) {
      return Error(WindowsErrorText(GetLastError()));
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

Status RemoveAll(const std::string& path) {
  std::wstring target = extendedPath(path);
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (!GetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &info)) {
    DWORD err = GetLastError();
    if (isMissing(err)) return Status::Ok();
    return CannotRemove(path, WindowsErrorText(err));
  }
  Status first;
  removeEntry(target, path, info.dwFileAttributes, first);
  return first;
}

}  // namespace velmora
