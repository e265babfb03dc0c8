/*
 * Checks the JSON reader in two layers: ParseJson turns a body into an AnyValue or an error, and
 * DecodeJsonRecord stores the members of an object through bound pointers. Most tests are tables
 * whose loop builds fresh results for each row, so rows do not depend on each other. An ASSERT
 * stands before reads that need a successful or failed result, and ends the whole test, while an
 * EXPECT lets later rows run. Error texts are compared in full, so a change of wording in the
 * reader, or in the Boost.JSON messages it passes on, shows up here.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/any_value.h"

namespace velmora {
namespace {

constexpr JsonParseMode kFirst = JsonParseMode::kFirstValue;
constexpr JsonParseMode kWhole = JsonParseMode::kWholeBody;

// One body and the value it must parse to. `name` is used only in failure messages, to tell which
// row of the table broke.
struct ParseCase {
  const char* name;
  std::string body;
  AnyValue want;
};

TEST(ParseJsonTest, ReadsValuesOfEveryKind) {
  const ParseCase cases[] = {
      {"empty object", "{}", AnyValue(AnyMap{})},
      {"empty array", " [ ] ", AnyValue(AnyList{})},
      {"scalars", R"([null,true,false,"s"])",
       AnyValue(AnyList{AnyValue(), AnyValue(true), AnyValue(false),
                        AnyValue("s")})},
      {"white space around", " \t\r\n{\"a\" : 1}\n\n",
       AnyValue(AnyMap{{"a", AnyValue(1)}})},
      {"nested", R"({"m":{"l":[{"x":[]}]}})",
       AnyValue(AnyMap{
           {"m",
            AnyValue(AnyMap{{"l", AnyValue(AnyList{AnyValue(AnyMap{
                                      {"x", AnyValue(AnyList{})}})})}})}})},
      {"repeated key keeps the last", R"({"a":1,"b":2,"a":3})",
       AnyValue(AnyMap{{"a", AnyValue(3)}, {"b", AnyValue(2)}})},
      {"escapes", R"("\u00e9\ud83d\udcf1\n\t\"\\\/")",
       AnyValue("\xC3\xA9\xF0\x9F\x93\xB1\n\t\"\\/")},
      {"utf-8 kept", "\"Đã kiểm định\"", AnyValue("Đã kiểm định")},
      {"invalid utf-8 in a string", "\"a\xFFz\"", AnyValue("a\xEF\xBF\xBDz")},
      {"invalid utf-8 in a key", "{\"k\xC3\":1}",
       AnyValue(AnyMap{{"k\xEF\xBF\xBD", AnyValue(1)}})},
      {"bare string", R"("x")", AnyValue("x")},
      {"bare null", "null", AnyValue()},
  };
  for (const ParseCase& c : cases) {
    // Both modes must agree on these bodies, because nothing but white space follows the value in
    // any row. A row with trailing text belongs in the mode table further down.
    for (JsonParseMode mode : {kFirst, kWhole}) {
      Result<AnyValue> got = ParseJson(c.body, mode);
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got.value(), c.want)
          << c.name << ": " << DebugString(got.value());
    }
  }
}

// The rows walk the borders between the three number events. 9223372036854775807 still arrives as
// int64, one more arrives as uint64, and 18446744073709551616 no longer fits either and becomes a
// double. A fraction or an exponent makes a real even when the value is whole, as with 30.0 and
// 1e2. For 1e-400 from_chars reports a range error, but the parser's own result is finite, so the
// zero is kept instead of an error.
TEST(ParseJsonTest, KeepsIntegersApartFromReals) {
  const ParseCase cases[] = {
      {"small", "42", AnyValue(int64_t{42})},
      {"negative", "-2", AnyValue(int64_t{-2})},
      {"int64 max", "9223372036854775807",
       AnyValue(int64_t{9223372036854775807})},
      {"int64 min", "-9223372036854775808",
       AnyValue(int64_t{-9223372036854775807 - 1})},
      {"above int64", "9223372036854775808",
       AnyValue(uint64_t{9223372036854775808u})},
      {"uint64 max", "18446744073709551615",
       AnyValue(uint64_t{18446744073709551615u})},
      {"above uint64", "18446744073709551616",
       AnyValue(18446744073709551616.0)},
      {"below int64", "-9223372036854775809", AnyValue(-9223372036854775809.0)},
      {"fraction", "1.5", AnyValue(1.5)},
      {"exponent", "1e2", AnyValue(100.0)},
      {"whole real", "30.0", AnyValue(30.0)},
      {"negative zero real", "-0.0", AnyValue(-0.0)},
      {"underflow reads as zero", "1e-400", AnyValue(0.0)},
      {"subnormal", "5e-324", AnyValue(5e-324)},
      // Seventeen significant digits and beyond must round correctly.
      {"long mantissa", "0.30000000000000004", AnyValue(0.30000000000000004)},
      {"many digits", "2.2250738585072011e-308",
       AnyValue(2.2250738585072011e-308)},
      {"max double", "1.7976931348623157e308",
       AnyValue(1.7976931348623157e308)},
  };
  for (const ParseCase& c : cases) {
    Result<AnyValue> got = ParseJson(c.body, kWhole);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got.value(), c.want)
        << c.name << ": " << DebugString(got.value());
  }
}

// One body with its expected outcome in each parse mode.
struct ModeCase {
  const char* name;
  std::string body;
  // "" when the first value is read; the error text otherwise.
  std::string first_error;
  // Empty when the body is also accepted in kWholeBody mode, otherwise the full error text.
  std::string whole_error;
};

// A row with an empty error must parse to {"a":1}, since the loop compares with that one value. In
// `{"a":1} garbage` the parser stops after the space, and only kWholeBody looks at the "garbage"
// that is left. Blank bodies are turned away before the parser runs, so their text differs from
// the "incomplete JSON" of a body that is cut short. For 1e400 the handler's own message replaces
// the parser's, and it quotes the number without the brackets around it.
TEST(ParseJsonTest, FirstValueIgnoresWhatFollowsWholeBodyRefusesIt) {
  const std::string kTrailing = "json: invalid character after top-level value";
  const std::string kEnd = "json: unexpected end of JSON input";
  const ModeCase cases[] = {
      {"one value", R"({"a":1})", "", ""},
      {"white space after", "{\"a\":1} \r\n\t ", "", ""},
      {"garbage after", R"({"a":1} garbage)", "", kTrailing},
      {"second value", R"({"a":1}{"a":2})", "", kTrailing},
      {"extra brace", R"({"a":1}})", "", kTrailing},
      {"second number", "{\"a\":1}\n2", "", kTrailing},
      {"letters after a number", R"({"a":1}abc)", "", kTrailing},
      {"empty", "", kEnd, kEnd},
      {"blank", " \r\n\t", kEnd, kEnd},
      {"cut short", R"({"a":)", "json: incomplete JSON",
       "json: incomplete JSON"},
      {"cut keyword", R"({"a":tru)", "json: incomplete JSON",
       "json: incomplete JSON"},
      {"not json", "<html>", "json: syntax error", "json: syntax error"},
      {"trailing comma", "[1,]", "json: syntax error", "json: syntax error"},
      {"single quotes", "{'a':1}", "json: syntax error", "json: syntax error"},
      {"comment", "// note\n{}", "json: syntax error", "json: syntax error"},
      {"NaN literal", "NaN", "json: syntax error", "json: syntax error"},
      {"raw control in a string", "\"a\x01\"", "json: syntax error",
       "json: syntax error"},
      {"byte order mark", "\xEF\xBB\xBF{}", "json: syntax error",
       "json: syntax error"},
      {"key without value", R"({"a"})", "json: syntax error",
       "json: syntax error"},
      {"number out of range", "[1e400]", "json: number 1e400 is out of range",
       "json: number 1e400 is out of range"},
      {"negative out of range", "-1e309", "json: number -1e309 is out of range",
       "json: number -1e309 is out of range"},
  };
  for (const ModeCase& c : cases) {
    Result<AnyValue> first = ParseJson(c.body, kFirst);
    if (c.first_error.empty()) {
      ASSERT_TRUE(first.ok()) << c.name << ": " << first.error().message();
      EXPECT_EQ(first.value(), AnyValue(AnyMap{{"a", AnyValue(1)}})) << c.name;
    } else {
      ASSERT_FALSE(first.ok()) << c.name;
      EXPECT_EQ(first.error().message(), c.first_error) << c.name;
    }
    Result<AnyValue> whole = ParseJson(c.body, kWhole);
    if (c.whole_error.empty()) {
      ASSERT_TRUE(whole.ok()) << c.name << ": " << whole.error().message();
      EXPECT_EQ(whole.value(), AnyValue(AnyMap{{"a", AnyValue(1)}})) << c.name;
    } else {
      ASSERT_FALSE(whole.ok()) << c.name;
      EXPECT_EQ(whole.error().message(), c.whole_error) << c.name;
    }
  }
}

// Joins `times` copies of `part`; zero copies give an empty string. The fill constructor of
// std::string repeats only a single character, which is not enough for a part such as `{"a":`.
std::string repeated(std::string_view part, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out.append(part);
  return out;
}

TEST(ParseJsonTest, NestingIsBoundedWithoutCrashing) {
  // Exactly kMaxJsonDepth lists around a 1, the deepest body that is still accepted. One more
  // level is refused below, so the two together fix the limit from both sides.
  std::string at_limit =
      std::string(kMaxJsonDepth, '[') + "1" + std::string(kMaxJsonDepth, ']');
  Result<AnyValue> ok = ParseJson(at_limit, kWhole);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // Points into `ok`, which has to stay alive and unchanged during the walk.
  const AnyValue* v = &ok.value();
  size_t depth = 0;
  // front() needs a list that is not empty. That holds here because each list of the body has one
  // element, the next list or, at the innermost level, the number 1.
  while (v->is_list()) {
    v = &v->as_list().front();
    ++depth;
  }
  EXPECT_EQ(depth, kMaxJsonDepth);
  EXPECT_EQ(*v, AnyValue(1));

  // A hostile body: a million open brackets (well under the 4 MiB reply cap).
  for (const std::string& body :
       {std::string(kMaxJsonDepth + 1, '[') +
            std::string(kMaxJsonDepth + 1, ']'),
        std::string(1000000, '['), repeated(R"({"a":)", 500000)}) {
    // The first body is balanced, so its depth of 1001 is the only thing wrong with it. The other
    // two never close their brackets, yet the error must be about depth and not about missing
    // input, which shows that parsing stops at the limit instead of running to the end.
    Result<AnyValue> deep = ParseJson(body, kFirst);
    ASSERT_FALSE(deep.ok()) << body.size();
    EXPECT_EQ(deep.error().message(), "json: too deep") << body.size();
  }
}

// A record the way the program's request and reply types bind themselves.
struct Item {
  std::string name;
  // Stays zero for a null element or one without a size.
  int64_t size = 0;
};

// Decodes one element of `items`. The bindings keep raw pointers into `item`, which is fine
// because they are used up before this call returns. Its errors begin with "json: ", and the
// enclosing record strips that prefix, which gives `json: field "items": field "name": ...`.
Status decodeItem(const AnyValue& v, Item& item) {
  return DecodeJsonRecord(
      v, {BindJson("name", &item.name), BindJson("size", &item.size)});
}

// The defaults of nick, remember and quota differ from an empty string, false and zero, so a field
// that was wrongly cleared can be told from one that was left alone.
struct Record {
  std::string nick = "keep";
  bool remember = true;
  // Tells an absent member from an explicit false.
  std::optional<bool> unlimited;
  int64_t quota = 7;
  AnyMap extra;
  AnyList rows;
  // Has no value until a whole list has been decoded, which lets a test see that a refused list
  // stored nothing.
  std::optional<std::vector<Item>> items;
};

// The type of each pointer picks the BindJson overload and with it the JSON type that is accepted.
// `r` must outlive the call, and after an error it may already hold members that were stored
// before the failing one.
Status decodeRecord(std::string_view body, JsonParseMode mode, Record& r) {
  return DecodeJsonRecord(
      body, mode,
      {BindJson("nick", &r.nick), BindJson("remember", &r.remember),
       BindJson("unlimited", &r.unlimited), BindJson("quota", &r.quota),
       BindJson("extra", &r.extra), BindJson("rows", &r.rows),
       BindJsonList<Item>("items", &r.items, decodeItem)});
}

// One body and what decoding it must give. `nick` and `quota` default to the same values as in
// Record, so a row that omits them expects the field untouched; change both places together.
struct DecodeCase {
  const char* name;
  std::string body;
  std::string want_error;  // "" for success
  std::string nick = "keep";
  int64_t quota = 7;
};

// Folded matches are stored first and exact ones over them: `{"NICK":"b","nick":"a"}` writes "b",
// then "a". A null member is dropped before matching, so in `{"nick":null,"NICK":"b"}` no exact
// match exists and "b" stays.
TEST(DecodeJsonRecordTest, MatchesKeysWithoutRegardToCaseExactFirst) {
  const DecodeCase cases[] = {
      {"exact key", R"({"nick":"an"})", "", "an"},
      {"upper case key", R"({"NICK":"an"})", "", "an"},
      {"mixed case key", R"({"nIcK":"an","QUOTA":3})", "", "an", 3},
      {"exact wins after folded", R"({"NICK":"b","nick":"a"})", "", "a"},
      {"exact wins before folded", R"({"nick":"a","Nick":"b"})", "", "a"},
      {"null exact leaves folded", R"({"nick":null,"NICK":"b"})", "", "b"},
      {"unknown keys ignored", R"({"other":1,"nickname":"x","":2})", ""},
      {"null leaves the field", R"({"nick":null,"quota":null})", ""},
      {"empty object", "{}", ""},
      {"top-level null leaves all", "null", ""},
      {"first value only", R"({"nick":"an"} trailing)", "", "an"},
  };
  for (const DecodeCase& c : cases) {
    Record r;
    // The row with trailing text needs kFirst; kWhole would refuse it.
    Status s = decodeRecord(c.body, kFirst, r);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().message();
    EXPECT_EQ(r.nick, c.nick) << c.name;
    EXPECT_EQ(r.quota, c.quota) << c.name;
    // No row mentions these two members, so both must keep their defaults.
    EXPECT_TRUE(r.remember) << c.name;
    EXPECT_FALSE(r.unlimited.has_value()) << c.name;
  }
}

TEST(DecodeJsonRecordTest, FillsEveryBindingKind) {
  Record r;
  Status s = decodeRecord(
      R"({"nick":"x","remember":false,"unlimited":true,"quota":-5,)"
      R"("extra":{"k":[1,"v"]},"rows":[{"a":1},2],)"
      R"("items":[{"name":"a","size":3},null,{"NAME":"b","other":0}]})",
      kWhole, r);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(r.nick, "x");
  EXPECT_FALSE(r.remember);
  EXPECT_EQ(r.unlimited, std::optional<bool>(true));
  EXPECT_EQ(r.quota, -5);
  EXPECT_EQ(
      AnyValue(r.extra),
      AnyValue(AnyMap{{"k", AnyValue(AnyList{AnyValue(1), AnyValue("v")})}}));
  EXPECT_EQ(
      AnyValue(r.rows),
      AnyValue(AnyList{AnyValue(AnyMap{{"a", AnyValue(1)}}), AnyValue(2)}));
  // Guards the dereferences below, as the size check does for the indexing.
  ASSERT_TRUE(r.items.has_value());
  ASSERT_EQ(r.items->size(), 3u);
  EXPECT_EQ((*r.items)[0].name, "a");
  EXPECT_EQ((*r.items)[0].size, 3);
  EXPECT_EQ((*r.items)[1].name, "");  // a null element is a default record
  EXPECT_EQ((*r.items)[2].name, "b");
}

// Errors carry the bound name and not the key of the body, so "NICK" is reported as "nick". Reals
// are printed from the double, which is why 1e2 reads 100 and 3.0 reads 3. -9223372036854775809 is
// below int64, so it becomes the nearest double and prints as -9223372036854776000, while
// 9223372036854775808 is held as a uint64 and gets the overflow message. A wrong top-level type
// names no field.
TEST(DecodeJsonRecordTest, RefusesValuesOfTheWrongType) {
  const DecodeCase cases[] = {
      {"number for a string", R"({"nick":5})",
       R"(json: field "nick": expected a string, got number)"},
      {"object for a string", R"({"NICK":{}})",
       R"(json: field "nick": expected a string, got object)"},
      {"string for a bool", R"({"remember":"true"})",
       R"(json: field "remember": expected a bool, got string)"},
      {"number for an optional bool", R"({"unlimited":1})",
       R"(json: field "unlimited": expected a bool, got number)"},
      {"string for an integer", R"({"quota":"5"})",
       R"(json: field "quota": expected an integer, got string)"},
      {"fraction for an integer", R"({"quota":1.5})",
       R"(json: field "quota": expected an integer, got number 1.5)"},
      {"exponent for an integer", R"({"quota":1e2})",
       R"(json: field "quota": expected an integer, got number 100)"},
      {"whole real for an integer", R"({"quota":3.0})",
       R"(json: field "quota": expected an integer, got number 3)"},
      {"above int64", R"({"quota":9223372036854775808})",
       R"(json: field "quota": number 9223372036854775808 overflows int64)"},
      {"below int64", R"({"quota":-9223372036854775809})",
       R"(json: field "quota": expected an integer, got number -9223372036854776000)"},
      {"array for a map", R"({"extra":[]})",
       R"(json: field "extra": expected an object, got array)"},
      {"object for a list", R"({"rows":{}})",
       R"(json: field "rows": expected an array, got object)"},
      {"object for a record list", R"({"items":{}})",
       R"(json: field "items": expected an array, got object)"},
      {"bad element field", R"({"items":[{"name":"a"},{"name":3}]})",
       R"(json: field "items": field "name": expected a string, got number)"},
      {"element not an object", R"({"items":["a"]})",
       R"(json: field "items": expected an object, got string)"},
      {"top-level array", "[]", "json: expected an object, got array"},
      {"top-level string", R"("x")", "json: expected an object, got string"},
      {"top-level number", "5", "json: expected an object, got number"},
      {"empty body", "", "json: unexpected end of JSON input"},
      {"not json", "nick=an", "json: syntax error"},
  };
  for (const DecodeCase& c : cases) {
    Record r;
    Status s = decodeRecord(c.body, kWhole, r);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().message(), c.want_error) << c.name;
    // A refused list leaves the field as it was.
    EXPECT_FALSE(r.items.has_value()) << c.name;
  }
}

// Both ends of the range must be stored without loss. -0 has to arrive as an integer, since the
// binding refuses reals.
TEST(DecodeJsonRecordTest, IntegerBindingTakesTheWholeInt64Range) {
  const DecodeCase cases[] = {
      {"max", R"({"quota":9223372036854775807})", "", "keep",
       9223372036854775807},
      {"min", R"({"quota":-9223372036854775808})", "", "keep",
       -9223372036854775807 - 1},
      {"zero", R"({"quota":0})", "", "keep", 0},
      {"negative zero", R"({"quota":-0})", "", "keep", 0},
  };
  for (const DecodeCase& c : cases) {
    Record r;
    Status s = decodeRecord(c.body, kWhole, r);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().message();
    EXPECT_EQ(r.quota, c.quota) << c.name;
  }
}

TEST(DecodeJsonRecordTest, DecodesAnAlreadyParsedValue) {
  std::string name;
  AnyValue v(AnyMap{{"Name", AnyValue("x")}});
  Status s = DecodeJsonRecord(v, {BindJson("name", &name)});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(name, "x");
  // A small unsigned value built by hand still fits an int64 field.
  int64_t n = 0;
  s = DecodeJsonRecord(AnyValue(AnyMap{{"n", AnyValue(uint64_t{5})}}),
                       {BindJson("n", &n)});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(n, 5);
  // Two fields that differ only in case: each exact key finds its own field.
  std::string lower, upper;
  // For each key the exact search goes through all the fields before a folded search starts.
  // Taking the first folded match at once would send "ID" to `lower`, because the field "id" comes
  // first in the list.
  s = DecodeJsonRecord(
      AnyValue(AnyMap{{"id", AnyValue("l")}, {"ID", AnyValue("u")}}),
      {BindJson("id", &lower), BindJson("ID", &upper)});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(lower, "l");
  EXPECT_EQ(upper, "u");
  // An exact key wins over a folded one even when it sorts first.
  for (const char* body : {R"({"DeviceID":"exact","deviceid":"folded"})",
                           R"({"deviceid":"folded","DeviceID":"exact"})"}) {
    // Declared inside the loop so that the first body's result cannot stand in for the second's.
    std::string id;
    // Both bodies give the same sorted map, where "DeviceID" comes before "deviceid" because
    // upper-case letters have smaller byte values. Storing members in map order would therefore
    // leave "folded" as the last write.
    s = DecodeJsonRecord(body, kWhole, {BindJson("DeviceID", &id)});
    ASSERT_TRUE(s.ok()) << body << ": " << s.error().message();
    EXPECT_EQ(id, "exact") << body;
  }
}

}  // namespace
}  // namespace velmora
