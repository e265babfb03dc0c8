#include "main/options.h"

#include <CLI/CLI.hpp>
#include <array>
#include <memory>
#include <sstream>
#include <string_view>

namespace velmora {
namespace {

constexpr std::string_view kDefaultServer = VELMORA_DEFAULT_SERVER_URL;
constexpr std::array<std::string_view, 5> kLongNames = {
    "port", "server", "no-browser", "demo", "help"};

// A bad command line ends the program with this status whatever the problem
// (CLI11 would give each kind of error its own code).
constexpr int kBadCommandLine = 2;

// Technicians type the options as the program's documentation shows them:
// "-port 0" as well as "--port 0". CLI11 takes single-dash names for one-letter
// options only, so a single dash before a known long name gets its second dash
// here.
std::string canonical(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return arg;
  std::string_view name(arg);
  name.remove_prefix(1);
  name = name.substr(0, name.find('='));
  for (std::string_view known : kLongNames) {
    if (name == known) return "-" + arg;
  }
  return arg;
}

// Characters on screen: Vietnamese letters take two or three bytes in UTF-8
// but one column, and every text here is in precomposed form.
size_t screenWidth(std::string_view text) {
  size_t width = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
  }
  return width;
}

// The usage listing in Vietnamese. CLI11's own formatter with its English
// labels replaced, and the option lines padded by characters on screen instead
// of bytes so that the texts stay in one column.
class VietnameseFormatter : public CLI::Formatter {
 public:
  VietnameseFormatter() {
    label("Usage", "Cách dùng");
    label("OPTIONS", "TÙY CHỌN");
    label("INT", "SỐ");
    label("TEXT", "CHUỖI");
  }

  std::string make_option(const CLI::Option* opt,
                          bool is_positional) const override {
    std::string line =
        "  " + make_option_name(opt, is_positional) + make_option_opts(opt);
    const std::string text = make_option_desc(opt);
    if (!text.empty()) {
      const size_t width = screenWidth(line);
      if (width >= column_width_) {
        line += "\n" + std::string(column_width_, ' ');
      } else {
        line += std::string(column_width_ - width, ' ');
      }
      for (char c : text) {
        line += c;
        if (c == '\n') line += std::string(column_width_, ' ');
      }
    }
    return line + "\n";
  }
};

// The option an error message of CLI11 is about. CLI11 starts the message of a
// missing or rejected value with the option's name and a colon, and writes a
// failed conversion as "...: NAME = VALUE"; only the names defined here are
// looked for.
const CLI::Option* optionNamedIn(const CLI::App& app, const std::string& what) {
  for (const CLI::Option* opt : app.get_options()) {
    const std::string name = opt->get_name();
    if (what.rfind(name + ":", 0) == 0 ||
        what.find(" " + name + " = ") != std::string::npos) {
      return opt;
    }
  }
  return nullptr;
}

// The problem with the command line, in one Vietnamese sentence. Anything not
// foreseen here gets a general sentence rather than CLI11's English.
std::string problemText(const CLI::App& app, const CLI::Error& e) {
  // By type: CLI11 names an ExtrasError after the program.
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    const std::vector<std::string> extra = app.remaining();
    if (!extra.empty()) {
      const std::string& first = extra.front();
      if (first.size() > 1 && first[0] == '-') {
        return "Tùy chọn không hợp lệ: " + first;
      }
      return "Đối số không hợp lệ: " + first;
    }
  }
  const CLI::Option* opt = optionNamedIn(app, e.what());
  if (opt != nullptr) {
    const std::string name = opt->get_name();
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
      return "Thiếu giá trị cho tùy chọn " + name;
    }
    if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr &&
        !opt->results().empty()) {
      // The last value is the one taken, so the one that was rejected.
      return "Giá trị không hợp lệ cho tùy chọn " + name + ": " +
             opt->results().back();
    }
  }
  return "Dòng lệnh không hợp lệ";
}

std::string failureText(const CLI::App* app, const CLI::Error& e) {
  return problemText(*app, e) + "\n" + app->help();
}

void DefineOptions(CLI::App& app, AppConfig& config,
                   const std::string& server) {
  app.formatter(std::make_shared<VietnameseFormatter>());
  app.failure_message(failureText);
  app.option_defaults()->group("Tùy chọn");
  app.set_help_flag("-h,--help", "In hướng dẫn này rồi thoát");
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
    reversed.push_back(canonical(*it));
  }
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // CLI11 writes the help to `out` and the failure message to `err`.
    std::ostringstream out;
    std::ostringstream err;
    (void)app.exit(e, out, err);
    const bool help = dynamic_cast<const CLI::CallForHelp*>(&e) != nullptr;
    parsed.exit_now = true;
    parsed.exit_code = help ? 0 : kBadCommandLine;
    parsed.output = help ? out.str() : err.str();
  }
  return parsed;
}

}  // namespace velmora
