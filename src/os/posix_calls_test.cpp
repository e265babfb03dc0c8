#include "os/posix_calls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velmora {
namespace {

bool closeOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

TEST(PipeCloseOnExecTest, BothEndsCloseOnExecAndConnected) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(PipeCloseOnExec(fds), 0);
  EXPECT_TRUE(closeOnExec(fds[0]));
  EXPECT_TRUE(closeOnExec(fds[1]));
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  char got = 0;
  EXPECT_EQ(::read(fds[0], &got, 1), 1);
  EXPECT_EQ(got, 'x');
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ExecutablePathFromSystemTest, NamesThisProgramWithLinksResolved) {
  std::string path = ExecutablePathFromSystem();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/') << path;
  EXPECT_EQ(path.substr(path.find_last_of('/') + 1), "posix_calls_test");
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
  EXPECT_TRUE(S_ISREG(st.st_mode)) << path << " is a link or no file";
}

// The descriptors that ls sees in a child spawned as the process runner does
// it (its output placed on 1, then the rest closed), listed on one line.
std::string childDescriptors() {
  int out[2];
  if (PipeCloseOnExec(out) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  short flags = 0;
  int err = CloseUnplacedDescriptorsOnSpawn(actions, flags);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, flags);
  std::vector<std::string> argv = {"ls", "-1", "/proc/self/fd"};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (err == 0) {
    err = posix_spawn(&pid, "/bin/ls", &actions, &attr, args.data(),
                      ProcessEnvironment());
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string listed;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    listed.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (err != 0) return "spawn failed: " + std::to_string(err);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::replace(listed.begin(), listed.end(), '\n', ' ');
  return listed;
}

TEST(CloseUnplacedDescriptorsOnSpawnTest, ChildKeepsOnlyTheStandardThree) {
  // Inheritable descriptors where a search for them could stop short: just
  // above the standard three, in the middle, and the highest one that the
  // descriptor limit allows (descriptors from 65536 up are not looked for).
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  int highest = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 65536
                    ? 65535
                    : static_cast<int>(limit.rlim_cur) - 1;
  int source = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(source, 0);
  std::vector<int> planted;
  for (int wanted : {3, 4, 200, highest}) {
    if (::fcntl(wanted, F_GETFD) >= 0) continue;  // in use: leave it be
    ASSERT_EQ(::dup2(source, wanted), wanted);
    planted.push_back(wanted);
  }
  ::close(source);
  ASSERT_FALSE(planted.empty());

  // ls lists the folder it reads through a descriptor of its own (3).
  EXPECT_EQ(childDescriptors(), "0 1 2 3 ");
  for (int fd : planted) {
    EXPECT_FALSE(closeOnExec(fd))
        << "the parent's descriptor " << fd << " is left as it was";
    ::close(fd);
  }
}

}  // namespace
}  // namespace velmora
