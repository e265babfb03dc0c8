#ifndef VELMORA_TESTS_SUPPORT_DEVICE_SIM_H_
#define VELMORA_TESTS_SUPPORT_DEVICE_SIM_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/fake_tools.h"

namespace velmora::test {

// The simulated usbmux service and iPhones of tools/device-sim, started for one
// test on a Unix socket in a folder of its own, with its own state folder and
// trace. The constructor returns once the simulator has written its ready
// file; the destructor ends it with SIGTERM (SIGKILL if it does not go).
class DeviceSim {
 public:
  explicit DeviceSim(const std::string& device_file);
  ~DeviceSim();
  DeviceSim(const DeviceSim&) = delete;
  DeviceSim& operator=(const DeviceSim&) = delete;

  // False when the simulator did not become ready; error() says why.
  bool ready() const { return !address_.empty(); }
  const std::string& error() const { return error_; }
  // The USBMUXD_SOCKET_ADDRESS value ("UNIX:" and the socket path).
  const std::string& address() const { return address_; }
  const std::string& socket_path() const { return socket_path_; }
  // The trace lines so far.
  std::vector<std::string> Trace() const;
  // How many trace lines contain `needle`.
  int CountTrace(const std::string& needle) const;
  // Waits until a trace line contains `needle`.
  bool WaitForTrace(const std::string& needle,
                    std::chrono::milliseconds limit) const;
  // Ends the simulator with SIGTERM; its exit status, or -1 when it had to be
  // killed.
  int Stop();
  const ScratchDir& dir() const { return dir_; }

 private:
  ScratchDir dir_;
  std::string socket_path_;
  std::string trace_path_;
  std::string address_;
  std::string error_;
  std::unique_ptr<ChildProcess> child_;
  bool stopped_ = false;
};

// Writes a device file `name` in `dir` holding one device per entry of
// `devices` (JSON objects, written as given) and returns its path. An entry may
// start from a shipped device with {"include": ShippedDevice(...)}.
std::string WriteDeviceFile(const ScratchDir& dir, const std::string& name,
                            const std::vector<std::string>& devices);
// Absolute path of a device file under tools/device-sim/devices.
std::string ShippedDevice(const std::string& name);

// Why velmora-pc cannot be run in a private mount namespace here (no unshare,
// mounts refused; a caller who is not root needs user namespaces), or "" when
// it can. Tried once per process.
const std::string& NamespaceUnavailableReason();

// velmora-pc in a private mount namespace in which /run (the target of
// /var/run) is a fresh tmpfs and `usbmux_socket` is bind-mounted on
// /run/usbmuxd: the program's fixed usbmux endpoint, and the tools' default,
// lead to the simulator. The machine's own /run is untouched. Not being
// root, the namespace sits in a user namespace in which the caller is root.
// velmora-pc is started on a free port without a browser, with `extra_args`,
// USBMUXD_SOCKET_ADDRESS removed from its environment and `env` applied. The
// namespace goes away with the program.
class NamespacedApp : public ServingProcess {
 public:
  NamespacedApp(const std::string& usbmux_socket,
                std::vector<std::string> extra_args,
                std::map<std::string, std::string> env = {});
};

// Processes whose environment holds NAME=VALUE (every process a program
// started inherits its environment, so a variable set for velmora-pc marks
// the tools it runs). Linux (/proc); zombies are not counted.
std::vector<pid_t> ProcessesWithEnv(const std::string& name,
                                    const std::string& value);

}  // namespace velmora::test

#endif  // VELMORA_TESTS_SUPPORT_DEVICE_SIM_H_
