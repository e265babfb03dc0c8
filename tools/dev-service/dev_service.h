#ifndef VELMORA_TOOLS_DEV_SERVICE_DEV_SERVICE_H_
#define VELMORA_TOOLS_DEV_SERVICE_DEV_SERVICE_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/any_value.h"
#include "base/context.h"
#include "base/error.h"
#include "net/http_server.h"

namespace velmora {

// Someone who may sign in: an account (nick and password) or a single-check
// code.
struct DevPrincipal {
  bool is_code = false;
  std::string nick;      // accounts
  std::string password;  // accounts
  std::string code;      // codes, normalised KVT-XXXX-XXXX
  int64_t balance = 0;   // quota of an account, credits of a code
  bool unlimited = false;
};

// A fault the service plays, for tests of the client's failure paths. `path`
// limits it to one route ("" for every API route).
struct DevFault {
  enum class Kind {
    kHttp500,  // 500 with an HTML body
    kRefuse,   // 200 with ok false and a messageVi
    kNoToken,  // sign-in accepted without a token
    kHuge,     // a reply body over 4 MiB
    kDelay,    // wait `delay` before replying
    kClose,    // close the connection without a reply
  };
  Kind kind = Kind::kHttp500;
  std::string path;
  std::chrono::milliseconds delay{0};
};

struct DevServiceConfig {
  uint16_t port = 0;
  std::vector<DevPrincipal> principals;
  std::vector<DevFault> faults;
  std::string record_file;  // "" for none
};

// Reads the command line: --port N, --account NICK:PASSWORD[:QUOTA|unlimited],
// --code KVT-XXXX-XXXX[:CREDITS], --record FILE, --fault NAME[@PATH] with NAME
// one of http500, refuse, no-token, huge, delay[:MS], close. Without accounts
// and codes, the account demo/demo123 with quota 5 and the code KVT-1234-5678
// with 3 credits. Fails with a message naming the bad argument.
Result<DevServiceConfig> ParseDevServiceArgs(
    const std::vector<std::string>& args);

// The analysis a real service would make, by fixed rules, of one cable log.
struct DevReport {
  std::string imei;
  std::string summary;
  std::string conclusion;
  AnyList rows;  // maps with "k", "v", "tone"
};
DevReport AnalyseCableLog(const AnyMap& cable_log, bool english);

// The stand-in service: sign-in, code redemption, lock check with quota and
// cache, cable-log upload with its report, the report page. State lives in
// memory. Thread-safe.
class DevService {
 public:
  explicit DevService(DevServiceConfig config);
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  HttpResponse Handle(const HttpRequest& request, const Context& ctx);
  // False when a record file was asked for but could not be opened.
  bool recording() const {
    return config_.record_file.empty() || record_ != nullptr;
  }

 private:
  struct Session {
    size_t principal;  // index into config_.principals
  };
  struct StoredReport {
    std::string token;  // of the uploader
    DevReport report;
    std::string lang;
  };
  struct CachedCheck {
    std::chrono::steady_clock::time_point at;
    AnyMap online;
  };

  HttpResponse route(const HttpRequest& request);
  HttpResponse login(const HttpRequest& request);
  HttpResponse redeem(const HttpRequest& request);
  HttpResponse checkLock(const HttpRequest& request);
  HttpResponse uploadCableLog(const HttpRequest& request);
  HttpResponse reportPage(const HttpRequest& request);
  void record(const HttpRequest& request);
  const DevFault* faultFor(const std::string& path, DevFault::Kind kind) const;
  // The principal behind a bearer token, if any. REQUIRES: mu_ held.
  std::optional<size_t> principalOf(const std::string& token) const;

  DevServiceConfig config_;
  std::mutex mu_;
  std::map<std::string, Session> sessions_;        // by token
  std::map<std::string, StoredReport> reports_;    // by result id
  std::map<std::string, CachedCheck> lock_cache_;  // by principal and key
  uint64_t next_id_ = 1;
  std::FILE* record_ = nullptr;
};

}  // namespace velmora

#endif  // VELMORA_TOOLS_DEV_SERVICE_DEV_SERVICE_H_
