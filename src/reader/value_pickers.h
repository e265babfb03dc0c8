#ifndef VELMORA_READER_VALUE_PICKERS_H_
#define VELMORA_READER_VALUE_PICKERS_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/any_value.h"

namespace velmora {

// The dictionaries a picker searches, in order; a null pointer counts as an empty
// dictionary.
using MapList = std::initializer_list<const AnyMap*>;
using KeyList = std::initializer_list<std::string_view>;

// Copies the entries of `source` into `target`, walking nested dictionaries and the
// children lists of an I/O-registry dump ("IORegistryEntryChildren", "children")
// breadth-first, so that a value nearer the top always wins; within one dictionary in
// ascending byte order of keys. An entry already in `target` is never replaced; nested
// dictionaries are stored under their key (shared, not copied) and walked as well.
void flattenMap(const AnyMap& source, AnyMap& target);

// The pickers search the dictionaries in order (outer loop) and, in each, the keys in
// order (inner loop); a null value counts as missing.
// First found value whose asString is not empty; "" when none.
std::string pickMapString(MapList maps, KeyList keys);
// First found value whose asInt is not 0; 0 when none.
int64_t pickMapInt(MapList maps, KeyList keys);
// First signed integer not 0, real not 0 (truncated; ends the search even when that
// gives 0), or string that parses as a non-zero decimal int64; 0 when none.
int64_t pickMapInt64(MapList maps, KeyList keys);
// First bool, signed integer (true when not 0) or string ("true", "1", "yes" after
// trimming and lowering) decides; false when nothing decides.
bool pickMapBool(MapList maps, KeyList keys);

// Text form of a value: "" for null or a missing value (nullptr); strings trimmed;
// printable UTF-8 bytes as their trimmed text, other bytes as base64; bools
// "true"/"false"; integers in decimal; reals in the shortest round-trip form; lists and
// maps as a readable rendering.
std::string asString(const AnyValue* value);
std::string asString(const AnyValue& value);
// Integer form: int64 as is, uint64 with the same bits, reals truncated toward zero,
// decimal strings (clamped to the int64 range); 0 for anything else or nullptr.
int64_t asInt(const AnyValue* value);
int64_t asInt(const AnyValue& value);

// The first of `values` that is neither nullptr nor null; nullptr when none.
const AnyValue* firstNonNil(std::initializer_list<const AnyValue*> values);

}  // namespace velmora

#endif  // VELMORA_READER_VALUE_PICKERS_H_
