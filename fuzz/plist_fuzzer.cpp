// Feeds arbitrary bytes to the property-list reader. Besides crashes and
// sanitizer reports it checks what callers rely on: a failure carries a
// message, a success holds only the kinds the reader produces, the same bytes
// give the same answer, and anything appended after a document that was read
// does not change the answer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/any_value.h"
#include "reader/plist_reader.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void checkKinds(const velmora::AnyMap& root) {
  using Kind = velmora::AnyValue::Kind;
  std::vector<const velmora::AnyValue*> pending;
  for (const auto& [key, value] : root) pending.push_back(&value);
  while (!pending.empty()) {
    const velmora::AnyValue* v = pending.back();
    pending.pop_back();
    check(v->kind() != Kind::kNull && v->kind() != Kind::kUint);
    if (v->is_list()) {
      for (const auto& child : v->as_list()) pending.push_back(&child);
    } else if (v->is_map()) {
      for (const auto& [key, child] : v->as_map()) pending.push_back(&child);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  velmora::Result<velmora::AnyMap> first = velmora::ParsePlistBytes(bytes);
  velmora::Result<velmora::AnyMap> again = velmora::ParsePlistBytes(bytes);
  check(first.ok() == again.ok());
  if (!first.ok()) {
    check(!first.error().message().empty());
    check(first.error().message() == again.error().message());
    return 0;
  }
  check(*first == *again);
  checkKinds(*first);

  std::string extended(bytes);
  extended += "</broken><dict>&undefined;\xff";
  velmora::Result<velmora::AnyMap> with_tail =
      velmora::ParsePlistBytes(extended);
  check(with_tail.ok() && *with_tail == *first);
  return 0;
}
