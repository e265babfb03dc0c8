#ifndef VELMORA_BASE_ANY_VALUE_H_
#define VELMORA_BASE_ANY_VALUE_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace velmora {

class AnyValue;

// A dictionary with unique keys, iterated in ascending byte order of keys
// (which makes flattening reproducible and JSON output sorted). The entries sit
// in one sorted array: a document's maps are built once and then only read, so
// a whole map costs one allocation instead of one per entry, and lookups are a
// binary search. Changing a built map one key at a time costs a shift of the
// entries after the key; a parser gathers its entries first and builds the map
// with FromEntries.
class AnyMap {
 public:
  using key_type = std::string;
  using mapped_type = AnyValue;
  using value_type = std::pair<std::string, AnyValue>;
  using Entries = std::vector<value_type>;
  using size_type = std::size_t;
  // Entries are read through iterators, never changed: a changed key would
  // break the order. Values change through operator[] and insert_or_assign.
  using const_iterator = Entries::const_iterator;
  using iterator = const_iterator;

  AnyMap() = default;
  // Like std::map's: of a repeated key the first entry is kept.
  AnyMap(std::initializer_list<value_type> entries);
  // The map of `entries` in any order; of a repeated key the last entry is
  // kept, as if each had been assigned in turn.
  static AnyMap FromEntries(Entries entries);
  // The same for the entries in [first, last), which are moved into the map
  // (left moved-from, in their places); the map's array is allocated once, at
  // its size.
  static AnyMap FromEntries(Entries::iterator first, Entries::iterator last);

  const_iterator begin() const;
  const_iterator end() const;
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  size_type size() const;
  bool empty() const;

  // end() when the key is missing.
  const_iterator find(std::string_view key) const;
  size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }
  bool contains(std::string_view key) const;
  // REQUIRES: the key is present (throws std::out_of_range otherwise, as
  // std::map::at does).
  const AnyValue& at(std::string_view key) const;

  // As std::map's: emplace, try_emplace and insert leave a present key's value
  // alone; insert_or_assign and operator[] (which adds a null value when the
  // key is missing) reach the stored value.
  std::pair<iterator, bool> emplace(std::string key, AnyValue value);
  std::pair<iterator, bool> try_emplace(std::string key, AnyValue value);
  std::pair<iterator, bool> insert(value_type entry);
  std::pair<iterator, bool> insert_or_assign(std::string key, AnyValue value);
  AnyValue& operator[](std::string_view key);
  // The number of entries removed (0 or 1).
  size_type erase(std::string_view key);
  iterator erase(const_iterator at);
  void clear();
  void swap(AnyMap& other) noexcept;

  friend bool operator==(const AnyMap& a, const AnyMap& b);

 private:
  // The first entry whose key is not below `key`.
  Entries::iterator lowerBound(std::string_view key);
  Entries::const_iterator lowerBound(std::string_view key) const;

  Entries entries_;  // strictly ascending keys
};

// An ordered sequence of values.
using AnyList = std::vector<AnyValue>;
using AnyMapPtr = std::shared_ptr<const AnyMap>;
using AnyListPtr = std::shared_ptr<const AnyList>;
// Containers behind these pointers must be created non-const
// (make_shared<AnyMap>), so that the last owner may take them apart when it is
// destroyed.

// The dynamic value: null, bool, int64, uint64, double, string (UTF-8 text),
// bytes, list or map. Nested lists and maps are held through shared pointers to
// const, so placing a value in another container shares it instead of copying;
// nothing changes a container after it has been wrapped. Destroying a deeply
// nested value does not recurse: containers are released iteratively.
class AnyValue {
 public:
  enum class Kind {
    kNull,
    kBool,
    kInt,
    kUint,
    kReal,
    kString,
    kBytes,
    kList,
    kMap
  };

  AnyValue() = default;
  AnyValue(std::nullptr_t) {}                           // NOLINT
  AnyValue(bool b) : v_(b) {}                           // NOLINT
  AnyValue(double d) : v_(d) {}                         // NOLINT
  AnyValue(std::string s) : v_(std::move(s)) {}         // NOLINT
  AnyValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  AnyValue(const char* s) : v_(std::string(s)) {}       // NOLINT
  AnyValue(AnyList list)                                // NOLINT
      : v_(std::make_shared<AnyList>(std::move(list))) {}
  AnyValue(AnyMap map)  // NOLINT
      : v_(std::make_shared<AnyMap>(std::move(map))) {}
  AnyValue(AnyListPtr list);  // NOLINT: a null pointer gives a null value
  AnyValue(AnyMapPtr map);    // NOLINT: a null pointer gives a null value
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>,
                             int> = 0>
  AnyValue(T n) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(n);
    } else {
      v_ = static_cast<uint64_t>(n);
    }
  }
  // A bytes value (raw octets, not text).
  static AnyValue Bytes(std::string octets);

  AnyValue(const AnyValue&) = default;
  AnyValue(AnyValue&&) noexcept = default;
  AnyValue& operator=(const AnyValue&) = default;
  AnyValue& operator=(AnyValue&&) noexcept = default;
  ~AnyValue() {
    if (kind() == Kind::kList || kind() == Kind::kMap) releaseContainers();
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_map() const { return kind() == Kind::kMap; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_bytes() const { return kind() == Kind::kBytes; }

  // Accessors. REQUIRES: the value is of the accessor's kind.
  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  double as_real() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const std::string& as_bytes() const { return std::get<BytesBox>(v_).octets; }
  const AnyList& as_list() const { return *std::get<AnyListPtr>(v_); }
  const AnyMap& as_map() const { return *std::get<AnyMapPtr>(v_); }
  const AnyListPtr& list_ptr() const { return std::get<AnyListPtr>(v_); }
  const AnyMapPtr& map_ptr() const { return std::get<AnyMapPtr>(v_); }

  // Deep equality (containers compared by content, kinds must match exactly).
  friend bool operator==(const AnyValue& a, const AnyValue& b);

 private:
  // Takes apart the containers that this value holds the last reference to,
  // without recursion (see the .cpp).
  void releaseContainers();

  struct BytesBox {
    std::string octets;
    bool operator==(const BytesBox&) const = default;
  };
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
               BytesBox, AnyListPtr, AnyMapPtr>
      v_;
};

// AnyMap's members that need AnyValue complete.
inline AnyMap::const_iterator AnyMap::begin() const { return entries_.begin(); }
inline AnyMap::const_iterator AnyMap::end() const { return entries_.end(); }
inline AnyMap::size_type AnyMap::size() const { return entries_.size(); }
inline bool AnyMap::empty() const { return entries_.empty(); }
inline bool AnyMap::contains(std::string_view key) const {
  return find(key) != end();
}
inline AnyMap::iterator AnyMap::erase(const_iterator at) {
  return entries_.erase(at);
}
inline void AnyMap::clear() { entries_.clear(); }
inline void AnyMap::swap(AnyMap& other) noexcept {
  entries_.swap(other.entries_);
}
inline bool operator==(const AnyMap& a, const AnyMap& b) {
  return a.entries_ == b.entries_;
}

// The value stored under `key`, or nullptr when the key is missing.
const AnyValue* FindKey(const AnyMap& map, std::string_view key);
// Like FindKey, but a null value counts as missing.
const AnyValue* FindNonNull(const AnyMap& map, std::string_view key);

// A readable one-line rendering for debugging and test messages.
std::string DebugString(const AnyValue& value);

}  // namespace velmora

#endif  // VELMORA_BASE_ANY_VALUE_H_
