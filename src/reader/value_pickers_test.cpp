/*
 * Checks the flattening, picking and conversion functions mostly with tables: a row holds the
 * input and the exact result, and a loop passes each row through the function under test. Picker
 * rows go through one shared helper that turns a row into the pointer and key lists the pickers
 * take. Flattening is also compared with a reference result built independently in a sorted map,
 * and with a very deep input. The loops use non-fatal checks that print the row's name, so one
 * failing row neither hides the rows after it nor stays anonymous.
 */
#include "reader/value_pickers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"

namespace velmora {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// NaN compares unequal even to itself, so it is used here only as an input, with the expected
// result given as text or as an integer.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------- flattenMap

struct FlattenCase {
  const char* name;
  AnyMap target;  // what the target holds before the call
  AnyMap source;
  // The whole map expected after the call, including what the target held before, so an unexpected
  // extra key fails the row as well as a missing one.
  AnyMap want;
};

TEST(FlattenMapTest, Table) {
  // Appears in the wanted maps as well as in the sources, because a nested dictionary stays under
  // its own key in addition to having its entries lifted out.
  const AnyMap serial_a{{"Serial", "A"}};
  // In the row with keys "a" and "c", the walk queues both dictionaries, visits "a" (which queues
  // "b"), then "c", then "b". "mid" is therefore met before "deep" and wins, although "a" sorts
  // before "c".
  const std::vector<FlattenCase> cases = {
      {"children list: maps flattened, other elements ignored",
       {},
       {{"IORegistryEntryChildren", AnyList{AnyMap{{"X", 1}}, "s"}}},
       {{"X", 1}}},
      {"children that is not a list gives nothing",
       {},
       {{"children", "text"}},
       {}},
      {"children given as a map is not walked",
       {},
       {{"children", AnyMap{{"X", 1}}}},
       {}},
      {"nested dictionary stored under its key and walked",
       {},
       {{"IORegistry", serial_a}},
       {{"IORegistry", serial_a}, {"Serial", "A"}}},
      {"target entries always win",
       {{"Serial", "mine"}},
       {{"IORegistry", serial_a}, {"Serial", "top"}},
       {{"IORegistry", serial_a}, {"Serial", "mine"}}},
      // A depth-first walk in key order would reach BatteryData's CycleCount
      // first and report a battery's raw sub-record instead of the gauge's own
      // count.
      {"value at the top beats a nested one that sorts first",
       {},
       {{"CycleCount", 500}, {"BatteryData", AnyMap{{"CycleCount", 7}}}},
       {{"CycleCount", 500}, {"BatteryData", AnyMap{{"CycleCount", 7}}}}},
      {"registry child's own value beats its grandchild's",
       {},
       {{"IORegistryEntryChildren",
         AnyList{AnyMap{{"IORegistryEntryChildren",
                         AnyList{AnyMap{{"Panel_ID", "deep"}}}}},
                 AnyMap{{"Panel_ID", "near"}}}}},
       {{"Panel_ID", "near"}}},
      {"a shallower nested dictionary beats a deeper one whatever the key "
       "order",
       {},
       {{"a", AnyMap{{"b", AnyMap{{"K", "deep"}}}}},
        {"c", AnyMap{{"K", "mid"}}}},
       {{"a", AnyMap{{"b", AnyMap{{"K", "deep"}}}}},
        {"b", AnyMap{{"K", "deep"}}},
        {"c", AnyMap{{"K", "mid"}}},
        {"K", "mid"}}},
      {"siblings on one level: the first child in list order wins",
       {},
       {{"children", AnyList{AnyMap{{"K", "first"}}, AnyMap{{"K", "second"}}}}},
       {{"K", "first"}}},
      {"a key naming both a nested dictionary and an inner entry keeps the "
       "dictionary",
       {},
       {{"Serial", AnyMap{{"Serial", "inner"}}}},
       {{"Serial", AnyMap{{"Serial", "inner"}}}}},
      {"children lists inside a nested dictionary are walked too",
       {},
       {{"IORegistry",
         AnyMap{{"IORegistryEntryChildren", AnyList{AnyMap{{"X", 1}}}}}}},
       {{"IORegistry",
         AnyMap{{"IORegistryEntryChildren", AnyList{AnyMap{{"X", 1}}}}}},
        {"X", 1}}},
      {"null values are copied like any other",
       {},
       {{"N", nullptr}},
       {{"N", nullptr}}},
  };
  for (const FlattenCase& c : cases) {
    // The rows are const and flattenMap changes its second argument in place, so it works on a
    // copy.
    AnyMap target = c.target;
    flattenMap(c.source, target);
    EXPECT_EQ(target, c.want)
        << c.name << ": got " << DebugString(AnyValue(target));
  }
}

// Many keys, nested and in the opposite order of the result, some repeated
// at several depths and some already in the target: the first one met wins,
// as a std::map filled in the same order says.
TEST(FlattenMapTest, ManyKeysKeepTheFirstOneMetAtEveryDepth) {
  // std::map::emplace leaves an existing key alone, which gives the rule that the first one met
  // wins. The map also iterates in ascending key order, so it can later be compared with the
  // target step by step.
  std::map<std::string, AnyValue> want;
  // 5000 is divisible by 2, 4 and 5, so the source has this key too at depths 0, 2 and 3, and all
  // of those must lose to the target's entry.
  AnyMap target{{"k05000", "target"}};
  want.emplace("k05000", "target");
  // The innermost level gets this empty map as its "Child", which ends the reference walk below.
  AnyValue nested = AnyMap{};
  // Built from the innermost level outwards, since a level can only embed one that is already
  // finished. After the last turn `nested` is depth 0, the top.
  for (int depth = 3; depth >= 0; --depth) {
    AnyMap::Entries level;
    for (int i = 9999; i >= 0; --i) {
      if (i % (depth + 2) != 0) continue;  // 2, 3, 4, 5: some keys repeat
      // Zero padding makes byte order equal to numeric order. The longest text, "k09999", needs 7
      // bytes with its terminator.
      char key[16];
      std::snprintf(key, sizeof key, "k%05d", i);
      // The value tells which depth it came from, as i stays below 100000. k00060 exists on all
      // four levels with the values 60, 100060, 200060 and 300060, and 60 must win.
      level.emplace_back(key, AnyValue(depth * 100000 + i));
    }
    // Added before `nested` is replaced on the next line, so it holds the level below. "Child" is
    // not one of the children keys, so flattenMap both stores it and walks into it.
    level.emplace_back("Child", nested);
    nested = AnyMap::FromEntries(std::move(level));
  }
  // Breadth-first from the top: depth 0 first, then 1, 2, 3.
  const AnyMap* level = &nested.as_map();
  // Each level has just one nested dictionary, so following "Child" straight down visits the
  // levels in the same order as a breadth-first walk.
  while (level != nullptr) {
    for (const auto& [key, value] : *level) want.emplace(key, value);
    const AnyValue* child = FindKey(*level, "Child");
    level = child != nullptr && child->is_map() && !child->as_map().empty()
                ? &child->as_map()
                : nullptr;
  }
  flattenMap(nested.as_map(), target);
  // Must be fatal: the loop advances `got` once for each wanted entry and would run past the end
  // of a shorter target.
  ASSERT_EQ(target.size(), want.size());
  auto got = target.begin();
  for (const auto& [key, value] : want) {
    // Fatal as well, because after one missing or extra key the two iterators stay out of step and
    // the later comparisons would mean nothing.
    ASSERT_EQ(got->first, key);
    // For "Child" only the key and its position are checked, not the nested dictionary stored
    // under it.
    if (key != "Child") {
      EXPECT_EQ(got->second, value) << key;
    }
    ++got;
  }
}

TEST(FlattenMapTest, NestedDictionariesAreSharedNotCopied) {
  AnyMap source{{"IORegistry", AnyMap{{"Serial", "A"}}}};
  AnyMap target;
  flattenMap(source, target);
  ASSERT_TRUE(target.at("IORegistry").is_map());
  // A deep copy would compare equal by value, so only the pointers can show that the dictionary is
  // shared.
  EXPECT_EQ(target.at("IORegistry").map_ptr(),
            source.at("IORegistry").map_ptr());
}

TEST(FlattenMapTest, DeepRegistryDumpDoesNotExhaustTheStack) {
  AnyValue node = AnyMap{{"Leaf", "bottom"}};
  // Wraps the leaf in 200000 levels of children lists. A recursive walk would need a call frame
  // for each of them, while flattenMap keeps its pending maps in a queue.
  for (int i = 0; i < 200000; ++i) {
    node = AnyMap{{"children", AnyList{node}}};
  }
  AnyMap target;
  flattenMap(node.as_map(), target);
  // Only the leaf's entry remains, as the children keys are not copied. The outer parentheses keep
  // the preprocessor from splitting the macro argument at the comma inside the braces.
  EXPECT_EQ(target, (AnyMap{{"Leaf", "bottom"}}));
}

// ---------------------------------------------------------------- pickers

// Up to two dictionaries (absent when nullopt) and one to three keys.
template <typename T>
struct PickCase {
  const char* name;
  // nullopt reaches the picker as a null pointer, which is a different input from an empty AnyMap
  // even though both should find nothing.
  std::optional<AnyMap> first;
  std::optional<AnyMap> second;
  // The row owns the strings, and the picker gets views into them. There must be one to three
  // keys, since callPicker reads three for any count other than 1 or 2.
  std::vector<std::string> keys;
  T want;
};

// An initializer_list cannot be made from a vector whose size is known only at run time, so each
// key count has its own braced call. T is deduced from both the picker and the row, which must
// agree on the result type.
template <typename T>
T callPicker(T (*picker)(MapList, KeyList), const PickCase<T>& c) {
  const AnyMap* a = c.first ? &*c.first : nullptr;
  const AnyMap* b = c.second ? &*c.second : nullptr;
  switch (c.keys.size()) {
    case 1:
      return picker({a, b}, {c.keys[0]});
    case 2:
      return picker({a, b}, {c.keys[0], c.keys[1]});
    default:
      return picker({a, b}, {c.keys[0], c.keys[1], c.keys[2]});
  }
}

TEST(PickMapStringTest, Table) {
  // In the first row the first dictionary is asked for "A" and then "B" before the second is
  // looked at, so "x" is returned although "A" comes first in the key list.
  const std::vector<PickCase<std::string>> cases = {
      {"earlier dictionary beats earlier key",
       AnyMap{{"B", "x"}},
       AnyMap{{"A", "y"}},
       {"A", "B"},
       "x"},
      {"blank text passed over",
       AnyMap{{"A", "   "}},
       AnyMap{{"A", "y"}},
       {"A"},
       "y"},
      {"null value counts as missing",
       AnyMap{{"A", nullptr}},
       AnyMap{{"A", "y"}},
       {"A"},
       "y"},
      {"absent first dictionary skipped",
       std::nullopt,
       AnyMap{{"A", "y"}},
       {"A"},
       "y"},
      {"keys in order within one dictionary",
       AnyMap{{"A", "a"}, {"B", "b"}},
       std::nullopt,
       {"B", "A"},
       "b"},
      {"integer as decimal",
       AnyMap{{"A", 3840149528}},
       std::nullopt,
       {"A"},
       "3840149528"},
      {"printable bytes as text",
       AnyMap{{"A", AnyValue::Bytes("v1\0")}},
       std::nullopt,
       {"A"},
       "v1"},
      {"value trimmed", AnyMap{{"A", " x\t"}}, std::nullopt, {"A"}, "x"},
      {"nothing found", AnyMap{{"A", ""}}, AnyMap{}, {"A", "B"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(callPicker(pickMapString, c), c.want) << c.name;
  }
}

TEST(PickMapIntTest, Table) {
  // The unsigned row holds 2^64 - 64, whose bits read as a signed integer are -64. A bool converts
  // to 0, so the search goes on to the 9 in the second dictionary.
  const std::vector<PickCase<int64_t>> cases = {
      {"zero text passed over", AnyMap{{"N", "0"}}, AnyMap{{"N", 5}}, {"N"}, 5},
      {"non-numeric text gives 0",
       AnyMap{{"N", "abc"}},
       std::nullopt,
       {"N"},
       0},
      {"numeric text", AnyMap{{"N", " -12 "}}, std::nullopt, {"N"}, -12},
      {"real truncated", AnyMap{{"N", 2.9}}, std::nullopt, {"N"}, 2},
      {"unsigned with its bits",
       AnyMap{{"N", uint64_t{18446744073709551552u}}},
       std::nullopt,
       {"N"},
       -64},
      {"bool is not a number", AnyMap{{"N", true}}, AnyMap{{"N", 9}}, {"N"}, 9},
      {"later key in earlier dictionary wins",
       AnyMap{{"B", 1}},
       AnyMap{{"A", 2}},
       {"A", "B"},
       1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(callPicker(pickMapInt, c), c.want) << c.name;
  }
}

TEST(PickMapInt64Test, Table) {
  // A second dictionary tells the two kinds of zero apart: its value comes back when the first was
  // passed over, and 0 when the first ended the search. The twenty nines fail at the nineteenth
  // digit, where 999999999999999999 exceeds (kMax - 9) / 10. pickMapInt would return kMax for that
  // text, and would take the unsigned 5 that is passed over here.
  const std::vector<PickCase<int64_t>> cases = {
      {"a fraction ends the search as 0",
       AnyMap{{"T", 0.5}},
       AnyMap{{"T", 7}},
       {"T"},
       0},
      {"text between spaces", AnyMap{{"T", " 640 "}}, std::nullopt, {"T"}, 640},
      {"real zero passed over", AnyMap{{"T", 0.0}}, AnyMap{{"T", 7}}, {"T"}, 7},
      {"not-a-number ends the search",
       AnyMap{{"T", kNaN}},
       AnyMap{{"T", 7}},
       {"T"},
       0},
      {"negative real truncated toward zero",
       AnyMap{{"T", -3.9}},
       std::nullopt,
       {"T"},
       -3},
      {"huge real gives the largest int64",
       AnyMap{{"T", 1e300}},
       std::nullopt,
       {"T"},
       kMax},
      {"integer zero passed over",
       AnyMap{{"T", 0}},
       AnyMap{{"T", 7}},
       {"T"},
       7},
      {"text out of range passed over (no clamping)",
       AnyMap{{"T", "99999999999999999999"}},
       AnyMap{{"T", 5}},
       {"T"},
       5},
      {"text with a sign",
       AnyMap{{"T", "+256000000000"}},
       std::nullopt,
       {"T"},
       256000000000},
      {"text zero passed over", AnyMap{{"T", "0"}}, AnyMap{{"T", 7}}, {"T"}, 7},
      {"text with trailing letters passed over",
       AnyMap{{"T", "12GB"}},
       AnyMap{{"T", 7}},
       {"T"},
       7},
      {"unsigned passed over",
       AnyMap{{"T", uint64_t{5}}},
       AnyMap{{"T", 7}},
       {"T"},
       7},
      {"bool passed over", AnyMap{{"T", true}}, AnyMap{{"T", 7}}, {"T"}, 7},
      {"bytes passed over",
       AnyMap{{"T", AnyValue::Bytes("12")}},
       AnyMap{{"T", 7}},
       {"T"},
       7},
      {"nothing found", AnyMap{}, std::nullopt, {"T"}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(callPicker(pickMapInt64, c), c.want) << c.name;
  }
}

TEST(PickMapBoolTest, Table) {
  // Unlike in the other pickers, a zero or an empty text found first is an answer here, so the
  // `true` in the second dictionary must not be reached in those rows.
  const std::vector<PickCase<bool>> cases = {
      {"integer zero decides false",
       AnyMap{{"C", 0}},
       AnyMap{{"C", true}},
       {"C"},
       false},
      {"real does not decide",
       AnyMap{{"C", 1.0}},
       AnyMap{{"C", "Yes"}},
       {"C"},
       true},
      {"text trimmed and lowered",
       AnyMap{{"C", " TRUE "}},
       std::nullopt,
       {"C"},
       true},
      {"text 1", AnyMap{{"C", "1"}}, std::nullopt, {"C"}, true},
      {"other text decides false",
       AnyMap{{"C", "no"}},
       AnyMap{{"C", true}},
       {"C"},
       false},
      {"empty text decides false",
       AnyMap{{"C", ""}},
       AnyMap{{"C", true}},
       {"C"},
       false},
      {"non-zero integer", AnyMap{{"C", -2}}, std::nullopt, {"C"}, true},
      {"unsigned does not decide",
       AnyMap{{"C", uint64_t{1}}},
       AnyMap{{"C", false}},
       {"C"},
       false},
      {"bytes do not decide",
       AnyMap{{"C", AnyValue::Bytes("true")}},
       std::nullopt,
       {"C"},
       false},
      {"null does not decide",
       AnyMap{{"C", nullptr}},
       AnyMap{{"C", true}},
       {"C"},
       true},
      {"first deciding key settles it",
       AnyMap{{"B", false}, {"A", true}},
       std::nullopt,
       {"B", "A"},
       false},
      {"nothing decides", std::nullopt, std::nullopt, {"C"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(callPicker(pickMapBool, c), c.want) << c.name;
  }
}

// ---------------------------------------------------------------- asString

struct AsStringCase {
  const char* name;
  // The C++ type of the initializer chooses the kind, so uint64_t{...} is spelled out where an
  // unsigned value is meant.
  AnyValue value;
  std::string want;
};

// The real rows sit on both sides of the notation limits: 999999 has decimal exponent 5 and stays
// plain, 1e6 has 6 and does not. For -14400 the shortest digits are 144 with exponent 4, so two
// zeros are appended to fill five integer places.
TEST(AsStringTest, Table) {
  using namespace std::string_literals;
  // The s suffix keeps the literal's full length, including zero bytes inside or at the end. Some
  // literals are split in two because a hexadecimal escape takes every hex digit that follows:
  // "\x1bb" would be read as one escape instead of the escape character and a "b".
  const std::vector<AsStringCase> cases = {
      {"null", nullptr, ""},
      {"string trimmed", "  x y \n", "x y"},
      {"string trimmed of no-break space", "\u00a0iPhone\u00a0", "iPhone"},
      {"bool true", true, "true"},
      {"bool false", false, "false"},
      {"signed integer", 4708, "4708"},
      {"negative integer", -220, "-220"},
      {"unsigned integer", uint64_t{18446744073709551615u},
       "18446744073709551615"},
      // Bytes.
      {"bytes: trailing zeros dropped", AnyValue::Bytes("ABC\0\0"s), "ABC"},
      {"bytes: control characters give base64",
       AnyValue::Bytes("\x00\x01\x02"s), "AAEC"},
      {"bytes: only zeros give base64 of all", AnyValue::Bytes("\0\0"s),
       "AAA="},
      {"bytes: escape character gives base64",
       AnyValue::Bytes("a\x1b"
                       "b"s),
       "YRti"},
      {"bytes: tab and line feed are text", AnyValue::Bytes("a\tb\n"s), "a\tb"},
      {"bytes: text trimmed", AnyValue::Bytes(" v1.2 \r\n\0"s), "v1.2"},
      {"bytes: U+007F is ordinary", AnyValue::Bytes("a\x7f"s), "a\x7f"},
      // Only characters below U+0020 make bytes binary; U+0085 is above it.
      {"bytes: encoded U+0085 is ordinary",
       AnyValue::Bytes("a\xc2\x85"
                       "b"s),
       "a\xc2\x85"
       "b"},
      {"bytes: white space only gives empty text, not base64",
       AnyValue::Bytes(" \t\0"s), ""},
      {"bytes: UTF-8 text", AnyValue::Bytes("Vi\xe1\xbb\x87t"s),
       "Vi\xe1\xbb\x87t"},
      {"bytes: inner zero gives base64 of all", AnyValue::Bytes("A\0B\0"s),
       "QQBCAA=="},
      {"bytes: empty", AnyValue::Bytes(""), ""},
      // Binary nonces must not reach the log as broken text.
      {"bytes: invalid UTF-8 gives base64",
       AnyValue::Bytes("\x80"
                       "A"s),
       "gEE="},
      {"bytes: binary nonce gives base64", AnyValue::Bytes("\xde\xad\xbe\xef"s),
       "3q2+7w=="},
      {"bytes: truncated UTF-8 sequence gives base64",
       AnyValue::Bytes("ok\xe1\xbb"s), "b2vhuw=="},
      {"bytes: encoded surrogate gives base64",
       AnyValue::Bytes("\xed\xa0\x80"s), "7aCA"},
      // Reals.
      {"real 2.5", 2.5, "2.5"},
      {"real 0.0001 plain", 0.0001, "0.0001"},
      {"real 123456 plain", 123456.0, "123456"},
      {"real 999999 plain", 999999.0, "999999"},
      {"real one million in exponent form", 1e6, "1e+06"},
      {"real 1234567", 1234567.0, "1.234567e+06"},
      {"real 1e-05", 1e-5, "1e-05"},
      {"real 0.00012 plain", 0.00012, "0.00012"},
      {"real shortest round trip", 0.1 + 0.2, "0.30000000000000004"},
      {"real negative whole number", -14400.0, "-14400"},
      {"real timestamp", 1539185824.567923, "1.539185824567923e+09"},
      {"real three-digit exponent", 1e100, "1e+100"},
      {"real smallest subnormal", 5e-324, "5e-324"},
      {"real zero", 0.0, "0"},
      {"real negative zero", -0.0, "-0"},
      {"real +Inf", kInf, "+Inf"},
      {"real -Inf", -kInf, "-Inf"},
      {"real NaN", kNaN, "NaN"},
  };
  for (const AsStringCase& c : cases) {
    EXPECT_EQ(asString(c.value), c.want) << c.name;
  }
  // nullptr picks the pointer overload, because a standard pointer conversion ranks above building
  // an AnyValue. The "null" row covers the other overload with a null value.
  EXPECT_EQ(asString(nullptr), "");
}

// The exact rendering of containers is left open: the test asks only that the content shows up and
// that no white space surrounds it.
TEST(AsStringTest, ContainersGiveATrimmedReadableText) {
  std::string list = asString(AnyValue(AnyList{"a", 1}));
  std::string map = asString(AnyValue(AnyMap{{"k", "v"}}));
  EXPECT_NE(list.find('a'), std::string::npos) << list;
  EXPECT_NE(map.find('k'), std::string::npos) << map;
  // Trimming a trimmed text changes nothing, so equality with its own trimmed form proves there
  // was nothing left to trim.
  EXPECT_EQ(list, std::string(TrimSpace(list)));
  EXPECT_EQ(map, std::string(TrimSpace(map)));
}

// ---------------------------------------------------------------- asInt

struct AsIntCase {
  const char* name;
  AnyValue value;
  int64_t want;
};

TEST(AsIntTest, Table) {
  // The limit rows check the overflow test at the last digit, where n is 922337203685477580. For a
  // final 7, (kMax - 7) / 10 is the same number and the digit is accepted; for a final 8 the
  // quotient is one less, so the result clamps. The smallest int64 parses exactly because negative
  // text accumulates downwards.
  const std::vector<AsIntCase> cases = {
      {"signed integer", -1274, -1274},
      {"unsigned keeps its bits", uint64_t{18446744073709551615u}, -1},
      {"real truncated toward zero", -2.7, -2},
      {"positive real truncated", 2.7, 2},
      {"not-a-number real", kNaN, 0},
      {"real beyond the range", 1e300, kMax},
      {"real below the range", -1e300, kMin},
      {"text between spaces", " 42 ", 42},
      {"text with plus", "+7", 7},
      {"fraction text", "4.2", 0},
      {"twenty nines clamp to the largest", "99999999999999999999", kMax},
      {"negative twenty nines clamp to the smallest", "-99999999999999999999",
       kMin},
      {"largest exactly", "9223372036854775807", kMax},
      {"smallest exactly", "-9223372036854775808", kMin},
      {"one past the largest", "9223372036854775808", kMax},
      {"hexadecimal text", "0x10", 0},
      {"sign alone", "-", 0},
      {"empty text", "", 0},
      {"inner space", "4 2", 0},
      {"bool", true, 0},
      {"bytes", AnyValue::Bytes("42"), 0},
      {"list", AnyList{1}, 0},
      {"null", nullptr, 0},
  };
  for (const AsIntCase& c : cases) {
    EXPECT_EQ(asInt(c.value), c.want) << c.name;
  }
  EXPECT_EQ(asInt(nullptr), 0);
}

// ---------------------------------------------------------------- firstNonNil

TEST(FirstNonNilTest, SkipsMissingAndNullValues) {
  // A default-constructed AnyValue is expected to be null, which makes it a present pointer to a
  // null value, distinct from nullptr.
  AnyValue null_value;
  // Zero counts as a value here, whereas pickMapInt would pass over it.
  AnyValue zero = 0;
  AnyValue text = "x";
  // Compares addresses: the function returns one of the pointers it was given, so the result is
  // valid only as long as the caller's value.
  EXPECT_EQ(firstNonNil({nullptr, &null_value, &zero, &text}), &zero);
  EXPECT_EQ(firstNonNil({nullptr, &null_value}), nullptr);
  EXPECT_EQ(firstNonNil({}), nullptr);
}

}  // namespace
}  // namespace velmora
