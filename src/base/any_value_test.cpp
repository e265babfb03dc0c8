/*
 * Checks AnyValue as a tree of values with shared containers: which kind each constructor picks,
 * how equality, key lookup and debug text treat the kinds, and how containers are shared and
 * released. The table-driven tests run their rows through one loop and print the row's name on a
 * mismatch. The last two tests build values nested 200,000 levels deep or more, where a recursive
 * release could exhaust the stack and kill the process instead of failing an expectation.
 */
#include "base/any_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace velmora {
namespace {

using Kind = AnyValue::Kind;

TEST(AnyValueTest, EachConstructorGivesItsKind) {
  struct Case {
    const char* name;
    AnyValue value;
    Kind want;
  };
  // Overload choice matters here: a string literal converts to bool by a built-in conversion,
  // which C++ prefers over constructing a std::string, so text needs a constructor that wins over
  // the bool one. Null container pointers must give kNull rather than a list or map with nothing
  // behind it.
  const Case cases[] = {
      {"default", AnyValue(), Kind::kNull},
      {"nullptr", AnyValue(nullptr), Kind::kNull},
      {"null list pointer", AnyValue(AnyListPtr()), Kind::kNull},
      {"null map pointer", AnyValue(AnyMapPtr()), Kind::kNull},
      {"bool", AnyValue(true), Kind::kBool},
      {"int", AnyValue(3), Kind::kInt},
      {"negative long long", AnyValue(-3LL), Kind::kInt},
      {"unsigned", AnyValue(3u), Kind::kUint},
      {"uint64", AnyValue(uint64_t{18446744073709551615u}), Kind::kUint},
      {"double", AnyValue(1.5), Kind::kReal},
      {"string literal is text, not bool", AnyValue("x"), Kind::kString},
      {"std::string", AnyValue(std::string("x")), Kind::kString},
      {"string_view", AnyValue(std::string_view("x")), Kind::kString},
      {"bytes", AnyValue::Bytes("x"), Kind::kBytes},
      {"list", AnyValue(AnyList{}), Kind::kList},
      {"map", AnyValue(AnyMap{}), Kind::kMap},
      {"list pointer", AnyValue(std::make_shared<const AnyList>()),
       Kind::kList},
      {"map pointer", AnyValue(std::make_shared<const AnyMap>()), Kind::kMap},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.kind(), c.want) << c.name;
  }
  // The minimum is written as a subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal.
  EXPECT_EQ(AnyValue(int64_t{-9223372036854775807 - 1}).as_int(),
            -9223372036854775807 - 1);
  EXPECT_EQ(AnyValue(uint64_t{18446744073709551615u}).as_uint(),
            18446744073709551615u);
  // The explicit length 2 keeps the zero byte; a string built from the literal alone would stop
  // before it and be empty.
  EXPECT_EQ(AnyValue::Bytes(std::string("\0\xff", 2)).as_bytes(),
            std::string("\0\xff", 2));
  EXPECT_TRUE(AnyValue("x").is_string());
  EXPECT_FALSE(AnyValue::Bytes("x").is_string());
}

TEST(AnyValueTest, PlacingAContainerElsewhereSharesIt) {
  // The checks below compare map_ptr() because == is deep and would also accept a separate copy
  // with the same contents.
  AnyValue inner(AnyMap{{"k", AnyValue("v")}});
  AnyMap outer{{"inner", inner}};
  AnyValue wrapped(outer);
  AnyValue copy = wrapped;
  EXPECT_EQ(copy.map_ptr(), wrapped.map_ptr());
  EXPECT_EQ(wrapped.as_map().at("inner").map_ptr(), inner.map_ptr());
  AnyList list{inner, inner};
  EXPECT_EQ(list[0].map_ptr(), list[1].map_ptr());
  // A moved-from value no longer holds the container; the copy still does.
  AnyValue moved = std::move(copy);
  EXPECT_EQ(moved.map_ptr(), wrapped.map_ptr());
}

TEST(AnyValueTest, EqualityIsDeepAndKindExact) {
  struct Case {
    const char* name;
    AnyValue a;
    AnyValue b;
    bool want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The two rows on nan and zero rule out the simple comparisons: plain == on doubles would fail
  // the nan row, and comparing bits would fail 0.0 against -0.0.
  const Case cases[] = {
      {"nulls", AnyValue(), AnyValue(nullptr), true},
      {"int and uint differ", AnyValue(1), AnyValue(1u), false},
      {"int and real differ", AnyValue(1), AnyValue(1.0), false},
      {"string and bytes differ", AnyValue("a"), AnyValue::Bytes("a"), false},
      {"bool and int differ", AnyValue(true), AnyValue(1), false},
      {"same bytes", AnyValue::Bytes("a"), AnyValue::Bytes("a"), true},
      {"nan equals itself", AnyValue(nan), AnyValue(nan), true},
      {"zero and negative zero", AnyValue(0.0), AnyValue(-0.0), true},
      {"equal maps built apart",
       AnyValue(AnyMap{{"a", AnyValue(AnyList{AnyValue(1), AnyValue("x")})}}),
       AnyValue(AnyMap{{"a", AnyValue(AnyList{AnyValue(1), AnyValue("x")})}}),
       true},
      {"deep difference",
       AnyValue(AnyMap{{"a", AnyValue(AnyList{AnyValue(1), AnyValue("x")})}}),
       AnyValue(AnyMap{{"a", AnyValue(AnyList{AnyValue(1), AnyValue("y")})}}),
       false},
      {"list order matters", AnyValue(AnyList{AnyValue(1), AnyValue(2)}),
       AnyValue(AnyList{AnyValue(2), AnyValue(1)}), false},
      {"different key", AnyValue(AnyMap{{"a", AnyValue(1)}}),
       AnyValue(AnyMap{{"b", AnyValue(1)}}), false},
      {"empty list and empty map", AnyValue(AnyList{}), AnyValue(AnyMap{}),
       false},
      {"empty list and null", AnyValue(AnyList{}), AnyValue(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.want) << c.name;
    // Swapping the operands catches a comparison that depends on which side comes first.
    EXPECT_EQ(c.b == c.a, c.want) << c.name;
  }
}

TEST(AnyValueTest, FindKeyAndFindNonNull) {
  AnyMap m{{"a", AnyValue(1)}, {"n", AnyValue()}};
  ASSERT_NE(FindKey(m, "a"), nullptr);
  EXPECT_EQ(*FindKey(m, "a"), AnyValue(1));
  // A key holding null is present for FindKey but counts as absent for FindNonNull, so only
  // FindKey can tell the two apart.
  EXPECT_NE(FindKey(m, "n"), nullptr);
  EXPECT_EQ(FindNonNull(m, "n"), nullptr);
  EXPECT_EQ(FindKey(m, "A"), nullptr);
  EXPECT_EQ(FindNonNull(m, "missing"), nullptr);
  EXPECT_EQ(*FindNonNull(m, "a"), AnyValue(1));
}

TEST(AnyValueTest, DebugStringShowsKindsAndNesting) {
  AnyValue v(AnyMap{{"b", AnyValue::Bytes("xyz")},
                    {"l", AnyValue(AnyList{AnyValue(), AnyValue(true),
                                           AnyValue(2u), AnyValue(-1)})},
                    {"s", AnyValue("t")}});
  // Bytes show only their length, and unsigned numbers carry a "u", which keeps 2u distinct from a
  // signed 2.
  EXPECT_EQ(DebugString(v),
            R"({"b": bytes(3), "l": [null, true, 2u, -1], "s": "t"})");
}

// Destroying a hostile document nested a million levels deep must not
// overflow the stack: containers are released iteratively.
TEST(AnyValueTest, DestroyingAMillionDeepValueDoesNotCrash) {
  constexpr int kDepth = 1000000;
  for (bool as_map : {false, true}) {
    const char* name = as_map ? "maps" : "lists";
    AnyValue v(int64_t{1});
    AnyValue kept_middle;
    for (int i = 0; i < kDepth; ++i) {
      v = as_map ? AnyValue(AnyMap{{"k", std::move(v)}})
                 : AnyValue(AnyList{std::move(v)});
      // At i = 500000 the value has been wrapped 500001 times, which is the kDepth / 2 + 1 levels
      // counted below.
      if (i == kDepth / 2) kept_middle = v;  // shared by two holders
    }
    // Reassigning releases the outer half; the shared inner half stays whole.
    v = AnyValue();
    EXPECT_TRUE(v.is_null()) << name;
    const AnyValue* p = &kept_middle;
    int levels = 0;
    // Walking down in a loop keeps the check itself from using stack per level; kept_middle owns
    // the containers that p points into.
    while (p->is_map() || p->is_list()) {
      p = p->is_map() ? &p->as_map().at("k") : &p->as_list().front();
      ++levels;
    }
    EXPECT_EQ(levels, kDepth / 2 + 1) << name;
    EXPECT_EQ(*p, AnyValue(int64_t{1})) << name;
    // Then the last holder frees the rest, inside a plain list this time.
    AnyList holder{std::move(kept_middle)};
  }
}

// Freeing a deeply nested value must not recurse once per level, also when
// lists and maps take turns.
TEST(AnyValueTest, DeepValueIsFreedWithoutRecursion) {
  AnyValue value = AnyList{};
  for (int i = 0; i < 200'000; ++i) {
    // Even passes add a list and odd ones a map, so the outermost layer (i = 199999) is a map. A
    // release that flattened only one container type would still recurse through the other.
    value = (i % 2 == 0) ? AnyValue(AnyList{std::move(value)})
                         : AnyValue(AnyMap{{"k", std::move(value)}});
  }
  value = AnyValue();  // would overflow the stack if the release recursed
  SUCCEED();
}

}  // namespace
}  // namespace velmora
