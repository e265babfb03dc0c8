#ifndef VELMORA_READER_VALUE_PICKERS_H_
#define VELMORA_READER_VALUE_PICKERS_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/any_value.h"

namespace velmora {

// The dictionaries a picker searches, in order; a null pointer counts as an
// empty dictionary.
using MapList = std::initializer_list<const AnyMap*>;
using KeyList = std::initializer_list<std::string_view>;

// Copies the entries of `source` into `target`, walking nested dictionaries and
// the children lists of an I/O-registry dump ("IORegistryEntryChildren",
// "children") breadth-first, so that a value nearer the top always wins; within
// one dictionary in ascending byte order of keys. An entry already in `target`
// is never replaced; nested dictionaries are stored under their key (shared,
// not copied) and walked as well. The children keys themselves are never
// copied; their non-map elements are ignored. Iterative, so a deeply nested
// dump cannot exhaust the stack. REQUIRES: `source` and `target` are different
// maps.
void flattenMap(const AnyMap& source, AnyMap& target);

// The pickers search the dictionaries in order (outer loop) and, in each, the
// keys in order (inner loop); a null value counts as missing.
//
// First found value whose asString is not empty; "" when none.
std::string pickMapString(MapList maps, KeyList keys);
// First found value whose asInt is not 0; 0 when none.
int64_t pickMapInt(MapList maps, KeyList keys);
// First signed integer not 0, real not 0 (truncated; ends the search even when
// that gives 0; a not-a-number gives 0, a real beyond the range the nearest
// limit), or string that parses as a non-zero decimal int64 (out of range:
// passed over); 0 when none.
int64_t pickMapInt64(MapList maps, KeyList keys);
// First bool, signed integer (true when not 0) or string ("true", "1", "yes"
// after trimming and lowering) decides; false when nothing decides.
bool pickMapBool(MapList maps, KeyList keys);

// Text form of a value: "" for null or a missing value (nullptr); strings
// trimmed; bools "true"/"false"; integers in decimal.
// Bytes: with trailing zero bytes dropped, well-formed UTF-8 without control
// characters (tab, line feed and carriage return allowed) gives its trimmed
// text; anything else (binary data, invalid UTF-8, only zeros) gives the base64
// of all the bytes; empty bytes give "".
// Reals: the shortest decimal that reads back to the same double, plain when
// the decimal exponent is from -4 to 5 ("0.0001", "123456", "2.5"), else in
// exponent form ("1e+06", "1.234567e+06", "1e-05"); "+Inf", "-Inf", "NaN".
// Lists and maps: a readable one-line rendering.
std::string asString(const AnyValue* value);
std::string asString(const AnyValue& value);
// Integer form: int64 as is, uint64 with the same bits, reals truncated toward
// zero (not-a-number 0, beyond the range the nearest limit), trimmed decimal
// strings with an optional sign (clamped to the int64 range); 0 for anything
// else or nullptr.
int64_t asInt(const AnyValue* value);
int64_t asInt(const AnyValue& value);

// The first of `values` that is neither nullptr nor null; nullptr when none.
const AnyValue* firstNonNil(std::initializer_list<const AnyValue*> values);

}  // namespace velmora

#endif  // VELMORA_READER_VALUE_PICKERS_H_
