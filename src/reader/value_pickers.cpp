#include "reader/value_pickers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/text.h"

namespace velmora {

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

bool isChildrenKey(std::string_view key) {
  return key == "IORegistryEntryChildren" || key == "children";
}

// A decimal integer with an optional "+" or "-" and at least one digit, nothing
// else. `clamp` chooses between the nearest int64 limit and failure for a
// number beyond the range.
std::optional<int64_t> parseDecimal(std::string_view text, bool clamp) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Accumulate toward the sign so that the smallest int64 needs no special
  // case.
  int64_t n = 0;
  for (char c : text) {
    int digit = c - '0';
    if (negative) {
      if (n < (kInt64Min + digit) / 10)
        return clamp ? std::optional(kInt64Min) : std::nullopt;
      n = n * 10 - digit;
    } else {
      if (n > (kInt64Max - digit) / 10)
        return clamp ? std::optional(kInt64Max) : std::nullopt;
      n = n * 10 + digit;
    }
  }
  return n;
}

// Truncation toward zero. A not-a-number gives 0 and a real beyond the int64
// range the nearest limit, so that no device value can make the conversion
// undefined.
int64_t truncateReal(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return kInt64Max;
  if (d < -9223372036854775808.0) return kInt64Min;
  return static_cast<int64_t>(d);
}

// True when the bytes are well-formed UTF-8 whose every character is U+0020 or
// above, or a tab, line feed or carriage return. Binary data (nonces, keys)
// fails this and is shown as base64 instead of as broken text.
bool isPrintableText(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[pos]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      ++pos;
      continue;
    }
    if (!DecodeUtf8(bytes, pos)) return false;
  }
  return true;
}

std::string bytesToString(const std::string& bytes) {
  std::string_view rest = bytes;
  while (!rest.empty() && rest.back() == '\0') rest.remove_suffix(1);
  if (!rest.empty() && isPrintableText(rest))
    return std::string(TrimSpace(rest));
  return Base64Encode(bytes);
}

// The shortest decimal that reads back to `d`, in plain notation when the
// decimal exponent is from -4 to 5 and as d.ddde±XX otherwise (the "%g" shape
// with as many digits as round-tripping needs).
std::string formatReal(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto result =
      std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(result.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exp_text = sci.substr(e + 1);
  bool exp_negative = exp_text[0] == '-';
  int exp_abs = 0;
  std::from_chars(exp_text.data() + 1, exp_text.data() + exp_text.size(),
                  exp_abs);
  int exp = exp_negative ? -exp_abs : exp_abs;

  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp_negative ? '-' : '+';
    if (exp_abs < 10) out += '0';
    out += std::to_string(exp_abs);
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    auto int_len = static_cast<size_t>(exp + 1);
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  }
  return out;
}

// The pickers' search order: the dictionaries in order (outer loop) and, in
// each, the keys in order (inner loop). `decide` is given every value found
// (not null) and returns the answer, or nullopt to go on searching; `none` is
// the answer when nothing decides.
template <typename T, typename Decide>
T pickFirst(MapList maps, KeyList keys, T none, Decide decide) {
  for (const AnyMap* map : maps) {
    if (map == nullptr) continue;
    for (std::string_view key : keys) {
      const AnyValue* v = FindNonNull(*map, key);
      if (v == nullptr) continue;
      if (std::optional<T> answer = decide(*v)) return *std::move(answer);
    }
  }
  return none;
}

}  // namespace

// Breadth-first, so that an entry nearer the top of the dump always beats one
// deeper down whatever the keys are called; each dictionary's own entries come
// in key order, which makes the result the same on every run. The entries are
// gathered first and the map built once: putting them into the sorted map one
// at a time would shift its array on every key, and a device decides how many
// keys there are and in what order they come.
void flattenMap(const AnyMap& source, AnyMap& target) {
  AnyMap::Entries found(target.begin(), target.end());
  std::deque<const AnyMap*> pending{&source};
  while (!pending.empty()) {
    const AnyMap& map = *pending.front();
    pending.pop_front();
    for (const auto& [key, value] : map) {
      if (isChildrenKey(key)) {
        if (value.is_list()) {
          for (const AnyValue& child : value.as_list()) {
            if (child.is_map()) pending.push_back(&child.as_map());
          }
        }
        continue;
      }
      found.emplace_back(key, value);
      if (value.is_map()) pending.push_back(&value.as_map());
    }
  }
  // The first entry of a key wins (the target's own, then the one nearest the
  // top); FromEntries keeps the last, so it is given them in reverse.
  std::reverse(found.begin(), found.end());
  target = AnyMap::FromEntries(std::move(found));
}

std::string pickMapString(MapList maps, KeyList keys) {
  return pickFirst<std::string>(
      maps, keys, "", [](const AnyValue& v) -> std::optional<std::string> {
        std::string text = asString(v);
        if (text.empty()) return std::nullopt;
        return text;
      });
}

int64_t pickMapInt(MapList maps, KeyList keys) {
  return pickFirst<int64_t>(maps, keys, 0,
                            [](const AnyValue& v) -> std::optional<int64_t> {
                              int64_t n = asInt(v);
                              if (n == 0) return std::nullopt;
                              return n;
                            });
}

int64_t pickMapInt64(MapList maps, KeyList keys) {
  return pickFirst<int64_t>(
      maps, keys, 0, [](const AnyValue& v) -> std::optional<int64_t> {
        switch (v.kind()) {
          case AnyValue::Kind::kInt:
            if (v.as_int() != 0) return v.as_int();
            break;
          case AnyValue::Kind::kReal:
            // A fraction such as 0.5 ends the search as 0: the device did
            // report a value, it just truncates to nothing.
            if (v.as_real() != 0 || std::isnan(v.as_real())) {
              return truncateReal(v.as_real());
            }
            break;
          case AnyValue::Kind::kString: {
            auto n = parseDecimal(TrimSpace(v.as_string()), /*clamp=*/false);
            if (n && *n != 0) return *n;
            break;
          }
          default:
            break;
        }
        return std::nullopt;
      });
}

bool pickMapBool(MapList maps, KeyList keys) {
  return pickFirst<bool>(
      maps, keys, false, [](const AnyValue& v) -> std::optional<bool> {
        switch (v.kind()) {
          case AnyValue::Kind::kBool:
            return v.as_bool();
          case AnyValue::Kind::kInt:
            return v.as_int() != 0;
          case AnyValue::Kind::kString: {
            std::string lowered = ToLower(TrimSpace(v.as_string()));
            return lowered == "true" || lowered == "1" || lowered == "yes";
          }
          default:
            return std::nullopt;
        }
      });
}

std::string asString(const AnyValue* value) {
  return value == nullptr ? std::string() : asString(*value);
}

std::string asString(const AnyValue& value) {
  switch (value.kind()) {
    case AnyValue::Kind::kNull:
      return "";
    case AnyValue::Kind::kString:
      return std::string(TrimSpace(value.as_string()));
    case AnyValue::Kind::kBytes:
      return bytesToString(value.as_bytes());
    case AnyValue::Kind::kBool:
      return value.as_bool() ? "true" : "false";
    case AnyValue::Kind::kInt:
      return std::to_string(value.as_int());
    case AnyValue::Kind::kUint:
      return std::to_string(value.as_uint());
    case AnyValue::Kind::kReal:
      return formatReal(value.as_real());
    case AnyValue::Kind::kList:
    case AnyValue::Kind::kMap:
      return std::string(TrimSpace(DebugString(value)));
  }
  return "";
}

int64_t asInt(const AnyValue* value) {
  return value == nullptr ? 0 : asInt(*value);
}

int64_t asInt(const AnyValue& value) {
  switch (value.kind()) {
    case AnyValue::Kind::kInt:
      return value.as_int();
    case AnyValue::Kind::kUint:
      return static_cast<int64_t>(value.as_uint());
    case AnyValue::Kind::kReal:
      return truncateReal(value.as_real());
    case AnyValue::Kind::kString:
      return parseDecimal(TrimSpace(value.as_string()), /*clamp=*/true)
          .value_or(0);
    default:
      return 0;
  }
}

const AnyValue* firstNonNil(std::initializer_list<const AnyValue*> values) {
  for (const AnyValue* v : values) {
    if (v != nullptr && !v->is_null()) return v;
  }
  return nullptr;
}

}  // namespace velmora
