/*
 * Parses a reply body into a map and looks up single members by key, checking the kind before each
 * conversion so that a wrong type yields the fallback value instead of a bad access.
 */
#include "tests/support/json_fields.h"

#include "base/json_reader.h"

namespace velmora::test {

AnyMap Json(const std::string& body) {
  Result<AnyValue> v = ParseJson(body, JsonParseMode::kWholeBody);
  return v.ok() && v->is_map() ? v->as_map() : AnyMap();
}

std::string Text(const AnyMap& m, const std::string& key) {
  const AnyValue* v = FindKey(m, key);
  return v != nullptr && v->is_string() ? v->as_string() : "";
}

bool Bool(const AnyMap& m, const std::string& key) {
  const AnyValue* v = FindKey(m, key);
  return v != nullptr && v->kind() == AnyValue::Kind::kBool && v->as_bool();
}

const AnyMap& MapAt(const AnyMap& m, const std::string& key) {
  // Static because the function returns a reference, which must outlive the call. A returned
  // member, by contrast, lives only as long as `m`.
  static const AnyMap kEmpty;
  const AnyValue* v = FindKey(m, key);
  return v != nullptr && v->is_map() ? v->as_map() : kEmpty;
}

int64_t IntAt(const AnyMap& m, const std::string& key) {
  const AnyValue* v = FindKey(m, key);
  return v != nullptr && v->kind() == AnyValue::Kind::kInt ? v->as_int() : -999;
}

}  // namespace velmora::test
