#ifndef VELMORA_MAIN_OPTIONS_H_
#define VELMORA_MAIN_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

// The start-up settings, copied into the server.
struct AppConfig {
  int64_t Port = 17466;       // 0 or negative: the system chooses
  std::string ServerURL;      // as given; normalised by the service client
  bool NoBrowser = false;     // never open a browser
  bool DemoMode = false;      // the simulated device everywhere
  std::string UsbmuxNetwork;  // empty: the platform's default endpoint
  std::string UsbmuxAddr;     // empty: the platform's default endpoint
};

// The outcome of reading the command line.
struct ParsedOptions {
  AppConfig config;
  // When set, the program prints `output` (to standard output for help,
  // standard error otherwise) and ends with this status instead of running.
  bool exit_now = false;
  int exit_code = 0;
  std::string output;
};

// Reads the four options `port`, `server`, `no-browser` and `demo` from the
// arguments after the program name. Long options are accepted with one or two
// dashes and with the value after "=" or as the next argument. -h/--help asks
// for the usage (exit 0). An unknown option or stray argument, a missing value
// or a value of the wrong kind gives one Vietnamese line naming the problem,
// then the usage (exit 2).
ParsedOptions ParseOptions(const std::vector<std::string>& args);

// The usage listing in Vietnamese, naming `default_server` as the default of
// `server`.
std::string UsageText(const std::string& default_server);

}  // namespace velmora

#endif  // VELMORA_MAIN_OPTIONS_H_
