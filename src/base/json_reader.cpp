#include "base/json_reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <new>
#include <utility>

#include "base/json_writer.h"
#include "base/text.h"

namespace velmora {

namespace json = boost::json;

namespace {

// Builds an AnyValue straight from the parser's events, with an explicit stack
// of open containers: no intermediate document, and nothing recurses while
// values are built or freed.
class ValueBuilder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_array_begin(json::error_code&) {
    stack_.emplace_back(false);
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    AnyList list = std::move(stack_.back().list);
    stack_.pop_back();
    put(AnyValue(std::move(list)));
    return true;
  }
  bool on_object_begin(json::error_code&) {
    stack_.emplace_back(true);
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    AnyMap map = AnyMap::FromEntries(std::move(stack_.back().entries));
    stack_.pop_back();
    put(AnyValue(std::move(map)));
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    put(AnyValue(takeText()));
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    stack_.back().key = takeText();
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, json::string_view, json::error_code&) {
    number_.clear();
    put(AnyValue(i));
    return true;
  }
  bool on_uint64(uint64_t u, json::string_view, json::error_code&) {
    number_.clear();
    put(AnyValue(u));
    return true;
  }
  // The parser's own conversion may be off by one unit in the last place for
  // long mantissas; from_chars on the number's text is correctly rounded. A
  // number beyond the double range is refused, as the classic decoder does,
  // rather than read as infinity; one too small to represent reads as zero.
  bool on_double(double d, json::string_view s, json::error_code& ec) {
    number_.append(s.data(), s.size());
    double exact = 0;
    const char* first = number_.data();
    const char* last = first + number_.size();
    auto [end, err] = std::from_chars(first, last, exact);
    if (err == std::errc() && end == last) {
      d = exact;
    } else if (!std::isfinite(d)) {
      failure_ = "json: number " + number_ + " is out of range";
      ec = json::error::exponent_overflow;
      return false;
    }
    number_.clear();
    put(AnyValue(d));
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    put(AnyValue(b));
    return true;
  }
  bool on_null(json::error_code&) {
    put(AnyValue());
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  AnyValue TakeRoot() { return std::move(root_); }
  // Why the handler stopped the parse, when it did.
  const std::string& failure() const { return failure_; }

 private:
  struct Open {
    explicit Open(bool object) : is_object(object) {}
    bool is_object;
    // Gathered in document order and sorted once, at the object's end.
    AnyMap::Entries entries;
    AnyList list;
    std::string key;
  };

  // Invalid UTF-8 is let through by the parser so that it can be replaced here,
  // as the classic decoder does, instead of failing the whole body.
  std::string takeText() {
    std::string text =
        IsValidUtf8(text_) ? std::move(text_) : ToValidUtf8(text_);
    text_.clear();
    return text;
  }

  void put(AnyValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Open& top = stack_.back();
    if (top.is_object) {
      // Of a repeated key the last member wins (FromEntries).
      top.entries.emplace_back(std::move(top.key), std::move(v));
    } else {
      top.list.push_back(std::move(v));
    }
  }

  std::vector<Open> stack_;
  AnyValue root_;
  std::string text_;
  std::string number_;
  std::string failure_;
};

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isAllJsonSpace(std::string_view text) {
  for (char c : text) {
    if (!isJsonSpace(c)) return false;
  }
  return true;
}

Result<AnyValue> parseJsonUnchecked(std::string_view body, JsonParseMode mode) {
  if (isAllJsonSpace(body)) {
    return Error("json: unexpected end of JSON input");
  }
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  options.allow_invalid_utf8 = true;
  json::basic_parser<ValueBuilder> parser(options);
  json::error_code ec;
  // `more` is false: the body is all there is, so a number at its very end is
  // complete. The parser stops after the first value and the white space after
  // it.
  size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (ec) {
    const std::string& failure = parser.handler().failure();
    return Error(failure.empty() ? "json: " + ec.message() : failure);
  }
  if (!parser.done()) return Error("json: unexpected end of JSON input");
  if (mode == JsonParseMode::kWholeBody && !isAllJsonSpace(body.substr(used))) {
    return Error("json: invalid character after top-level value");
  }
  return parser.handler().TakeRoot();
}

}  // namespace

Result<AnyValue> ParseJson(std::string_view body, JsonParseMode mode) {
  try {
    return parseJsonUnchecked(body, mode);
  } catch (const std::bad_alloc&) {
    return Error("json: out of memory");
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  } catch (...) {
    return Error("json: parse failed");
  }
}

std::string_view JsonKindName(const AnyValue& value) {
  switch (value.kind()) {
    case AnyValue::Kind::kNull:
      return "null";
    case AnyValue::Kind::kBool:
      return "bool";
    case AnyValue::Kind::kInt:
    case AnyValue::Kind::kUint:
    case AnyValue::Kind::kReal:
      return "number";
    case AnyValue::Kind::kString:
    case AnyValue::Kind::kBytes:
      return "string";
    case AnyValue::Kind::kList:
      return "array";
    case AnyValue::Kind::kMap:
      return "object";
  }
  return "value";
}

Error JsonTypeError(std::string_view want, const AnyValue& got) {
  return Error("expected " + std::string(want) + ", got " +
               std::string(JsonKindName(got)));
}

namespace {

constexpr std::string_view kJsonPrefix = "json: ";

// Names the field in front of its error. An error from a nested record loses
// its own "json: ", so that "json: field "items": field "name": ..." reads on
// as a path.
Error fieldError(std::string_view name, const Error& cause) {
  std::string text = "json: field \"" + std::string(name) + "\": ";
  std::string_view inner = cause.message();
  if (inner.substr(0, kJsonPrefix.size()) == kJsonPrefix) {
    inner.remove_prefix(kJsonPrefix.size());
  }
  text.append(inner);
  return Error(std::move(text));
}

Status decodeRecordUnchecked(const AnyValue& value,
                             std::initializer_list<JsonField> fields) {
  if (value.is_null()) return Status::Ok();
  if (!value.is_map()) {
    return Error("json: " + JsonTypeError("an object", value).message());
  }
  // Which key feeds which field: exact names first, then names equal without
  // regard to letter case. Folded matches are applied before exact ones, so
  // that an exact key wins when both are present.
  struct Match {
    const JsonField* field;
    const AnyValue* value;
  };
  std::vector<Match> folded, exact;
  for (const auto& [key, member] : value.as_map()) {
    if (member.is_null()) continue;
    const JsonField* found = nullptr;
    for (const JsonField& f : fields) {
      if (f.name == key) {
        found = &f;
        break;
      }
    }
    if (found != nullptr) {
      exact.push_back({found, &member});
      continue;
    }
    for (const JsonField& f : fields) {
      if (EqualFold(f.name, key)) {
        found = &f;
        break;
      }
    }
    if (found != nullptr) folded.push_back({found, &member});
  }
  for (const auto* group : {&folded, &exact}) {
    for (const Match& m : *group) {
      Status s = m.field->assign(*m.value);
      if (!s.ok()) return fieldError(m.field->name, s.error());
    }
  }
  return Status::Ok();
}

}  // namespace

Status DecodeJsonRecord(const AnyValue& value,
                        std::initializer_list<JsonField> fields) {
  try {
    return decodeRecordUnchecked(value, fields);
  } catch (const std::bad_alloc&) {
    return Error("json: out of memory");
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  } catch (...) {
    return Error("json: decode failed");
  }
}

Status DecodeJsonRecord(std::string_view body, JsonParseMode mode,
                        std::initializer_list<JsonField> fields) {
  Result<AnyValue> parsed = ParseJson(body, mode);
  if (!parsed.ok()) return parsed.error();
  return DecodeJsonRecord(parsed.value(), fields);
}

JsonField BindJson(std::string_view name, std::string* out) {
  return JsonField{name, [out](const AnyValue& v) -> Status {
                     if (!v.is_string()) return JsonTypeError("a string", v);
                     *out = v.as_string();
                     return Status::Ok();
                   }};
}

JsonField BindJson(std::string_view name, bool* out) {
  return JsonField{name, [out](const AnyValue& v) -> Status {
                     if (v.kind() != AnyValue::Kind::kBool) {
                       return JsonTypeError("a bool", v);
                     }
                     *out = v.as_bool();
                     return Status::Ok();
                   }};
}

JsonField BindJson(std::string_view name, std::optional<bool>* out) {
  return JsonField{name, [out](const AnyValue& v) -> Status {
                     if (v.kind() != AnyValue::Kind::kBool) {
                       return JsonTypeError("a bool", v);
                     }
                     *out = v.as_bool();
                     return Status::Ok();
                   }};
}

// Only a JSON integer within the int64 range is taken, as the classic decoder
// does: 1.5, 1e2 and 2^63 are refused rather than truncated or wrapped.
JsonField BindJson(std::string_view name, int64_t* out) {
  return JsonField{name, [out](const AnyValue& v) -> Status {
                     switch (v.kind()) {
                       case AnyValue::Kind::kInt:
                         *out = v.as_int();
                         return Status::Ok();
                       case AnyValue::Kind::kUint:
                         // Values built by hand may hold a small uint.
                         if (v.as_uint() <= static_cast<uint64_t>(INT64_MAX)) {
                           *out = static_cast<int64_t>(v.as_uint());
                           return Status::Ok();
                         }
                         return Error("number " + std::to_string(v.as_uint()) +
                                      " overflows int64");
                       case AnyValue::Kind::kReal:
                         return Error("expected an integer, got number " +
                                      FormatJsonNumber(v.as_real()));
                       default:
                         return JsonTypeError("an integer", v);
                     }
                   }};
}

JsonField BindJson(std::string_view name, AnyMap* out) {
  return JsonField{name, [out](const AnyValue& v) -> Status {
                     if (!v.is_map()) return JsonTypeError("an object", v);
                     *out = v.as_map();
                     return Status::Ok();
                   }};
}

JsonField BindJson(std::string_view name, AnyList* out) {
  return JsonField{name, [out](const AnyValue& v) -> Status {
                     if (!v.is_list()) return JsonTypeError("an array", v);
                     *out = v.as_list();
                     return Status::Ok();
                   }};
}

}  // namespace velmora
