#ifndef VELMORA_BASE_JSON_READER_H_
#define VELMORA_BASE_JSON_READER_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/any_value.h"
#include "base/error.h"

namespace velmora {

enum class JsonParseMode {
  // The first JSON value of the body is read; whatever follows it is not looked
  // at (local request bodies, read like a stream decoder does).
  kFirstValue,
  // The body must be exactly one JSON value, white space around it allowed
  // (service replies).
  kWholeBody,
};

// Parses JSON text into a dynamic value: objects become maps (a repeated key
// keeps its last value), arrays lists, integers int64 (uint64 above the int64
// range), other numbers doubles (correctly rounded; beyond the double range is
// an error). Ill-formed UTF-8 inside a string or key becomes U+FFFD, one per
// offending byte. Fails on malformed JSON, an empty or blank body, nesting
// deeper than kMaxJsonDepth, or (kWholeBody) anything but white space after the
// value. Never throws.
Result<AnyValue> ParseJson(std::string_view body, JsonParseMode mode);

// How deeply arrays and objects may nest in parsed JSON. Real bodies nest a few
// levels; the parser recurses once per level, and this bound keeps it well
// inside a 1 MiB thread stack even in an unoptimised or sanitised build.
inline constexpr size_t kMaxJsonDepth = 1000;

// One member of a record being decoded: its JSON key and how to store a value.
// `assign` is called with the member's value (never null: a null leaves the
// member as it was) and fails when the value has the wrong JSON type.
struct JsonField {
  std::string_view name;
  std::function<Status(const AnyValue&)> assign;
};

// Fills a record from a JSON object the classic way: each key of the object is
// matched to the field of exactly that name, else to a field whose name equals
// it without regard to letter case; keys without a field are ignored; null
// values leave their field unchanged; a value of the wrong JSON type for its
// field is an error. When a key appears both exactly and in another letter
// case, the exact one wins. `value` must be an object, or null (which, like a
// null member, leaves the record as it was); anything else is an error. Errors
// name the field: `json: field "nick": expected a string, got number`.
Status DecodeJsonRecord(const AnyValue& value,
                        std::initializer_list<JsonField> fields);
// ParseJson followed by DecodeJsonRecord.
Status DecodeJsonRecord(std::string_view body, JsonParseMode mode,
                        std::initializer_list<JsonField> fields);

// Field bindings for the member types the program's records use. Strings need a
// JSON string; bools a JSON bool; integers a JSON integer that fits int64; maps
// an object; lists an array.
JsonField BindJson(std::string_view name, std::string* out);
JsonField BindJson(std::string_view name, bool* out);
JsonField BindJson(std::string_view name, std::optional<bool>* out);
JsonField BindJson(std::string_view name, int64_t* out);
JsonField BindJson(std::string_view name, AnyMap* out);
JsonField BindJson(std::string_view name, AnyList* out);

// The JSON type name of a value as decoding errors use it: "null", "bool",
// "number", "string" (bytes included), "array" or "object".
std::string_view JsonKindName(const AnyValue& value);
// The error for a value of the wrong JSON type: "expected <want>, got <kind>".
Error JsonTypeError(std::string_view want, const AnyValue& got);

// A list of records, each element decoded by `decode_element` (which gets the
// element value and fills the record); a null element gives a default record.
// The whole list replaces `out` only when every element decoded.
template <typename T>
JsonField BindJsonList(
    std::string_view name, std::optional<std::vector<T>>* out,
    std::type_identity_t<std::function<Status(const AnyValue&, T&)>>
        decode_element) {
  return JsonField{name, [out, decode_element](const AnyValue& v) -> Status {
                     if (!v.is_list()) return JsonTypeError("an array", v);
                     std::vector<T> items;
                     for (const AnyValue& e : v.as_list()) {
                       T item{};
                       if (!e.is_null()) {
                         Status s = decode_element(e, item);
                         if (!s.ok()) return s;
                       }
                       items.push_back(std::move(item));
                     }
                     *out = std::move(items);
                     return Status::Ok();
                   }};
}

}  // namespace velmora

#endif  // VELMORA_BASE_JSON_READER_H_
