/*
 * Pins down the text the JSON writer produces, mostly by comparing whole strings, so that a
 * changed escape, separator or digit shows up. Number formatting is called directly; most other
 * cases go through EncodeJson, which creates a writer, picks a WriteJson overload from the
 * argument's type and takes the finished text. Where a JsonWriter is driven by hand, each Key is
 * followed by one value and each Begin is matched by its End before Take.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/any_value.h"

namespace velmora {
namespace {

struct NumberCase {
  const char* name;
  double value;
  const char* want;
};

// The rows sit on both sides of the two switch points, 1e-6 and 1e21. For 1e-6 the exponent is -6,
// so "0." gets five zeros and then the digit 1. For 123456789.125 the exponent is 8, so the point
// goes after the ninth digit.
TEST(FormatJsonNumberTest, ShortestDecimalWithExponentOnlyAtTheExtremes) {
  const NumberCase cases[] = {
      {"whole real", 30.0, "30"},
      {"one", 1.0, "1"},
      {"negative whole", -30.0, "-30"},
      {"tenth", 0.1, "0.1"},
      {"sum that is not a tenth", 0.1 + 0.2, "0.30000000000000004"},
      {"binary fraction", 123456789.125, "123456789.125"},
      {"negative fraction", -2.5, "-2.5"},
      {"smallest plain", 1e-6, "0.000001"},
      {"negative smallest plain", -1e-6, "-0.000001"},
      {"just below plain", 9.99e-7, "9.99e-07"},
      {"below plain", 1e-7, "1e-07"},
      {"negative below plain", -1.5e-7, "-1.5e-07"},
      {"largest plain", 1e20, "100000000000000000000"},
      {"just below exponent", 999999999999999900000.0, "999999999999999900000"},
      {"large plain keeps shortest digits", 123456789012345680000.0,
       "123456789012345680000"},
      {"many digits", 1234.5678901234567, "1234.5678901234567"},
      {"first exponent", 1e21, "1e+21"},
      {"negative exponent", -1e21, "-1e+21"},
      {"large", 1.5e300, "1.5e+300"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"largest double", 1.7976931348623157e308, "1.7976931348623157e+308"},
      {"negative largest", -1.7976931348623157e308, "-1.7976931348623157e+308"},
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      {"third", 1.0 / 3.0, "0.3333333333333333"},
      {"2^53", 9007199254740992.0, "9007199254740992"},
  };
  for (const NumberCase& c : cases) {
    std::string got = FormatJsonNumber(c.value);
    // The text comparison is what tells "-0" from "0"; the strtod check below cannot, because the
    // two zeros compare equal as doubles.
    EXPECT_EQ(got, c.want) << c.name;
    // Shortest form still reads back to the same double.
    EXPECT_EQ(std::strtod(got.c_str(), nullptr), c.value) << c.name;
  }
}

// Any finite double, laid out by hand from its shortest digits, must read back
// exactly and use the exponent form exactly at the extremes.
TEST(FormatJsonNumberTest, RandomDoublesRoundTrip) {
  // The fixed seed gives the same sequence on each run, so a failure can be reproduced.
  std::mt19937_64 rng(20261220);
  // Even rounds keep the raw bit pattern. Odd rounds take a value in [1, 2) and scale it by a
  // power of two from -69 to 69, which reaches from about 1.7e-21 to almost 1.2e21 and so crosses
  // both switch points.
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Random bits can form an infinity or a NaN, which FormatJsonNumber does not accept.
    if (!std::isfinite(d)) continue;
    // Also cover the plain range densely, not only the huge exponents.
    if (i % 2 == 1)
      d = std::ldexp(std::fmod(std::fabs(d), 1.0) + 1, i % 140 - 70);
    std::string got = FormatJsonNumber(d);
    // ASSERT stops at the first bad value; EXPECT could report up to 200000 failures.
    ASSERT_EQ(std::strtod(got.c_str(), nullptr), d) << got;
    double m = std::fabs(d);
    bool exponent_form = got.find('e') != std::string::npos;
    // Zero is below 1e-6 but is written plainly, hence the separate test for it.
    ASSERT_EQ(exponent_form, m != 0 && (m < 1e-6 || m >= 1e21)) << got;
  }
}

TEST(JsonWriterTest, NonFiniteRealIsWrittenAsNull) {
  const NumberCase cases[] = {
      {"infinity", std::numeric_limits<double>::infinity(), "null"},
      {"minus infinity", -std::numeric_limits<double>::infinity(), "null"},
      {"nan", std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(EncodeJson(c.value), c.want) << c.name;
    // The same value inside a map takes the other route, through JsonWriter::Value. The member
    // must stay, with null as its value, and the comma after it must still appear.
    AnyMap battery{{"temp", AnyValue(c.value)}, {"volts", AnyValue(4.2)}};
    EXPECT_EQ(EncodeJson(AnyValue(battery)),
              std::string("{\"temp\":") + c.want + ",\"volts\":4.2}")
        << c.name;
  }
}

// `text` is a std::string because some cases contain NUL bytes; they are built with an explicit
// length, since a plain literal would end at the first NUL.
struct StringCase {
  const char* name;
  std::string text;
  std::string want;
};

TEST(JsonWriterTest, EscapesTextAsTheClassicEncoder) {
  const StringCase cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"slash kept", "a/b</c>", R"("a/b\u003c/c\u003e")"},
      {"ampersand", "Tom & Jerry", R"("Tom \u0026 Jerry")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f", 3),
       R"("\u0000\u0001\u001f")"},
      {"delete kept", "\x7f", "\"\x7f\""},
      {"vietnamese kept", "Đã kiểm định", "\"Đã kiểm định\""},
      {"four-byte kept", "\xF0\x9F\x93\xB1", "\"\xF0\x9F\x93\xB1\""},
      {"line separator",
       "a\xE2\x80\xA8"
       "b",
       R"("a\u2028b")"},
      {"paragraph separator", "\xE2\x80\xA9", R"("\u2029")"},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"cut sequence", "\xE1\xBB", R"("\ufffd\ufffd")"},
      {"invalid lead", "\xFF\xFE", R"("\ufffd\ufffd")"},
      {"overlong slash", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"replacement char itself", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const StringCase& c : cases) {
    EXPECT_EQ(EncodeJson(c.text), c.want) << c.name;
    // Keys go through the same escaping.
    AnyMap m{{c.text, AnyValue(1)}};
    EXPECT_EQ(EncodeJson(m), "{" + c.want + ":1}") << c.name;
  }
}

TEST(JsonWriterTest, WritesEveryKindOfDynamicValue) {
  // Supplies the null and bool kinds; the map below covers the remaining ones.
  AnyList nested{AnyValue(), AnyValue(true), AnyValue(false)};
  AnyMap m{
      {"bytes", AnyValue::Bytes(std::string("\x00\x01\x02\x03", 4))},
      {"empty bytes", AnyValue::Bytes("")},
      {"int", AnyValue(int64_t{-9223372036854775807 - 1})},
      {"list", AnyValue(nested)},
      {"map", AnyValue(AnyMap{})},
      {"real", AnyValue(30.0)},
      {"string", AnyValue("x")},
      {"uint", AnyValue(uint64_t{18446744073709551615u})},
  };
  EXPECT_EQ(
      EncodeJson(AnyValue(m)),
      R"({"bytes":"AAECAw==","empty bytes":"","int":-9223372036854775808,)"
      R"("list":[null,true,false],"map":{},"real":30,"string":"x",)"
      R"("uint":18446744073709551615})");
}

TEST(JsonWriterTest, BytesAreStandardBase64WithPadding) {
  // The byte 0xfb is 111110 11 in bits, padded to 111110 110000, which gives "+w" and two pad
  // signs. The inputs are chosen to produce + and /, the two characters in which the URL-safe
  // alphabet differs.
  const StringCase cases[] = {
      {"one byte", "\xfb", R"("+w==")"},
      {"two bytes", "\xfb\xff", R"("+/8=")"},
      {"three bytes", "\xfb\xff\xbf", R"("+/+/")"},
      {"syscfg header", std::string("SCfg\x01\x00\x00\x00\x01\x00\x00\x00", 12),
       R"("U0NmZwEAAAABAAAA")"},
  };
  for (const StringCase& c : cases) {
    EXPECT_EQ(EncodeJson(AnyValue::Bytes(c.text)), c.want) << c.name;
  }
}

TEST(JsonWriterTest, MapKeysGoOutInAscendingByteOrder) {
  // WriteJson only iterates the map, so the order comes from AnyMap itself. Bytes compare as
  // unsigned: 0xC3 sorts after "b", and "_" falls between "B" and "a".
  AnyMap m;
  for (const char* key : {"b", "a", "B", "_", "aa", "\xC3\xA1", "A", "1"}) {
    m[key] = AnyValue(1);
  }
  EXPECT_EQ(EncodeJson(m),
            "{\"1\":1,\"A\":1,\"B\":1,\"_\":1,\"a\":1,\"aa\":1,\"b\":1,"
            "\"\xC3\xA1\":1}");
}

TEST(JsonWriterTest, RecordMembersKeepTheCallersOrder) {
  JsonWriter w;
  w.BeginObject();
  w.Key("zeta");
  w.Int(1);
  w.Key("alpha");
  w.BeginArray();
  w.Uint(2);
  w.Real(0.5);
  // An empty container still counts as an element of its parent, so a comma must follow it.
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.String("s");
  w.EndArray();
  w.Key("mid");
  // Raw copies its text unescaped and unchecked, but still uses up the pending key like any other
  // value.
  w.Raw(R"({"pre":"encoded"})");
  w.Key("last");
  w.Null();
  w.EndObject();
  EXPECT_EQ(w.Take(),
            R"({"zeta":1,"alpha":[2,0.5,{},[],"s"],"mid":{"pre":"encoded"},)"
            R"("last":null})");
  // Take leaves the writer empty and ready for a new document.
  w.BeginArray();
  w.Bool(true);
  w.EndArray();
  EXPECT_EQ(w.Take(), "[true]");
}

TEST(JsonWriterTest, ContainerOverloadsWriteAbsentAsNull) {
  EXPECT_EQ(EncodeJson(std::vector<int>{1, 2, 3}), "[1,2,3]");
  EXPECT_EQ(EncodeJson(std::vector<std::string>{}), "[]");
  EXPECT_EQ(EncodeJson(std::optional<std::string>()), "null");
  EXPECT_EQ(EncodeJson(std::optional<std::string>("x")), R"("x")");
  EXPECT_EQ(EncodeJson(std::shared_ptr<const AnyMap>()), "null");
  EXPECT_EQ(
      EncodeJson(std::make_shared<const AnyMap>(AnyMap{{"k", AnyValue("v")}})),
      R"({"k":"v"})");
  EXPECT_EQ(EncodeJson(AnyList{AnyValue(1), AnyValue("a")}), R"([1,"a"])");
  // A null map pointer inside an AnyValue gives null, not an empty object.
  EXPECT_EQ(EncodeJson(AnyValue(AnyMapPtr())), "null");
}

TEST(JsonObjectTest, MembersGoOutSortedWhateverTheOrderTheyWereSet) {
  JsonObject reply;
  reply.Set("ok", true)
      .Set("error", std::string("không đọc được"))
      .SetNull("session")
      .Set("count", 3)
      .Set("payload", AnyMap{{"b", AnyValue(2)}, {"a", AnyValue(1)}});
  // Setting a key again replaces its value in place.
  reply.Set("count", 4);
  // The literal "vi" relies on the const char* overload; without it, the built-in pointer-to-bool
  // conversion would win over std::string_view and write true.
  reply.Set("lang", "vi").Set("devices", size_t{2}).Set("quota", int64_t{-1});
  EXPECT_EQ(reply.Encode(),
            R"({"count":4,"devices":2,"error":"không đọc được","lang":"vi",)"
            R"("ok":true,"payload":{"a":1,"b":2},"quota":-1,"session":null})");

  // Nested inside another document it is one value.
  JsonWriter w;
  w.BeginArray();
  WriteJson(w, JsonObject().Set("x", 1));
  WriteJson(w, JsonObject());
  w.EndArray();
  EXPECT_EQ(w.Take(), R"([{"x":1},{}])");
}

// A device map nested far deeper than any real one must not exhaust the stack
// while it is written.
TEST(JsonWriterTest, WritesDeeplyNestedValuesWithoutRecursion) {
  // The depth is even, so the last round, with odd i, makes a map the outermost container.
  constexpr int kDepth = 200000;
  AnyValue v(int64_t{7});
  for (int i = 0; i < kDepth; ++i) {
    v = (i % 2 == 0) ? AnyValue(AnyList{std::move(v)})
                     : AnyValue(AnyMap{{"k", std::move(v)}});
  }
  std::string out = EncodeJson(v);
  // Each list adds 2 characters and each map 6, for {"k":}, and the innermost 7 adds one: 100000 *
  // 8 + 1 = 800001.
  EXPECT_EQ(out.size(), size_t{kDepth} / 2 * (2 + 6) + 1);
  EXPECT_EQ(out.substr(0, 7), R"({"k":[{)");
  EXPECT_EQ(out.substr(out.size() - 4), "]}]}");
}

}  // namespace
}  // namespace velmora
