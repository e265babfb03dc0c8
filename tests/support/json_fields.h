#ifndef VELMORA_TESTS_SUPPORT_JSON_FIELDS_H_
#define VELMORA_TESTS_SUPPORT_JSON_FIELDS_H_

#include <cstdint>
#include <string>

#include "base/any_value.h"

namespace velmora::test {

// Reading the members of JSON replies in tests, tolerant of anything missing.
// The reply as a map; an empty map when `body` is not one JSON object.
AnyMap Json(const std::string& body);
// The member's text; "" when it is missing or not a string.
std::string Text(const AnyMap& m, const std::string& key);
// The member's value when it is a bool; false otherwise.
bool Bool(const AnyMap& m, const std::string& key);
// The member when it is a map; an empty map otherwise.
const AnyMap& MapAt(const AnyMap& m, const std::string& key);
// The member when it is an integer; -999 otherwise (no reply here holds that).
int64_t IntAt(const AnyMap& m, const std::string& key);

}  // namespace velmora::test

#endif  // VELMORA_TESTS_SUPPORT_JSON_FIELDS_H_
