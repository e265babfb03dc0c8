#include "reader/plist_reader.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.h"
#include "xml/xml_tokenizer.h"

// How elements become values (names compared on their local name, exactly):
//
//   dict         map: each <key> names the next value; a second <key> before
//                any value replaces the first; a value without a key is
//                dropped; the last value of a repeated key wins
//   array        list of the child elements' values, in order
//   string, date the trimmed text
//   and any
//   other name
//   integer      decimal int64 ("+"/"-" allowed); else decimal uint64 kept
//                as the same 64 bits (18446744073709551615 reads as -1);
//                else 0
//   real         double; text that is not a number gives 0, one beyond the
//                range an infinity of its sign
//   true, false  the bool, whatever the element holds
//   data         base64 once every white-space character is removed: bytes
//                when that decodes, else the cleaned text as a string
//
// "The text" of an element is its own character data and CDATA, references
// resolved; child elements of a text element are skipped whole, with their
// text.
//
// The tree is built with an explicit stack of open containers instead of
// recursion, so the depth bound below is the only limit and the call stack
// never grows with the document.

namespace velmora {

namespace {

constexpr int kMaxDepth = 512;
constexpr std::string_view kNoRootMessage =
    "không tìm thấy phần tử gốc trong XML plist";
constexpr std::string_view kTooDeepMessage =
    "plist lồng quá sâu (vượt 512 cấp)";

enum class ElementKind : uint8_t {
  kDict,
  kArray,
  kKey,  // only as a child of a dict; elsewhere "key" is a text element
  kText,
  kInteger,
  kReal,
  kData,
  kTrue,
  kFalse,
};

ElementKind kindOf(std::string_view name) {
  switch (name.size()) {
    case 4:
      if (name == "dict") return ElementKind::kDict;
      if (name == "real") return ElementKind::kReal;
      if (name == "data") return ElementKind::kData;
      if (name == "true") return ElementKind::kTrue;
      break;
    case 5:
      if (name == "array") return ElementKind::kArray;
      if (name == "false") return ElementKind::kFalse;
      break;
    case 7:
      if (name == "integer") return ElementKind::kInteger;
      break;
    default:
      break;
  }
  return ElementKind::kText;
}

bool collectsText(ElementKind kind) {
  return kind != ElementKind::kDict && kind != ElementKind::kArray &&
         kind != ElementKind::kTrue && kind != ElementKind::kFalse;
}

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// TrimSpace, with the common all-ASCII case done inline.
std::string_view trimText(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && isAsciiSpace(text[begin])) ++begin;
  while (end > begin && isAsciiSpace(text[end - 1])) --end;
  text = text.substr(begin, end - begin);
  if (!text.empty() && (static_cast<unsigned char>(text.front()) >= 0x80 ||
                        static_cast<unsigned char>(text.back()) >= 0x80)) {
    return TrimSpace(text);
  }
  return text;
}

bool isAsciiDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int64_t parseInteger(std::string_view text) {
  std::string_view digits = text;
  char sign = 0;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    sign = digits[0];
    digits.remove_prefix(1);
  }
  if (!isAsciiDigits(digits)) return 0;
  uint64_t magnitude = 0;
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  constexpr uint64_t kMaxSigned = std::numeric_limits<int64_t>::max();
  if (sign == '-') {
    if (magnitude > kMaxSigned + 1) return 0;
    return static_cast<int64_t>(0 - magnitude);
  }
  // Above the signed range only the unsigned reading (digits without a sign) is
  // left, and it keeps its 64 bits.
  if (magnitude > kMaxSigned && sign == '+') return 0;
  return static_cast<int64_t>(magnitude);
}

// The power of ten of the leading significant digit of a decimal number
// ("123.4e2" gives 4, "0.001" gives -3); only called for out-of-range numbers,
// to tell an overflow from an underflow.
int64_t decimalMagnitude(std::string_view number) {
  int64_t digits_before_point = 0;
  int64_t leading_zeros_after_point = 0;
  bool seen_point = false, seen_significant = false;
  size_t i = 0;
  for (; i < number.size(); ++i) {
    char c = number[i];
    if (c == '.') {
      seen_point = true;
    } else if (c >= '0' && c <= '9') {
      if (c != '0') seen_significant = true;
      if (!seen_point) {
        if (seen_significant) ++digits_before_point;
      } else if (!seen_significant) {
        ++leading_zeros_after_point;
      }
    } else {
      break;
    }
  }
  int64_t exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    std::string_view e = number.substr(i + 1);
    bool negative = !e.empty() && e[0] == '-';
    if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
    for (char c : e) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
    }
    if (negative) exponent = -exponent;
  }
  int64_t lead = digits_before_point > 0 ? digits_before_point - 1
                                         : -(leading_zeros_after_point + 1);
  return lead + exponent;
}

double parseReal(std::string_view text) {
  std::string_view number = text;
  bool negative = false;
  if (!number.empty() && number[0] == '+') {
    number.remove_prefix(1);
    if (!number.empty() && number[0] == '-') return 0;
  } else if (!number.empty() && number[0] == '-') {
    negative = true;
  }
  if (number.empty()) return 0;
  double value = 0;
  auto [end, ec] =
      std::from_chars(number.data(), number.data() + number.size(), value);
  if (end != number.data() + number.size()) return 0;
  if (ec == std::errc()) return value;
  if (ec != std::errc::result_out_of_range) return 0;
  std::string_view unsigned_part = negative ? number.substr(1) : number;
  double magnitude = decimalMagnitude(unsigned_part) > 0
                         ? std::numeric_limits<double>::infinity()
                         : 0.0;
  return negative ? -magnitude : magnitude;
}

// The text with every white-space character removed: ASCII white space and the
// other Unicode white-space characters.
std::string removeSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c != ' ' && (c < '\t' || c > '\r'))
        out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t start = i;
    std::optional<char32_t> cp = DecodeUtf8(text, i);
    if (!cp || !IsUnicodeSpace(*cp)) out.append(text.substr(start, i - start));
  }
  return out;
}

// Base64 decoding that skips ASCII white space in one pass: the shape of every
// <data> element real tools write. Returns false, leaving `out` unspecified, on
// anything else (another byte, wrong padding); the caller then takes the
// general path, whose rules this agrees with wherever it returns true.
bool decodeBase64SkippingSpace(std::string_view text, std::string& out) {
  // 0-63: a base64 digit; 64: white space; 65: '='; 66: anything else.
  static constexpr auto kTable = [] {
    std::array<uint8_t, 256> t{};
    t.fill(66);
    const char* digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(digits[i])] = i;
    for (char c : {' ', '\t', '\n', '\v', '\f', '\r'})
      t[static_cast<uint8_t>(c)] = 64;
    t['='] = 65;
    return t;
  }();
  out.resize(text.size() / 4 * 3 + 3);
  char* o = out.data();
  uint32_t quantum = 0;
  int digits = 0;   // in the current quantum
  int padding = 0;  // '=' seen
  const char* p = text.data();
  const char* end = p + text.size();
  while (p != end) {
    // Four digits at a quantum's start, the bulk of every line, go at once.
    if (digits == 0 && end - p >= 4) {
      uint32_t a = kTable[static_cast<uint8_t>(p[0])];
      uint32_t b = kTable[static_cast<uint8_t>(p[1])];
      uint32_t c = kTable[static_cast<uint8_t>(p[2])];
      uint32_t d = kTable[static_cast<uint8_t>(p[3])];
      if ((a | b | c | d) < 64) {
        if (padding > 0) return false;
        uint32_t q = a << 18 | b << 12 | c << 6 | d;
        *o++ = static_cast<char>(q >> 16);
        *o++ = static_cast<char>(q >> 8);
        *o++ = static_cast<char>(q);
        p += 4;
        continue;
      }
    }
    uint8_t v = kTable[static_cast<uint8_t>(*p++)];
    if (v < 64) {
      if (padding > 0) return false;
      quantum = (quantum << 6) | v;
      if (++digits == 4) {
        *o++ = static_cast<char>(quantum >> 16);
        *o++ = static_cast<char>(quantum >> 8);
        *o++ = static_cast<char>(quantum);
        quantum = 0;
        digits = 0;
      }
    } else if (v == 64) {
      continue;
    } else if (v == 65) {
      if (digits < 2 || digits + ++padding > 4) return false;
    } else {
      return false;
    }
  }
  if (padding > 0) {
    if (digits + padding != 4) return false;
    quantum <<= 6 * padding;
    *o++ = static_cast<char>(quantum >> 16);
    if (padding == 1) *o++ = static_cast<char>(quantum >> 8);
  } else if (digits != 0) {
    return false;
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return true;
}

AnyValue convertData(std::string_view text) {
  std::string octets;
  if (decodeBase64SkippingSpace(text, octets)) {
    return AnyValue::Bytes(std::move(octets));
  }
  std::string cleaned = removeSpace(text);
  if (std::optional<std::string> octets = Base64DecodeStrict(cleaned)) {
    return AnyValue::Bytes(std::move(*octets));
  }
  return AnyValue(std::move(cleaned));
}

// One open element of the tree being built. The entries of open dicts and the
// items of open arrays wait on two stacks shared by all open elements, so a
// container is allocated once, at its exact size, when it closes.
struct Frame {
  ElementKind kind = ElementKind::kText;
  bool has_key = false;
  std::string key;   // the pending key of a dict
  size_t first = 0;  // where the element's entries or items begin
};

class PlistBuilder final : public XmlHandler {
 public:
  PlistBuilder() {
    text_wanted_ = false;
    // Enough for a typical document from the start, instead of growing in
    // steps through the first elements.
    frames_.reserve(8);
    entries_.reserve(8);
  }

  bool StartElement(std::string_view name) override {
    bool go_on = start(name);
    updateTextWanted();
    return go_on;
  }
  bool EndElement(std::string_view name) override {
    bool go_on = end(name);
    updateTextWanted();
    return go_on;
  }
  bool Text(std::string_view text) override;

  // The outcome once tokenizing has ended with `status`.
  Result<AnyMap> Finish(const Status& status);

 private:
  bool start(std::string_view name);
  bool end(std::string_view name);
  void push(ElementKind kind);
  // Text matters only inside a text element and outside its skipped children.
  void updateTextWanted() {
    text_wanted_ =
        skipped_ == 0 && depth_ > 0 && collectsText(frames_[depth_ - 1].kind);
  }
  AnyValue textValue(ElementKind kind) const;
  // The map of a closing dict, its entries taken off the stack.
  AnyMap takeMap(const Frame& frame);
  // The value of a closing element; containers take their entries or items
  // off the stacks.
  AnyValue takeValue(const Frame& frame);

  // frames_[0, depth_) are the open elements; the rest are kept for reuse.
  std::vector<Frame> frames_;
  size_t depth_ = 0;
  int open_elements_ = 0;  // every open element: wrappers and skipped ones too
  int skipped_ = 0;        // open children of a text element, skipped whole
  std::string text_;       // the text of the open text element (at most one)
  AnyMap::Entries entries_;  // of the open dicts, outermost first
  AnyList items_;            // of the open arrays, outermost first
  std::optional<Error> error_;
  bool finished_ = false;
  AnyMap root_map_;
  AnyValue root_value_;
  bool root_is_map_ = false;
};

void PlistBuilder::push(ElementKind kind) {
  if (depth_ == frames_.size()) frames_.emplace_back();
  Frame& frame = frames_[depth_++];
  frame.kind = kind;
  frame.has_key = false;
  if (kind == ElementKind::kDict) {
    frame.first = entries_.size();
  } else if (kind == ElementKind::kArray) {
    frame.first = items_.size();
  } else if (collectsText(kind)) {
    text_.clear();
  }
}

bool PlistBuilder::start(std::string_view name) {
  if (++open_elements_ > kMaxDepth) {
    error_ = Error(std::string(kTooDeepMessage));
    return false;
  }
  if (depth_ == 0) {
    // Before the root, <plist> wrappers are transparent.
    if (name != "plist") push(kindOf(name));
    return true;
  }
  const Frame& top = frames_[depth_ - 1];
  if (top.kind == ElementKind::kDict) {
    push(name == "key" ? ElementKind::kKey : kindOf(name));
  } else if (top.kind == ElementKind::kArray) {
    push(kindOf(name));
  } else {
    ++skipped_;
  }
  return true;
}

bool PlistBuilder::Text(std::string_view text) {
  if (skipped_ == 0 && depth_ > 0 && collectsText(frames_[depth_ - 1].kind)) {
    text_.append(text);
  }
  return true;
}

AnyValue PlistBuilder::textValue(ElementKind kind) const {
  switch (kind) {
    case ElementKind::kInteger:
      return AnyValue(parseInteger(trimText(text_)));
    case ElementKind::kReal:
      return AnyValue(parseReal(trimText(text_)));
    case ElementKind::kData:
      return convertData(text_);
    case ElementKind::kTrue:
      return AnyValue(true);
    case ElementKind::kFalse:
      return AnyValue(false);
    default:
      return AnyValue(std::string(trimText(text_)));
  }
}

AnyMap PlistBuilder::takeMap(const Frame& frame) {
  auto first = entries_.begin() + static_cast<ptrdiff_t>(frame.first);
  // Of a repeated key the last value wins.
  AnyMap map = AnyMap::FromEntries(first, entries_.end());
  entries_.erase(first, entries_.end());
  return map;
}

AnyValue PlistBuilder::takeValue(const Frame& frame) {
  if (frame.kind == ElementKind::kDict) {
    return AnyValue(std::make_shared<AnyMap>(takeMap(frame)));
  }
  if (frame.kind == ElementKind::kArray) {
    auto first = items_.begin() + static_cast<ptrdiff_t>(frame.first);
    auto list = std::make_shared<AnyList>(
        std::make_move_iterator(first), std::make_move_iterator(items_.end()));
    items_.erase(first, items_.end());
    return AnyValue(std::move(list));
  }
  return textValue(frame.kind);
}

bool PlistBuilder::end(std::string_view /*name*/) {
  // The tokenizer has matched the end tag to its start tag already.
  --open_elements_;
  if (skipped_ > 0) {
    --skipped_;
    return true;
  }
  if (depth_ == 0) {
    // A <plist> wrapper that held no root. Once the outermost one closes, the
    // document is over: what follows is not read, like anything after a root.
    return open_elements_ > 0;
  }
  const Frame& frame = frames_[--depth_];

  if (depth_ == 0) {
    // The root is complete; nothing after it is read.
    if (frame.kind == ElementKind::kDict) {
      // The root's entries are all that is left on the stack: the map may
      // keep the stack's own array.
      root_map_ = AnyMap::FromEntries(std::move(entries_));
      root_is_map_ = true;
    } else {
      root_value_ = takeValue(frame);
    }
    finished_ = true;
    return false;
  }

  Frame& parent = frames_[depth_ - 1];
  if (frame.kind == ElementKind::kKey) {
    // A second key before any value replaces the first.
    parent.key.assign(trimText(text_));
    parent.has_key = true;
    return true;
  }
  if (parent.kind == ElementKind::kArray) {
    items_.push_back(takeValue(frame));
  } else if (parent.has_key) {
    AnyValue value = takeValue(frame);
    entries_.emplace_back(std::move(parent.key), std::move(value));
    parent.has_key = false;
  } else if (frame.kind == ElementKind::kDict ||
             frame.kind == ElementKind::kArray) {
    // A value without a key is dropped (it was still read, so its XML was
    // checked), and so are the entries or items it gathered.
    takeValue(frame);
  }
  return true;
}

Result<AnyMap> PlistBuilder::Finish(const Status& status) {
  if (error_) return *error_;
  if (!status.ok()) return status.error();
  if (!finished_) return Error(std::string(kNoRootMessage));
  if (root_is_map_) return std::move(root_map_);
  AnyMap wrapper;
  wrapper.emplace("value", std::move(root_value_));
  return wrapper;
}

}  // namespace

Result<AnyMap> ParsePlistBytes(std::string_view bytes) {
  PlistBuilder builder;
  Status status = TokenizeXml(bytes, builder);
  return builder.Finish(status);
}

}  // namespace velmora
