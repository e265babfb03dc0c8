#include "main/options.h"

#include <CLI/CLI.hpp>
#include <array>
#include <string_view>

namespace velmora {
namespace {

constexpr std::string_view kDefaultServer = VELMORA_DEFAULT_SERVER_URL;
constexpr std::array<std::string_view, 5> kLongNames = {
    "port", "server", "no-browser", "demo", "help"};

// Technicians type the options as the program's documentation shows them:
// "-port 0" as well as "--port 0". CLI11 takes single-dash names for one-letter
// options only, so a single dash before a known long name gets its second dash
// here.
std::string Canonical(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return arg;
  std::string_view name(arg);
  name.remove_prefix(1);
  name = name.substr(0, name.find('='));
  for (std::string_view known : kLongNames) {
    if (name == known) return "-" + arg;
  }
  return arg;
}

void DefineOptions(CLI::App& app, AppConfig& config,
                   const std::string& server) {
  app.add_option(
         "--port", config.Port,
         "Cổng HTTP cục bộ (127.0.0.1:17466 hoặc 0 để chọn cổng tự động)")
      ->default_val(17466)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--server", config.ServerURL,
                 "Địa chỉ máy chủ VPS phân tích (mặc định " + server + ")")
      ->default_val(server)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag(
      "--no-browser", config.NoBrowser,
      "Không tự động mở trình duyệt khi khởi động hoặc sau khi kiểm định");
  app.add_flag("--demo", config.DemoMode,
               "Bật chế độ mô phỏng thiết bị iPhone để kiểm thử không cần cáp");
}

}  // namespace

std::string UsageText(const std::string& default_server) {
  AppConfig ignored;
  CLI::App app("velmora-pc", "velmora-pc");
  DefineOptions(app, ignored, default_server);
  return app.help();
}

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  const std::string server(kDefaultServer);
  CLI::App app("velmora-pc", "velmora-pc");
  DefineOptions(app, parsed.config, server);

  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> reversed;
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    reversed.push_back(Canonical(*it));
  }
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    parsed.exit_now = true;
    parsed.exit_code = 0;
    parsed.output = app.help();
  } catch (const CLI::ParseError& e) {
    parsed.exit_now = true;
    parsed.exit_code = 2;
    parsed.output = std::string(e.what()) + "\n" + app.help();
  }
  return parsed;
}

}  // namespace velmora
