#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "main/app_server.h"
#include "main/options.h"
#include "net/http_server.h"
#include "uploader/browser_opener.h"

int main(int argc, char** argv) {
  using namespace velmora;
  std::vector<std::string> args(argv + 1, argv + argc);
  ParsedOptions options = ParseOptions(args);
  if (options.exit_now) {
    std::FILE* out = options.exit_code == 0 ? stdout : stderr;
    std::fputs(options.output.c_str(), out);
    return options.exit_code;
  }
  const AppConfig& cfg = options.config;
  std::unique_ptr<AppServer> app = NewAppServer(cfg);

  HttpServer server(
      [&app](const HttpRequest& request, const Context& ctx) {
        return app->ServeHTTP(request, ctx);
      },
      LocalServerOptions());
  Result<std::string> base_url = listenLocal(server, cfg.Port);
  if (!base_url.ok()) {
    LogLine(Format("[velmora-pc] Không mở được cổng cục bộ: %v",
                   base_url.error().message()));
    return 1;
  }
  // Scripts and tests read this line to learn the page's address, so its words
  // and form are fixed: scripts/demo, tests/support/child_process.cpp (every
  // integration test), tests/app_frame_test.cpp (the whole line),
  // tests/e2e/support/harness.mjs and tests/windows/wine_integration_test.py.
  LogLine(Format("[velmora-pc] Đang chạy tại %s (VPS: %s, Demo: %v)",
                 base_url.value(), app->vps().BaseURL, cfg.DemoMode));

  // The browser opens a moment after the server is up; the server never waits
  // for it.
  std::jthread browser;
  if (!cfg.NoBrowser) {
    browser = std::jthread([url = base_url.value()] {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      (void)OpenBrowserURL(url);
    });
  }

  Status served = server.Serve();
  if (!served.ok()) {
    LogLine(
        Format("[velmora-pc] Lỗi HTTP server: %v", served.error().message()));
    return 1;
  }
  return 0;
}
