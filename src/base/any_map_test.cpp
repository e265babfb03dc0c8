// AnyMap keeps its entries in one sorted array; these cases hold it to what a
// std::map built the same way would give.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/any_value.h"

namespace velmora {
namespace {

using Model = std::map<std::string, AnyValue>;

// The entries of `map` in iteration order.
std::vector<std::pair<std::string, AnyValue>> entriesOf(const AnyMap& map) {
  return {map.begin(), map.end()};
}
// A std::map entry has a const key, so the copy converts each one to a pair with a plain string.
// Both overloads then return the same type and EXPECT_EQ can compare them directly.
std::vector<std::pair<std::string, AnyValue>> entriesOf(const Model& model) {
  return {model.begin(), model.end()};
}

// Keys in several orders that a document may bring, with repetitions: each
// entry's value is its position, so the kept entry shows which one won.
AnyMap::Entries shaped(const std::string& shape, int n) {
  // The seed depends on n alone, so a failing size brings the same keys on every run.
  std::mt19937 random(static_cast<uint32_t>(n) * 7919u);
  AnyMap::Entries entries;
  for (int i = 0; i < n; ++i) {
    int k = i;
    if (shape == "descending") k = n - i;
    // Numbers run from 0 to n / 2. The + 1 keeps the divisor above zero at n = 1, where n / 2 is
    // 0.
    if (shape == "random with repeats")
      k = static_cast<int>(random() % (n / 2 + 1));
    // Stepping back by three keeps i % 3, and with it the suffix chosen below, so the whole name
    // repeats: i = 5 gives k00002 without a suffix, just as i = 2 did.
    if (shape == "nearly sorted" && i % 17 == 5) k = i - 3;
    // The suffix still varies with i, so this shape yields two distinct names from n = 2 on, one
    // long and one short.
    if (shape == "one key") k = 0;
    char key[16];
    // Zero padding makes byte order agree with number order: k00009 sorts before k00010, where k9
    // would sort after k10.
    std::snprintf(key, sizeof key, "k%05d", k);
    // Long keys too, which do not fit in a string's own storage.
    std::string name =
        i % 3 == 0 ? std::string(key) + "-LongerThanFifteen" : key;
    entries.emplace_back(name, AnyValue(int64_t{i}));
  }
  return entries;
}

TEST(AnyMapTest, FromEntriesSortsAndKeepsTheLastOfARepeatedKey) {
  // The shapes reach different paths of the sort. Ascending input is taken as it is. Descending
  // input of 31 entries needs 1 + 2 + ... + 22 = 253 moves by its 23rd entry, past the budget of 8
  // * 31 = 248, and falls to std::stable_sort. Nearly sorted input shifts a late entry two places
  // and stays with insertion sort.
  for (const char* shape : {"ascending", "descending", "random with repeats",
                            "nearly sorted", "one key"}) {
    // Position arrays of up to 128 entries sit on the stack, so 129 is the first size here that
    // can need the heap.
    for (int n : {0, 1, 2, 3, 31, 33, 64, 129, 300, 2000}) {
      AnyMap::Entries entries = shaped(shape, n);
      Model model;
      for (const auto& [key, value] : entries) model[key] = value;
      std::string name = std::string(shape) + " " + std::to_string(n);

      // FromEntries receives a copy, which leaves `entries` intact for the range form below.
      EXPECT_EQ(entriesOf(AnyMap::FromEntries(entries)), entriesOf(model))
          << name;
      // The range form, on entries beside others that stay where they are.
      AnyMap::Entries padded = entries;
      // Both outer keys sort before every "k" key, so one drawn into the range would show up at
      // the front of the result.
      padded.insert(padded.begin(), {"before", AnyValue("x")});
      padded.emplace_back("after", AnyValue("y"));
      AnyMap from_range =
          AnyMap::FromEntries(padded.begin() + 1, padded.end() - 1);
      EXPECT_EQ(entriesOf(from_range), entriesOf(model)) << name;
      EXPECT_EQ(padded.front().first, "before") << name;
      EXPECT_EQ(padded.back().first, "after") << name;
      EXPECT_EQ(from_range.size(), model.size()) << name;
    }
  }
}

TEST(AnyMapTest, ListConstructionKeepsTheFirstOfARepeatedKey) {
  // As std::map's list constructor does.
  AnyMap map{{"b", AnyValue(1)},
             {"a", AnyValue(2)},
             {"b", AnyValue(3)},
             {"c", AnyValue(4)},
             {"a", AnyValue(5)}};
  Model model{{"b", AnyValue(1)},
              {"a", AnyValue(2)},
              {"b", AnyValue(3)},
              {"c", AnyValue(4)},
              {"a", AnyValue(5)}};
  // Both hold a = 2, b = 1, c = 4.
  EXPECT_EQ(entriesOf(map), entriesOf(model));
}

TEST(AnyMapTest, ChangesOneKeyAtATimeAsStdMapDoes) {
  // Every operation on both, then the two compared after each step.
  std::mt19937 random(12345);
  AnyMap map;
  Model model;
  for (int step = 0; step < 3000; ++step) {
    // With 64 keys over 3000 steps, operations meet present keys as well as missing ones.
    std::string key = "key" + std::to_string(random() % 64);
    AnyValue value(int64_t{step});
    std::string what;
    switch (random() % 7) {
      case 0: {
        what = "emplace";
        auto [it, added] = map.emplace(key, value);
        auto [mit, madded] = model.emplace(key, value);
        EXPECT_EQ(added, madded) << what << " " << key;
        // When nothing was added, the iterator points at the older entry, so this also shows that
        // its value was left alone.
        EXPECT_EQ(it->second, mit->second) << what << " " << key;
        break;
      }
      case 1: {
        what = "try_emplace";
        auto [it, added] = map.try_emplace(key, value);
        auto [mit, madded] = model.try_emplace(key, value);
        EXPECT_EQ(added, madded) << what << " " << key;
        EXPECT_EQ(it->second, mit->second) << what << " " << key;
        break;
      }
      case 2: {
        what = "insert";
        auto [it, added] = map.insert({key, value});
        auto [mit, madded] = model.insert({key, value});
        EXPECT_EQ(added, madded) << what << " " << key;
        EXPECT_EQ(it->second, mit->second) << what << " " << key;
        break;
      }
      case 3: {
        what = "insert_or_assign";
        auto [it, added] = map.insert_or_assign(key, value);
        auto [mit, madded] = model.insert_or_assign(key, value);
        EXPECT_EQ(added, madded) << what << " " << key;
        EXPECT_EQ(it->second, mit->second) << what << " " << key;
        break;
      }
      case 4:
        what = "operator[]";
        if (random() % 2 == 0) {
          map[key] = value;
          model[key] = value;
        } else {
          // Reading a missing key adds a null entry to both maps, which the comparison after the
          // switch then sees.
          EXPECT_EQ(map[key], model[key]) << what << " " << key;
        }
        break;
      case 5:
        what = "erase";
        EXPECT_EQ(map.erase(key), model.erase(key)) << what << " " << key;
        break;
      default: {
        what = "lookups";
        bool present = model.count(key) == 1;
        EXPECT_EQ(map.count(key), model.count(key)) << key;
        EXPECT_EQ(map.contains(key), present) << key;
        EXPECT_EQ(map.find(key) != map.end(), present) << key;
        EXPECT_EQ(FindKey(map, key) != nullptr, present) << key;
        if (present) {
          EXPECT_EQ(map.at(key), model.at(key)) << key;
        } else {
          EXPECT_THROW(static_cast<void>(map.at(key)), std::out_of_range)
              << key;
        }
        break;
      }
    }
    // ASSERT ends the test at the first difference, since later steps would only build on maps
    // that already disagree.
    ASSERT_EQ(entriesOf(map), entriesOf(model))
        << "step " << step << " " << what << " " << key;
    ASSERT_EQ(map.empty(), model.empty()) << "step " << step;
  }
  // Erasing through an iterator is a separate overload that the loop does not reach; it needs a
  // non-empty map.
  map.erase(map.begin());
  model.erase(model.begin());
  EXPECT_EQ(entriesOf(map), entriesOf(model));
  map.clear();
  EXPECT_TRUE(map.empty());
}

TEST(AnyMapTest, KeysOrderByBytes) {
  // Byte order, not letter order: capitals and then bytes above 0x7f.
  AnyMap map = AnyMap::FromEntries({{"\xc3\xa9", AnyValue(1)},
                                    {"b", AnyValue(2)},
                                    {"B", AnyValue(3)},
                                    {"", AnyValue(4)},
                                    {"ba", AnyValue(5)}});
  std::vector<std::string> keys;
  for (const auto& entry : map) keys.push_back(entry.first);
  // The empty key is a prefix of every other and comes first, as "b" comes before "ba". Bytes
  // compare as unsigned: 0xc3 is 195 and goes last, while as a signed char it would be negative
  // and go first.
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "b", "ba", "\xc3\xa9"}));
  // Equality compares the sorted arrays, so the order in which entries were given does not matter.
  EXPECT_EQ(map, AnyMap::FromEntries({{"ba", AnyValue(5)},
                                      {"b", AnyValue(2)},
                                      {"\xc3\xa9", AnyValue(1)},
                                      {"", AnyValue(4)},
                                      {"B", AnyValue(3)}}));
  EXPECT_FALSE(map == AnyMap::FromEntries({{"b", AnyValue(2)}}));
}

}  // namespace
}  // namespace velmora
