/*
 * Exercises temporary folders, folder listing, recursive removal and capped file reads against the
 * real file system, using POSIX calls to set up and inspect it. Folder creation is steered by
 * pointing TMPDIR at a scratch folder or at a path that does not exist. The other tests build a
 * Tree, whose links lead from the folder under test to a second folder, so following a link shows
 * up as a wrong entry type, unexpected content or a lost file. Failures are compared by their full
 * message, which fixes both the caller's prefix and the backend's reason.
 */
#include "os/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/fake_tools.h"

namespace velmora {
namespace {

using test::ListNames;
using test::ScopedEnv;
using test::ScratchDir;

// Uses lstat, so a link counts as present even when its target is gone, and a link is never
// mistaken for what it names.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(TempDirTest, CreatesPrivateUniqueFolderInTmpdirAndRemovesIt) {
  ScratchDir root;
  // The trailing slash is deliberate: TempRoot strips it, so the prefix expected below contains a
  // single separator.
  ScopedEnv tmpdir("TMPDIR", root.path() + "/");
  std::string first_path;
  {
    Result<TempDir> a = TempDir::Create("velmora-pc-crash-*");
    Result<TempDir> b = TempDir::Create("velmora-pc-crash-*");
    ASSERT_TRUE(a.ok()) << a.error().message();
    ASSERT_TRUE(b.ok()) << b.error().message();
    // Copied now because the move below leaves a->path() empty.
    first_path = a->path();
    EXPECT_NE(a->path(), b->path());
    std::string prefix = root.path() + "/velmora-pc-crash-";
    EXPECT_EQ(a->path().substr(0, prefix.size()), prefix);
    EXPECT_GT(a->path().size(), prefix.size());
    struct stat st;
    ASSERT_EQ(::lstat(a->path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so any bit beyond
    // owner rwx fails the test.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Moving hands over the folder; only the last owner removes it.
    TempDir moved = std::move(*a);
    EXPECT_EQ(a->path(), "");
    EXPECT_EQ(moved.path(), first_path);
    EXPECT_TRUE(moved.Remove().ok());
    EXPECT_FALSE(Exists(first_path));
    // A second Remove must succeed although the folder is already gone.
    EXPECT_TRUE(moved.Remove().ok());
  }
  // Leaving the block destroyed `b` without an explicit Remove, so an empty root shows that the
  // destructor deletes the folder.
  EXPECT_EQ(ListNames(root.path()), std::vector<std::string>{});
}

TEST(TempDirTest, ReportsAFolderThatCannotBeMade) {
  // mkdtemp does not create missing parents, so it fails with ENOENT. The message shows the
  // pattern with its `*`, not a random name.
  ScopedEnv tmpdir("TMPDIR", "/nonexistent-velmora-tmp");
  Result<TempDir> d = TempDir::Create("velmora-pc-crash-*");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(
      d.error().message(),
      "cannot create temporary folder "
      "/nonexistent-velmora-tmp/velmora-pc-crash-*: No such file or directory");
}

// A tree of every kind of entry, with links that point out of it at a folder
// and a file that must survive the removal.
struct Tree {
  ScratchDir outside;
  ScratchDir root;
  std::string keep_file;
  Tree() {
    keep_file = outside.Write("keep", "precious");
    ::mkdir(outside.File("keep-dir").c_str(), 0700);
    outside.Write("keep-dir/inner", "precious");
    root.Write("b-file", "data");
    ::mkdir(root.File("a-dir").c_str(), 0700);
    root.Write("a-dir/nested", "x");
    ::mkdir(root.File("a-dir/deeper").c_str(), 0700);
    root.Write("a-dir/deeper/leaf", "x");
    ::symlink(outside.File("keep-dir").c_str(),
              root.File("c-link-dir").c_str());
    ::symlink(keep_file.c_str(), root.File("d-link-file").c_str());
    ::symlink(outside.File("keep-dir").c_str(),
              root.File("a-dir/e-link").c_str());
    ::mkfifo(root.File("f-fifo").c_str(), 0600);
  }
};

TEST(ListDirTest, ListsOwnEntriesSortedWithoutFollowingLinks) {
  Tree t;
  Result<std::vector<DirEntry>> got = ListDir(t.root.path());
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Sorted by name, whereas ReadFolder returns entries in no particular order. Only top-level
  // entries appear: nothing from inside a-dir is listed.
  std::vector<DirEntry> want = {
      {"a-dir", EntryType::kDirectory},    {"b-file", EntryType::kRegular},
      {"c-link-dir", EntryType::kSymlink}, {"d-link-file", EntryType::kSymlink},
      {"f-fifo", EntryType::kOther},
  };
  EXPECT_EQ(*got, want);
}

// The link case expects the same reason as the plain file, because openFolderAt combines
// O_DIRECTORY with O_NOFOLLOW.
TEST(ListDirTest, Failures) {
  Tree t;
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  } cases[] = {
      {"missing", t.root.File("none"),
       "cannot list folder " + t.root.File("none") +
           ": No such file or directory"},
      {"a file", t.root.File("b-file"),
       "cannot list folder " + t.root.File("b-file") + ": Not a directory"},
      {"a link to a folder", t.root.File("c-link-dir"),
       "cannot list folder " + t.root.File("c-link-dir") + ": Not a directory"},
  };
  for (const Case& c : cases) {
    Result<std::vector<DirEntry>> got = ListDir(c.path);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
}

// Covers links at two depths: c-link-dir at the top and a-dir/e-link, which is met only after the
// walk has descended.
TEST(RemoveAllTest, RemovesTheTreeAndNothingALinkPointsAt) {
  Tree t;
  ASSERT_TRUE(RemoveAll(t.root.path()).ok());
  EXPECT_FALSE(Exists(t.root.path()));
  EXPECT_EQ(test::ReadFileOrEmpty(t.keep_file), "precious");
  EXPECT_EQ(test::ReadFileOrEmpty(t.outside.File("keep-dir/inner")),
            "precious");
  EXPECT_TRUE(RemoveAll(t.root.path()).ok())
      << "a missing path is not an error";
}

// RemoveAll examines its argument with lstat, so a link to a folder takes the unlink branch and
// its target is never opened.
TEST(RemoveAllTest, RemovesALinkItselfWhenGivenOne) {
  Tree t;
  ASSERT_TRUE(RemoveAll(t.root.File("c-link-dir")).ok());
  EXPECT_FALSE(Exists(t.root.File("c-link-dir")));
  EXPECT_EQ(test::ReadFileOrEmpty(t.outside.File("keep-dir/inner")),
            "precious");
}

// With cap 7 on the 100-byte file, the first read asks for 7 bytes and the loop ends. With cap 64
// on the 4-byte file, a read returning 0 ends it. The FIFO has no writer, so the open returns only
// because of O_NONBLOCK; the type check then refuses it, as it does the folder.
TEST(ReadRegularFileHeadTest, ReadsOnlyRegularFilesUpToTheCap) {
  Tree t;
  t.root.Write("exact", std::string(100, 'e'));
  std::string sparse = t.root.File("sparse");
  // A 1 GiB file of holes: reading it whole would cost a gigabyte of memory.
  ASSERT_EQ(::truncate(t.root.Write("sparse", "").c_str(), 1LL << 30), 0);
  struct Case {
    const char* name;
    std::string file;
    size_t cap;
    std::string want;   // the content when readable
    std::string error;  // "" when readable
  } cases[] = {
      {"short file", "b-file", 64, "data", ""},
      {"exactly the cap", "exact", 100, std::string(100, 'e'), ""},
      {"cut at the cap", "exact", 7, std::string(7, 'e'), ""},
      {"sparse giant", "sparse", 65536, std::string(65536, '\0'), ""},
      {"link to a file", "d-link-file", 64, "",
       ": Too many levels of symbolic links"},
      {"fifo", "f-fifo", 64, "", ": not a regular file"},
      {"folder", "a-dir", 64, "", ": not a regular file"},
      {"missing", "none", 64, "", ": No such file or directory"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ReadRegularFileHead(t.root.File(c.file), c.cap);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(),
                "cannot read " + t.root.File(c.file) + c.error)
          << c.name;
    }
  }
  // The device opens and could supply 16 zero bytes, so only the file type check makes this fail.
  Result<std::string> dev = ReadRegularFileHead("/dev/zero", 16);
  ASSERT_FALSE(dev.ok());
  EXPECT_EQ(dev.error().message(), "cannot read /dev/zero: not a regular file");
}

}  // namespace
}  // namespace velmora
