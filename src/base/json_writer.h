#ifndef VELMORA_BASE_JSON_WRITER_H_
#define VELMORA_BASE_JSON_WRITER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/any_value.h"

namespace velmora {

// Writes JSON the way the cable-log format and the local API need it: records
// in declared member order (each record's WriteJson decides what it omits), map
// keys in ascending byte order, bytes as standard base64, every real as the
// shortest decimal that reads back to the same double (exponent form only below
// 1e-6 or from 1e21 up, 30.0 written as 30), a non-finite real as null, and
// ill-formed UTF-8 in any text replaced by U+FFFD (written as the escape
// \ufffd, one per offending byte). Text is escaped as the classic encoder does:
// quote, backslash and control characters, and also <, > and & (\u003c, \u003e,
// \u0026) and U+2028/U+2029, so that a reply stays inert when a page embeds it;
// '/' and other non-ASCII text go out as they are. Commas and colons are placed
// by the writer; no white space. Writing never fails.
class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The next member's key. REQUIRES: inside an object.
  void Key(std::string_view key);

  void String(std::string_view text);
  void Int(int64_t n);
  void Uint(uint64_t n);
  void Real(double d);
  void Bool(bool b);
  void Null();
  // Any dynamic value; nested maps sorted, bytes as base64.
  void Value(const AnyValue& value);
  // Already-encoded JSON, placed as one value.
  void Raw(std::string_view json);

  // The text written so far; the writer is left empty.
  std::string Take();

 private:
  void Separate();
  std::string out_;
  // One entry per open container: true once it holds a member or element.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

// The number form of the writer: the shortest decimal that reads back to `d`,
// in exponent form only when the magnitude is below 1e-6 or at least 1e21
// ("1e-07", "1e+21"), otherwise plain ("30", "0.000001", "123456789.125").
// REQUIRES: `d` is finite.
std::string FormatJsonNumber(double d);

// Scalar and container overloads; a record type T provides its own
// `void WriteJson(JsonWriter&, const T&)` in its namespace.
void WriteJson(JsonWriter& w, bool b);
void WriteJson(JsonWriter& w, int64_t n);
void WriteJson(JsonWriter& w, int n);
void WriteJson(JsonWriter& w, uint64_t n);
void WriteJson(JsonWriter& w, double d);
void WriteJson(JsonWriter& w, std::string_view s);
void WriteJson(JsonWriter& w, const std::string& s);
void WriteJson(JsonWriter& w, const char* s);
void WriteJson(JsonWriter& w, const AnyValue& v);
void WriteJson(JsonWriter& w, const AnyMap& m);
void WriteJson(JsonWriter& w, const AnyList& l);

template <typename T>
void WriteJson(JsonWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const T& item : list) WriteJson(w, item);
  w.EndArray();
}

// An absent optional is written as null.
template <typename T>
void WriteJson(JsonWriter& w, const std::optional<T>& value) {
  if (value) {
    WriteJson(w, *value);
  } else {
    w.Null();
  }
}

// A null pointer is written as null.
template <typename T>
void WriteJson(JsonWriter& w, const std::shared_ptr<T>& value) {
  if (value) {
    WriteJson(w, *value);
  } else {
    w.Null();
  }
}

// One member of a record's JSON form: its key, then its value.
template <typename T>
void writeMember(JsonWriter& w, std::string_view key, const T& value) {
  w.Key(key);
  WriteJson(w, value);
}

// One member that the record's JSON form leaves out when it is empty (a text, a
// list, a map) or zero (a number).
template <typename T>
void writeMemberIfSet(JsonWriter& w, std::string_view key, const T& value) {
  if constexpr (std::is_arithmetic_v<T>) {
    if (value != T{}) writeMember(w, key, value);
  } else {
    if (!value.empty()) writeMember(w, key, value);
  }
}

template <typename T>
std::string EncodeJson(const T& value) {
  JsonWriter w;
  WriteJson(w, value);
  return w.Take();
}

// A reply envelope: a string-keyed object whose members are encoded when set
// and written in ascending byte order of their keys, whatever order they were
// set in.
class JsonObject {
 public:
  template <typename T>
  JsonObject& Set(const std::string& key, const T& value) {
    members_[key] = EncodeJson(value);
    return *this;
  }
  JsonObject& SetNull(const std::string& key) {
    members_[key] = "null";
    return *this;
  }
  std::string Encode() const;

 private:
  friend void WriteJson(JsonWriter& w, const JsonObject& object);
  std::map<std::string, std::string, std::less<>> members_;
};

void WriteJson(JsonWriter& w, const JsonObject& object);

}  // namespace velmora

#endif  // VELMORA_BASE_JSON_WRITER_H_
