// velmora-dev-service: a local stand-in of the analysis service. Prints its
// base URL on one line, then serves until it is ended from outside.
#include <cstdio>
#include <string>
#include <vector>

#include "net/http_server.h"
#include "tools/dev-service/dev_service.h"

int main(int argc, char** argv) {
  using namespace velmora;
  Result<DevServiceConfig> config =
      ParseDevServiceArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!config.ok()) {
    std::fprintf(stderr, "velmora-dev-service: %s\n",
                 config.error().message().c_str());
    return 2;
  }
  DevService service(config.value());
  // A test that reads the record must not mistake a missing file for "no
  // requests".
  if (!service.recording()) {
    std::fprintf(stderr, "velmora-dev-service: cannot write --record %s\n",
                 config->record_file.c_str());
    return 2;
  }
  HttpServer server([&service](const HttpRequest& request, const Context& ctx) {
    return service.Handle(request, ctx);
  });
  Result<uint16_t> port = server.Listen("127.0.0.1", config->port);
  if (!port.ok()) {
    std::fprintf(stderr, "velmora-dev-service: %s\n",
                 port.error().message().c_str());
    return 1;
  }
  std::printf("velmora-dev-service listening on http://127.0.0.1:%u\n",
              static_cast<unsigned>(port.value()));
  std::fflush(stdout);
  Status served = server.Serve();
  if (!served.ok()) {
    std::fprintf(stderr, "velmora-dev-service: %s\n",
                 served.error().message().c_str());
    return 1;
  }
  return 0;
}
