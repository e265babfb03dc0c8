#include "base/json_writer.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>
#include <variant>

#include "base/text.h"

namespace velmora {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Escapes text the way the classic encoder does: quote, backslash and control
// characters escaped, and also <, > and & and the line and paragraph separators
// U+2028/U+2029, so that a reply stays inert when a page embeds it in HTML or a
// script. Everything else, '/' and non-ASCII letters included, goes out as
// UTF-8.
void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  size_t pos = 0;
  while (pos < text.size()) {
    auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      ++pos;
      switch (b) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        default:
          break;
      }
      if (b < 0x20 || b == '<' || b == '>' || b == '&') {
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      } else {
        out += static_cast<char>(b);
      }
      continue;
    }
    size_t start = pos;
    auto cp = DecodeUtf8(text, pos);
    if (!cp) {
      // One replacement per byte that does not start a well-formed sequence.
      out += "\\ufffd";
    } else if (*cp == 0x2028) {
      out += "\\u2028";
    } else if (*cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
}

}  // namespace

std::string FormatJsonNumber(double d) {
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // The shortest digits that read back to `d`, in exponent form; to_chars
  // writes the exponent with its sign and at least two digits ("1e-07",
  // "1e+21").
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return "null";  // not reached for finite values
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  double magnitude = std::fabs(d);
  // Exponent form only at the extremes, as JavaScript prints numbers.
  if (magnitude < 1e-6 || magnitude >= 1e21) return std::string(sci);

  // Plain form, laid out from the shortest digits. (to_chars in fixed form
  // would print the exact binary value of a large number, 999999999999999868928
  // where the shortest digits give 999999999999999900000.)
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    auto int_len = static_cast<size_t>(exponent) + 1;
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

void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
  }
}

void JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  has_items_.push_back(false);
}

void JsonWriter::EndObject() {
  if (!has_items_.empty()) has_items_.pop_back();
  out_ += '}';
}

void JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  has_items_.push_back(false);
}

void JsonWriter::EndArray() {
  if (!has_items_.empty()) has_items_.pop_back();
  out_ += ']';
}

void JsonWriter::Key(std::string_view key) {
  Separate();
  appendQuoted(out_, key);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::String(std::string_view text) {
  Separate();
  appendQuoted(out_, text);
}

void JsonWriter::Int(int64_t n) {
  Separate();
  out_ += std::to_string(n);
}

void JsonWriter::Uint(uint64_t n) {
  Separate();
  out_ += std::to_string(n);
}

void JsonWriter::Real(double d) {
  Separate();
  out_ += std::isfinite(d) ? FormatJsonNumber(d) : "null";
}

void JsonWriter::Bool(bool b) {
  Separate();
  out_ += b ? "true" : "false";
}

void JsonWriter::Null() {
  Separate();
  out_ += "null";
}

void JsonWriter::Raw(std::string_view json) {
  Separate();
  out_.append(json);
}

// Walks the value with an explicit stack: a device map can nest deeper than the
// call stack should be trusted with.
void JsonWriter::Value(const AnyValue& value) {
  struct ListFrame {
    const AnyList* list;
    size_t next;
  };
  struct MapFrame {
    const AnyMap* map;
    AnyMap::const_iterator next;
  };
  std::vector<std::variant<ListFrame, MapFrame>> stack;

  // Writes a scalar, or opens a container and pushes its frame.
  auto put = [this, &stack](const AnyValue& v) {
    switch (v.kind()) {
      case AnyValue::Kind::kNull:
        Null();
        break;
      case AnyValue::Kind::kBool:
        Bool(v.as_bool());
        break;
      case AnyValue::Kind::kInt:
        Int(v.as_int());
        break;
      case AnyValue::Kind::kUint:
        Uint(v.as_uint());
        break;
      case AnyValue::Kind::kReal:
        Real(v.as_real());
        break;
      case AnyValue::Kind::kString:
        String(v.as_string());
        break;
      case AnyValue::Kind::kBytes:
        String(Base64Encode(v.as_bytes()));
        break;
      case AnyValue::Kind::kList:
        BeginArray();
        stack.emplace_back(ListFrame{&v.as_list(), 0});
        break;
      case AnyValue::Kind::kMap:
        BeginObject();
        stack.emplace_back(MapFrame{&v.as_map(), v.as_map().begin()});
        break;
    }
  };

  put(value);
  while (!stack.empty()) {
    if (auto* l = std::get_if<ListFrame>(&stack.back())) {
      if (l->next == l->list->size()) {
        stack.pop_back();
        EndArray();
        continue;
      }
      const AnyValue& item = (*l->list)[l->next++];
      put(item);  // may grow `stack`; `l` is not used afterwards
    } else {
      auto& m = std::get<MapFrame>(stack.back());
      if (m.next == m.map->end()) {
        stack.pop_back();
        EndObject();
        continue;
      }
      const auto& [key, item] = *m.next++;
      Key(key);
      put(item);
    }
  }
}

std::string JsonWriter::Take() {
  std::string text = std::move(out_);
  out_.clear();
  has_items_.clear();
  after_key_ = false;
  return text;
}

void WriteJson(JsonWriter& w, bool b) { w.Bool(b); }
void WriteJson(JsonWriter& w, int64_t n) { w.Int(n); }
void WriteJson(JsonWriter& w, int n) { w.Int(n); }
void WriteJson(JsonWriter& w, uint64_t n) { w.Uint(n); }
void WriteJson(JsonWriter& w, double d) { w.Real(d); }
void WriteJson(JsonWriter& w, std::string_view s) { w.String(s); }
void WriteJson(JsonWriter& w, const std::string& s) { w.String(s); }
void WriteJson(JsonWriter& w, const char* s) { w.String(s); }
void WriteJson(JsonWriter& w, const AnyValue& v) { w.Value(v); }

void WriteJson(JsonWriter& w, const AnyMap& m) {
  w.BeginObject();
  for (const auto& [key, item] : m) {
    w.Key(key);
    w.Value(item);
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const AnyList& l) {
  w.BeginArray();
  for (const AnyValue& item : l) w.Value(item);
  w.EndArray();
}

std::string JsonObject::Encode() const {
  JsonWriter w;
  WriteJson(w, *this);
  return w.Take();
}

void WriteJson(JsonWriter& w, const JsonObject& object) {
  w.BeginObject();
  for (const auto& [key, json] : object.members_) {
    w.Key(key);
    w.Raw(json);
  }
  w.EndObject();
}

}  // namespace velmora
