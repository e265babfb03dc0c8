/*
 * Runs a device simulator and the program under test as child processes and joins them through a
 * Unix socket. A DeviceSim keeps its socket, state and trace in its own scratch folder, and takes
 * its address from the first line of the ready file; until then the address is empty and ready()
 * is false. A NamespacedApp goes through unshare and a shell script that binds such a socket over
 * /run/usbmuxd, so the socket must exist first. NamespaceUnavailableReason tries out beforehand
 * whether the machine allows such mounts.
 */
#include "tests/support/device_sim.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/proc_stat.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait.h"

namespace velmora::test {
namespace {

// Without a newline, find gives npos and the whole text comes back; empty text stays empty.
std::string firstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// Mounts the private /run and puts the socket ($1) on /run/usbmuxd, then
// replaces itself with the program (the remaining arguments).
constexpr const char* kNamespaceScript =
    "mount -t tmpfs -o mode=0755 velmora-test-run /run && "
    ": > /run/usbmuxd && mount --bind \"$1\" /run/usbmuxd && shift && "
    "exec \"$@\"";

}  // namespace

std::string ShippedDevice(const std::string& name) {
  return SourcePath("tools/device-sim/devices/" + name);
}

std::string WriteDeviceFile(const ScratchDir& dir, const std::string& name,
                            const std::vector<std::string>& devices) {
  std::string text = "{\"devices\": [\n";
  for (size_t i = 0; i < devices.size(); ++i) {
    // The comma goes before each entry but the first, as JSON allows none after the last.
    text += (i > 0 ? ",\n" : "") + devices[i];
  }
  text += "\n]}\n";
  return dir.Write(name, text);
}

DeviceSim::DeviceSim(const std::string& device_file)
    : socket_path_(dir_.File("usbmuxd")), trace_path_(dir_.File("trace")) {
  // The interpreter the build found, as for the simulator's own tests.
  const std::string python = VELMORA_PYTHON3;
  // child_ stays null on this path, which Stop takes as nothing to end.
  if (python.empty()) {
    error_ = "no Python 3 interpreter was found when the build was configured";
    return;
  }
  std::string ready_file = dir_.File("ready");
  child_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      python, SourcePath("tools/device-sim/device_sim.py"), "--listen",
      "UNIX:" + socket_path_, "--device", device_file, "--state",
      dir_.File("state"), "--ready-file", ready_file, "--trace", trace_path_});
  // Making the pair-record keys takes a moment, longer on a loaded machine.
  bool ready = WaitUntil(
      [&] {
        // The zero timeout only polls. A simulator that dies at startup thus ends the wait at once
        // instead of using up the minute.
        return FileExists(ready_file) ||
               child_->Wait(std::chrono::milliseconds(0)).has_value();
      },
      std::chrono::seconds(60));
  std::string value = firstLine(ReadFileOrEmpty(ready_file));
  // ready is also true when the child has exited, so the empty value is what tells a failed start
  // from a good one.
  if (!ready || value.empty()) {
    error_ = "device simulator not ready:\n" + child_->Output();
    return;
  }
  address_ = value;
}

DeviceSim::~DeviceSim() { Stop(); }

int DeviceSim::Stop() {
  // The destructor calls Stop again after an explicit call; that second call returns 0, not the
  // earlier status.
  if (stopped_ || child_ == nullptr) return 0;
  stopped_ = true;
  // A failed start leaves the ID at -1, and kill with -1 would signal every process the user may
  // reach.
  if (child_->pid() > 0) ::kill(child_->pid(), SIGTERM);
  std::optional<int> status = child_->Wait(std::chrono::seconds(20));
  if (!status) {
    child_->Kill();
    return -1;
  }
  return *status;
}

std::vector<std::string> DeviceSim::Trace() const {
  return ReadLines(trace_path_);
}

int DeviceSim::CountTrace(const std::string& needle) const {
  int n = 0;
  // Counts lines, not occurrences: a line holding the needle twice adds one.
  for (const std::string& line : Trace()) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

bool DeviceSim::WaitForTrace(const std::string& needle,
                             std::chrono::milliseconds limit) const {
  // The whole trace is read on each try, so a line written before the call counts too.
  return WaitUntil([&] { return CountTrace(needle) > 0; }, limit);
}

namespace {

// unshare with a private mount namespace: as root a plain one; otherwise one
// inside a user namespace in which the caller is root (where the system
// allows those).
std::vector<std::string> unshareArgs() {
  std::vector<std::string> args = {"/usr/bin/unshare", "-m", "--propagation",
                                   "private"};
  // Placed right after the program path, giving "unshare -r -m --propagation private".
  if (::geteuid() != 0) args.insert(args.begin() + 1, "-r");
  return args;
}

}  // namespace

const std::string& NamespaceUnavailableReason() {
  // The static's initializer runs on the first call only; later calls return the same string
  // without another probe.
  static const std::string reason = [] {
    if (::access("/usr/bin/unshare", X_OK) != 0) {
      return std::string("no /usr/bin/unshare");
    }
    std::vector<std::string> argv = unshareArgs();
    argv.insert(argv.end(),
                {"/bin/sh", "-c", "mount -t tmpfs velmora-test-probe /run"});
    // The probe's mount lives in its own namespace and disappears with it.
    ChildProcess probe(argv);
    std::optional<int> status = probe.Wait(std::chrono::seconds(30));
    if (!status || *status != 0) {
      return "cannot mount in a private namespace (" +
             std::string(::geteuid() == 0 ? "as root" : "not root") +
             "): " + probe.Output();
    }
    return std::string();
  }();
  return reason;
}

namespace {

std::vector<std::string> namespacedArgs(const std::string& socket,
                                        std::vector<std::string> extra) {
  std::vector<std::string> argv = unshareArgs();
  // After the script, "sh" becomes $0 and the socket $1; once the script shifts, "$@" is the
  // program with its options.
  argv.insert(argv.end(), {"/bin/sh", "-c", kNamespaceScript, "sh", socket,
                           BuildPath("src/main/velmora-pc"), "--port", "0",
                           "--no-browser"});
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

std::map<std::string, std::string> withoutMuxAddress(
    std::map<std::string, std::string> env) {
  // ChildProcess drops variables with an empty value, so this also overrides an address the caller
  // passed.
  env["USBMUXD_SOCKET_ADDRESS"] = "";
  return env;
}

}  // namespace

NamespacedApp::NamespacedApp(const std::string& usbmux_socket,
                             std::vector<std::string> extra_args,
                             std::map<std::string, std::string> env)
    : ServingProcess(namespacedArgs(usbmux_socket, std::move(extra_args)),
                     withoutMuxAddress(std::move(env)),
                     "Đang chạy tại (http://127\\.0\\.0\\.1:[0-9]+)",
                     "velmora-pc in its namespace") {}

std::vector<pid_t> ProcessesWithEnv(const std::string& name,
                                    const std::string& value) {
  std::vector<pid_t> found;
  const std::string wanted = name + "=" + value;
  for (pid_t pid : ListProcessIds()) {
    // The test process may carry the variable itself and is not to be counted.
    if (pid == ::getpid()) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ",
                     std::ios::binary);
    std::string var;
    bool marked = false;
    // Entries in environ end with a null byte. A process that has gone or may not be read yields
    // none and is passed over.
    while (std::getline(in, var, '\0')) {
      // Compared as a whole, so A=1 does not match A=12.
      if (var == wanted) {
        marked = true;
        break;
      }
    }
    if (marked && ProcessAlive(pid)) found.push_back(pid);
  }
  return found;
}

}  // namespace velmora::test
