#ifndef VELMORA_READER_TOOL_RUNNERS_H_
#define VELMORA_READER_TOOL_RUNNERS_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/any_value.h"
#include "base/context.h"
#include "base/error.h"
#include "reader/cable_log.h"

namespace velmora {

// Time limits of one run of each tool.
inline constexpr std::chrono::seconds kIdeviceInfoTimeout{6};
inline constexpr std::chrono::seconds kIdeviceDiagTimeout{6};
inline constexpr std::chrono::seconds kCrashReportTimeout{8};
// Name pattern of the crash-copy folder in the system's temporary folder.
inline constexpr std::string_view kCrashCopyPattern = "velmora-pc-crash-*";
// At most this many collected logs, each cut to this many bytes.
inline constexpr size_t kMaxCrashFiles = 8;
inline constexpr size_t kCrashFileCap = 65536;
// Most bytes of standard output kept from one tool run. A tool that prints more
// is killed and its run fails like any other failed run: ideviceinfo's
// failure is the lockdown read's error, idevicediagnostics' leaves its fields
// empty. Every run's output is held in memory, parsed into a map and, for the
// I/O Registry entries, copied into the cable log as raw text, the upload and
// the reply to the page, so one run's share of a scan's memory is a small
// multiple of this cap. Real outputs are far smaller: the full default
// lockdown domain of an iPhone (ideviceinfo -x) is about 5 KB, I/O Registry
// entries a few KB to a few hundred KB; the largest thing a device sends, a
// panic log of 1 to 2 MB, comes as a file and is cut at kCrashFileCap. 4 MiB
// leaves room for a device with far more than any seen, and keeps a scan of a
// device that prints without end to tens of megabytes.
inline constexpr size_t kMaxToolOutput = 4 << 20;

// The path of a libimobiledevice tool's executable: the search path first, then
// the folder of the program's own executable and the usual install folders; ""
// when none holds it. On Windows ".exe" is appended unless the name already
// ends with it. On other hosts a candidate that is not an absolute path (the
// Windows install folders) is never tried, so nothing in the working folder
// can stand in for a tool.
std::string findToolBinary(std::string_view name);

// The file name that findToolBinary looks for. Off Windows (`windows` false)
// that is `name` unchanged. On Windows ".exe" is appended unless the name,
// lower-cased, already ends in ".exe"; a name shorter than four characters
// always gets it.
std::string toolFileName(std::string_view name, bool windows);

// The places tried after the search path for `file_name`, each folder followed
// by `file_name`, in this order: the folder of `own_executable` (only when its
// last "/" or "\" comes after the first character), "/opt/homebrew/bin/",
// "/usr/local/bin/", "C:\Program Files\libimobiledevice\" and
// "C:\libimobiledevice\".
std::vector<std::string> toolCandidates(std::string_view file_name,
                                        std::string_view own_executable);

// Runs ideviceinfo at `tool` with "-x", then "-u" `udid` when the udid is not
// blank, then "-q" `domain` when the domain is not blank (both passed
// untrimmed), under kIdeviceInfoTimeout and `ctx`. Returns the printed property
// list as a map. Fails with the run's error unchanged (see RunProcess: "exit
// status 255", "signal: killed (time limit of 6 s reached)", ...) or with
// ParsePlistBytes's error.
Result<AnyMap> runIdeviceInfoPlist(const Context& ctx, const std::string& tool,
                                   std::string_view udid,
                                   std::string_view domain);

// What one idevicediagnostics ioregentry run gave.
struct IORegRead {
  // The printed property list; absent when the run failed or the text did not
  // parse.
  std::optional<AnyMap> map;
  // The whole output, untrimmed; "" when the run failed or printed only white
  // space.
  std::string raw;
  bool operator==(const IORegRead&) const = default;
};

// Runs idevicediagnostics at `tool` with "-u" `udid` (when not blank),
// "ioregentry", `entry`, under kIdeviceDiagTimeout and `ctx`. Never fails: a
// failed run or blank output gives {absent, ""}; output that is not a property
// list gives {absent, raw}.
IORegRead runIdeviceDiagIOReg(const Context& ctx, const std::string& tool,
                              std::string_view udid, std::string_view entry);

// Runs idevicecrashreport at `tool` with "-k", "-u" `udid` (when not blank) and
// a new private folder (kCrashCopyPattern), under kCrashReportTimeout and
// `ctx`; whether the run succeeds does not matter. Then reads the folder's own
// regular files whose lower-cased names begin with "panic-full" or
// "resetcounter", in ascending byte order of names, at most kMaxCrashFiles of
// them and at most kCrashFileCap bytes of each. Links, FIFOs, devices and
// folders are skipped, and so is a file that cannot be read. The folder is
// removed before the call returns, on every path, without following any link
// inside it. Absent when the folder cannot be made (then no tool runs) or
// listed; otherwise a list, empty when nothing qualified.
std::optional<std::vector<CrashFileEntry>> collectCrashReportsCLI(
    const Context& ctx, const std::string& tool, std::string_view udid);

}  // namespace velmora

#endif  // VELMORA_READER_TOOL_RUNNERS_H_
