// Feeds arbitrary bodies to the decoding of the local API's request bodies, the
// way the sign-in, code and scan handlers of the app server
// (main/app_server.cpp) read them: the first JSON value of the body, keys
// matched without regard to letter case, with the same members; the scan body
// leniently (a member of the wrong type stays empty). The first byte picks the
// body kind (login, code, scan), the rest is the body. No service is contacted,
// so a run stays fast. Besides crashes and sanitizer reports it checks what the
// handlers rely on:
//   - a body the JSON reader refuses is refused (login, code) or read as an
//     empty request (scan), and a refused login or code body is refused the
//     same way again;
//   - whatever follows the first value does not change what was read;
//   - every decoded text is well-formed UTF-8 and goes through the JSON writer
//     into the service request unchanged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/any_value.h"
#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace {

using velmora::AnyValue;
using velmora::BindJson;
using velmora::DecodeJsonRecord;
using velmora::JsonField;
using velmora::JsonParseMode;
using velmora::Status;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// As the scan handler reads its body.
JsonField lenient(JsonField field) {
  return JsonField{field.name,
                   [assign = std::move(field.assign)](const AnyValue& v) {
                     (void)assign(v);
                     return Status::Ok();
                   }};
}

struct LoginBody {
  std::string nick, password;
  bool operator==(const LoginBody&) const = default;
};
struct CodeBody {
  std::string code, passCode;
  bool operator==(const CodeBody&) const = default;
};
struct ScanBody {
  std::string udid;
  std::optional<bool> demo;
  bool withLockCheck = false;
  std::string lang;
  bool autoOpenReport = false;
  std::string token;
  bool operator==(const ScanBody&) const = default;
};

Status decode(std::string_view body, LoginBody& out) {
  return DecodeJsonRecord(
      body, JsonParseMode::kFirstValue,
      {BindJson("nick", &out.nick), BindJson("password", &out.password)});
}
Status decode(std::string_view body, CodeBody& out) {
  return DecodeJsonRecord(
      body, JsonParseMode::kFirstValue,
      {BindJson("code", &out.code), BindJson("passCode", &out.passCode)});
}
Status decode(std::string_view body, ScanBody& out) {
  return DecodeJsonRecord(
      body, JsonParseMode::kFirstValue,
      {lenient(BindJson("udid", &out.udid)),
       lenient(BindJson("demo", &out.demo)),
       lenient(BindJson("withLockCheck", &out.withLockCheck)),
       lenient(BindJson("lang", &out.lang)),
       lenient(BindJson("autoOpenReport", &out.autoOpenReport)),
       lenient(BindJson("token", &out.token))});
}

// A text taken from the body reaches the service as it was read.
void checkText(const std::string& text) {
  check(velmora::IsValidUtf8(text));
  velmora::JsonObject request;
  request.Set("value", text);
  velmora::Result<AnyValue> sent =
      velmora::ParseJson(request.Encode(), JsonParseMode::kWholeBody);
  check(sent.ok() && sent->is_map());
  auto it = sent->as_map().find("value");
  check(it != sent->as_map().end() && it->second.is_string() &&
        it->second.as_string() == text);
}

void checkTexts(const LoginBody& b) {
  checkText(b.nick);
  checkText(b.password);
}
void checkTexts(const CodeBody& b) {
  checkText(b.code);
  checkText(b.passCode);
}
void checkTexts(const ScanBody& b) {
  checkText(b.udid);
  checkText(b.lang);
  checkText(b.token);
}

template <typename Body>
void run(std::string_view body, bool lenient_body) {
  bool parsed = velmora::ParseJson(body, JsonParseMode::kFirstValue).ok();
  Body first;
  Status decoded = decode(body, first);
  if (!parsed) check(!decoded.ok() && first == Body{});
  if (!decoded.ok()) {
    check(!decoded.error().message().empty());
    Body again;
    Status second = decode(body, again);
    check(!second.ok() &&
          second.error().message() == decoded.error().message());
    // A lenient body fails only when it is not JSON, or not an object.
    if (lenient_body && parsed) {
      velmora::Result<AnyValue> v =
          velmora::ParseJson(body, JsonParseMode::kFirstValue);
      check(!v->is_map() && !v->is_null());
    }
    return;
  }
  checkTexts(first);

  // A stream decoder stops after the first value: what follows is not read.
  std::string extended(body);
  extended += "\n]}\"\xff{garbage";
  Body with_tail;
  Status tail_decoded = decode(extended, with_tail);
  check(tail_decoded.ok() && with_tail == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      run<LoginBody>(body, false);
      break;
    case 1:
      run<CodeBody>(body, false);
      break;
    default:
      run<ScanBody>(body, true);
      break;
  }
  return 0;
}
