/*
 * Collects what a started program prints and finds the address it serves on. Append and
 * StreamEnded change the shared output and stream count under one mutex and wake waiters through
 * one condition variable; WaitForLine and AwaitStreamsEnded block on that same pair.
 * ServingProcess builds on this: it starts a program with port 0, waits for the line that names
 * its URL and takes the port from it.
 */
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "tests/support/test_paths.h"

namespace velmora::test {

void ChildProcess::Append(const char* data, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  output_.append(data, n);
  cv_.notify_all();
}

void ChildProcess::StreamEnded() {
  std::lock_guard<std::mutex> lock(mu_);
  --streams_open_;
  cv_.notify_all();
}

void ChildProcess::AwaitStreamsEnded(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  // A deadline that is past or close is moved to 2 s from now. The predicate is tested before
  // sleeping, so streams that have already ended cause no wait.
  cv_.wait_until(lock,
                 std::max(deadline, std::chrono::steady_clock::now() +
                                        std::chrono::seconds(2)),
                 [this] { return streams_open_ == 0; });
}

std::optional<std::string> ChildProcess::WaitForLine(
    const std::string& pattern, std::chrono::milliseconds timeout) {
  std::regex re(pattern);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Held during the search and released only while waiting, so no output can slip in unnoticed
  // between the two.
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    // Each round searches from the beginning, so a line printed before the call counts as well.
    size_t start = 0;
    while (true) {
      size_t end = output_.find('\n', start);
      // Text after the last line feed is an unfinished line and waits until the rest has arrived.
      if (end == std::string::npos) break;
      std::string line = output_.substr(start, end - start);
      // Windows programs end their lines with CR LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::smatch m;
      if (std::regex_search(line, m, re)) {
        return m.size() > 1 ? m[1].str() : line;
      }
      start = end + 1;
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return std::nullopt;
    }
  }
}

std::string ChildProcess::Output() const {
  std::lock_guard<std::mutex> lock(mu_);
  return output_;
}

namespace {

#if defined(_WIN32)
constexpr const char* kExecutableSuffix = ".exe";
#else
constexpr const char* kExecutableSuffix = "";
#endif

std::vector<std::string> appArgs(std::vector<std::string> extra,
                                 bool open_browser) {
  // Port 0 lets the system pick a free port, so tests do not collide; the real number comes from
  // the start-up line.
  std::vector<std::string> argv = {AppBinary(), "--port", "0"};
  if (!open_browser) argv.push_back("--no-browser");
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

std::vector<std::string> devServiceArgs(std::vector<std::string> extra) {
  std::vector<std::string> argv = {
      BuildPath("tools/dev-service/velmora-dev-service") + kExecutableSuffix,
      "--port", "0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

uint16_t portOf(const std::string& url) {
  // Searched from the right, because the scheme has a colon too. A URL ending in `:8080` gives
  // 8080.
  size_t colon = url.rfind(':');
  return colon == std::string::npos
             ? 0
             : static_cast<uint16_t>(std::atoi(url.c_str() + colon + 1));
}

}  // namespace

std::string TextAsPrinted(const std::string& text) {
#if defined(_WIN32)
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
#else
  return text;
#endif
}

std::string AppBinary() {
  return BuildPath("src/main/velmora-pc") + kExecutableSuffix;
}

ServingProcess::ServingProcess(std::vector<std::string> argv,
                               std::map<std::string, std::string> env,
                               const std::string& url_pattern,
                               const std::string& name)
    : child_(std::move(argv), std::move(env)) {
  auto url = child_.WaitForLine(url_pattern, std::chrono::seconds(20));
  if (!url) {
    // Recorded without ending the test, since a constructor cannot return a failure; callers check
    // port() for 0.
    ADD_FAILURE() << name << " did not start:\n" << child_.Output();
    return;
  }
  base_url_ = *url;
  port_ = portOf(base_url_);
}

AppProcess::AppProcess(std::vector<std::string> extra_args,
                       std::map<std::string, std::string> env,
                       bool open_browser)
    : ServingProcess(
          appArgs(std::move(extra_args), open_browser), std::move(env),
          "Đang chạy tại (http://127\\.0\\.0\\.1:[0-9]+)", "velmora-pc") {}

DevServiceProcess::DevServiceProcess(std::vector<std::string> extra_args)
    : ServingProcess(devServiceArgs(std::move(extra_args)), {},
                     "(http://127\\.0\\.0\\.1:[0-9]+)", "velmora-dev-service") {
}

}  // namespace velmora::test
