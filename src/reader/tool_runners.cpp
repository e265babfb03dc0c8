#include "reader/tool_runners.h"

#include "base/platform.h"
#include "base/text.h"
#include "os/process.h"
#include "os/temp_dir.h"
#include "reader/plist_reader.h"

namespace velmora {
namespace {

ProcessOptions toolOptions(std::chrono::milliseconds timeout, bool collect) {
  ProcessOptions options;
  options.timeout = timeout;
  options.collect_output = collect;
  options.max_output = kMaxToolOutput;
  return options;
}

void addUdid(std::vector<std::string>& args, std::string_view udid) {
  if (IsBlank(udid)) return;  // the tool's default device
  args.emplace_back("-u");
  args.emplace_back(udid);
}

bool isCollectedLog(std::string_view name) {
  std::string lower = ToLower(name);
  return lower.starts_with("panic-full") || lower.starts_with("resetcounter");
}

}  // namespace

std::string toolFileName(std::string_view name, bool windows) {
  std::string file(name);
  if (windows && (file.size() < 4 || !ToLower(file).ends_with(".exe"))) {
    file += ".exe";
  }
  return file;
}

std::vector<std::string> toolCandidates(std::string_view file_name,
                                        std::string_view own_executable) {
  std::vector<std::string> candidates;
  size_t sep = own_executable.find_last_of("/\\");
  if (sep != std::string_view::npos && sep > 0) {
    candidates.push_back(std::string(own_executable.substr(0, sep + 1)) +
                         std::string(file_name));
  }
  for (std::string_view folder :
       {"/opt/homebrew/bin/", "/usr/local/bin/",
        "C:\\Program Files\\libimobiledevice\\", "C:\\libimobiledevice\\"}) {
    candidates.push_back(std::string(folder) + std::string(file_name));
  }
  return candidates;
}

std::string findToolBinary(std::string_view name) {
  std::string file = toolFileName(name, HostIsWindows());
  if (std::string found = LookPath(file); !found.empty()) return found;
  const bool windows = HostIsWindows();
  for (const std::string& candidate :
       toolCandidates(file, OwnExecutablePath())) {
    // Off Windows the Windows install folders are plain names that the system
    // would resolve in the working folder, where anyone who can leave a file
    // there could plant a "tool"; only places that do not depend on the
    // working folder are tried.
    if (!windows && !candidate.starts_with('/')) continue;
    if (IsExistingNonDirectory(candidate)) return candidate;
  }
  return "";
}

Result<AnyMap> runIdeviceInfoPlist(const Context& ctx, const std::string& tool,
                                   std::string_view udid,
                                   std::string_view domain) {
  std::vector<std::string> args = {tool, "-x"};
  addUdid(args, udid);
  if (!IsBlank(domain)) {
    args.emplace_back("-q");
    args.emplace_back(domain);
  }
  ProcessResult run =
      RunProcess(ctx, args, toolOptions(kIdeviceInfoTimeout, /*collect=*/true));
  if (!run.ok()) return run.error;
  return ParsePlistBytes(run.output);
}

IORegRead runIdeviceDiagIOReg(const Context& ctx, const std::string& tool,
                              std::string_view udid, std::string_view entry) {
  std::vector<std::string> args = {tool};
  addUdid(args, udid);
  args.emplace_back("ioregentry");
  args.emplace_back(entry);
  ProcessResult run =
      RunProcess(ctx, args, toolOptions(kIdeviceDiagTimeout, /*collect=*/true));
  if (!run.ok() || IsBlank(run.output)) return {};
  IORegRead read;
  Result<AnyMap> parsed = ParsePlistBytes(run.output);
  if (parsed.ok()) read.map = std::move(parsed).value();
  read.raw = std::move(run.output);
  return read;
}

std::optional<std::vector<CrashFileEntry>> collectCrashReportsCLI(
    const Context& ctx, const std::string& tool, std::string_view udid) {
  // The folder object removes the folder on every way out of this function.
  Result<TempDir> folder = TempDir::Create(kCrashCopyPattern);
  if (!folder.ok()) return std::nullopt;

  std::vector<std::string> args = {tool, "-k"};
  addUdid(args, udid);
  args.push_back(folder->path());
  // Success or failure alike: a copy cut short by the limit is still worth
  // reading.
  (void)RunProcess(ctx, args,
                   toolOptions(kCrashReportTimeout, /*collect=*/false));

  Result<std::vector<DirEntry>> entries = ListDir(folder->path());
  if (!entries.ok()) return std::nullopt;
  std::vector<CrashFileEntry> logs;
  for (const DirEntry& entry : *entries) {
    if (logs.size() >= kMaxCrashFiles) break;
    // The tool writes what the device sends; only plain files are ever opened,
    // so a link cannot point the read elsewhere and a FIFO or device cannot
    // stall it.
    if (entry.type != EntryType::kRegular || !isCollectedLog(entry.name))
      continue;
    Result<std::string> text =
        ReadRegularFileHead(folder->path() + "/" + entry.name, kCrashFileCap);
    if (!text.ok()) continue;
    logs.push_back(CrashFileEntry{entry.name, std::move(text).value()});
  }
  return logs;
}

}  // namespace velmora
