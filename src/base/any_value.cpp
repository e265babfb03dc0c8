#include "base/any_value.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace velmora {

namespace {

// Byte order of two keys, as std::string::compare gives it. Keys of a document
// are short and differ early, where a loop beats a call of memcmp.
int compareKeys(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// How many entries from the start have strictly ascending keys: all of them in
// a map that needs no sorting.
template <typename Iterator>
size_t ascendingPrefix(Iterator first, Iterator last) {
  if (first == last) return 0;
  size_t n = 1;
  for (auto it = first + 1;
       it != last && compareKeys((it - 1)->first, it->first) < 0; ++it) {
    ++n;
  }
  return n;
}

// Sorts the positions `order` of entries by key, keeping positions of equal
// keys in their order; the first `sorted` positions are in order already.
// Returns whether two keys are equal. Maps of a document are small or nearly
// sorted, where insertion sort is fastest and, unlike std::stable_sort, needs
// no buffer; past a budget of moves the rest is left to std::stable_sort.
// Positions are sorted rather than entries, so each entry moves only once,
// into the map.
bool stableSortPositions(AnyMap::Entries::const_iterator entries,
                         uint32_t* order, size_t n, size_t sorted) {
  size_t budget = 8 * n;
  bool repeated = false;
  for (size_t i = sorted; i < n; ++i) {
    uint32_t moving = order[i];
    const std::string& key = entries[moving].first;
    size_t hole = i;
    while (hole > 0) {
      int c = compareKeys(key, entries[order[hole - 1]].first);
      if (c >= 0) {
        // An equal key already placed is the last before the hole, so every
        // repetition is seen here.
        repeated = repeated || c == 0;
        break;
      }
      order[hole] = order[hole - 1];
      --hole;
    }
    order[hole] = moving;
    budget -= std::min(budget, i - hole);
    if (budget == 0 && i + 1 < n) {
      std::stable_sort(order, order + n, [entries](uint32_t a, uint32_t b) {
        return entries[a].first < entries[b].first;
      });
      for (size_t k = 1; k < n && !repeated; ++k) {
        repeated = entries[order[k - 1]].first == entries[order[k]].first;
      }
      return repeated;
    }
  }
  return repeated;
}

}  // namespace

AnyMap::AnyMap(std::initializer_list<value_type> entries) {
  if (ascendingPrefix(entries.begin(), entries.end()) == entries.size()) {
    entries_.assign(entries.begin(), entries.end());
    return;
  }
  // Of a repeated key the first is kept: the copy goes to the last position of
  // a run of equal keys, whose stable order is reversed here.
  Entries reversed(std::make_reverse_iterator(entries.end()),
                   std::make_reverse_iterator(entries.begin()));
  *this = FromEntries(std::move(reversed));
}

AnyMap AnyMap::FromEntries(Entries entries) {
  if (ascendingPrefix(entries.begin(), entries.end()) == entries.size()) {
    AnyMap map;
    map.entries_ = std::move(entries);
    return map;
  }
  return FromEntries(entries.begin(), entries.end());
}

AnyMap AnyMap::FromEntries(Entries::iterator first, Entries::iterator last) {
  AnyMap map;
  size_t n = static_cast<size_t>(last - first);
  size_t sorted = ascendingPrefix(first, last);
  if (sorted == n) {
    map.entries_.assign(std::make_move_iterator(first),
                        std::make_move_iterator(last));
    return map;
  }
  constexpr size_t kOnStack = 128;
  uint32_t on_stack[kOnStack];
  std::vector<uint32_t> on_heap;
  uint32_t* order = on_stack;
  if (n > kOnStack) {
    on_heap.resize(n);
    order = on_heap.data();
  }
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  bool repeated = stableSortPositions(first, order, n, sorted);
  map.entries_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The last of a run of equal keys wins.
    if (repeated && i + 1 < n &&
        first[order[i]].first == first[order[i + 1]].first) {
      continue;
    }
    map.entries_.push_back(std::move(first[order[i]]));
  }
  return map;
}

AnyMap::Entries::iterator AnyMap::lowerBound(std::string_view key) {
  return std::lower_bound(
      entries_.begin(), entries_.end(), key,
      [](const value_type& e, std::string_view k) { return e.first < k; });
}

AnyMap::Entries::const_iterator AnyMap::lowerBound(std::string_view key) const {
  return std::lower_bound(
      entries_.begin(), entries_.end(), key,
      [](const value_type& e, std::string_view k) { return e.first < k; });
}

AnyMap::const_iterator AnyMap::find(std::string_view key) const {
  auto it = lowerBound(key);
  return it != entries_.end() && it->first == key ? it : entries_.end();
}

const AnyValue& AnyMap::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("AnyMap::at: no such key");
  return it->second;
}

std::pair<AnyMap::iterator, bool> AnyMap::emplace(std::string key,
                                                  AnyValue value) {
  return insert(value_type(std::move(key), std::move(value)));
}

std::pair<AnyMap::iterator, bool> AnyMap::try_emplace(std::string key,
                                                      AnyValue value) {
  return insert(value_type(std::move(key), std::move(value)));
}

std::pair<AnyMap::iterator, bool> AnyMap::insert(value_type entry) {
  // Appending in key order, the common way maps are filled, needs no search.
  if (entries_.empty() || entries_.back().first < entry.first) {
    entries_.push_back(std::move(entry));
    return {entries_.end() - 1, true};
  }
  auto it = lowerBound(entry.first);
  if (it != entries_.end() && it->first == entry.first) return {it, false};
  return {entries_.insert(it, std::move(entry)), true};
}

std::pair<AnyMap::iterator, bool> AnyMap::insert_or_assign(std::string key,
                                                           AnyValue value) {
  if (entries_.empty() || entries_.back().first < key) {
    entries_.emplace_back(std::move(key), std::move(value));
    return {entries_.end() - 1, true};
  }
  auto it = lowerBound(key);
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
    return {it, false};
  }
  return {entries_.emplace(it, std::move(key), std::move(value)), true};
}

AnyValue& AnyMap::operator[](std::string_view key) {
  auto it = lowerBound(key);
  if (it != entries_.end() && it->first == key) return it->second;
  return entries_.emplace(it, std::string(key), AnyValue())->second;
}

AnyMap::size_type AnyMap::erase(std::string_view key) {
  auto it = lowerBound(key);
  if (it == entries_.end() || it->first != key) return 0;
  entries_.erase(it);
  return 1;
}

AnyValue::AnyValue(AnyListPtr list) {
  if (list) v_ = std::move(list);
}

AnyValue::AnyValue(AnyMapPtr map) {
  if (map) v_ = std::move(map);
}

AnyValue AnyValue::Bytes(std::string octets) {
  AnyValue v;
  v.v_ = BytesBox{std::move(octets)};
  return v;
}

// Releases nested containers with an explicit stack so that a document nested
// many thousands of levels deep cannot overflow the call stack when it is
// freed. A container is only taken apart when this value holds its last
// reference.
void AnyValue::releaseContainers() {
  using Node = std::variant<AnyListPtr, AnyMapPtr>;
  // Whether `slot` holds the last reference to a container, not a shared or a
  // moved-from (null) one.
  auto last_owner = [](const decltype(v_)& slot) {
    if (auto* l = std::get_if<AnyListPtr>(&slot)) {
      return *l && l->use_count() == 1;
    }
    if (auto* m = std::get_if<AnyMapPtr>(&slot)) {
      return *m && m->use_count() == 1;
    }
    return false;
  };
  if (!last_owner(v_)) return;
  // The open containers: a few in place, more on the heap, so that freeing a
  // shallow document allocates nothing.
  constexpr size_t kInPlace = 8;
  Node in_place[kInPlace];
  size_t in_place_size = 0;
  std::vector<Node> spilled;
  auto take = [&](decltype(v_)& slot) {
    if (slot.index() < static_cast<size_t>(Kind::kList) || !last_owner(slot)) {
      return;
    }
    Node node = slot.index() == static_cast<size_t>(Kind::kList)
                    ? Node(std::move(std::get<AnyListPtr>(slot)))
                    : Node(std::move(std::get<AnyMapPtr>(slot)));
    if (in_place_size < kInPlace) {
      in_place[in_place_size++] = std::move(node);
    } else {
      spilled.push_back(std::move(node));
    }
  };
  take(v_);
  while (in_place_size > 0) {
    Node node;
    if (!spilled.empty()) {
      node = std::move(spilled.back());
      spilled.pop_back();
    } else {
      node = std::move(in_place[--in_place_size]);
    }
    // Sole owner: the children may be emptied before the container goes. Every
    // container is created non-const (see the constructors), so this is a
    // change of a mutable object seen through a pointer to const.
    if (auto* l = std::get_if<AnyListPtr>(&node)) {
      for (const AnyValue& child : **l) take(const_cast<AnyValue&>(child).v_);
    } else {
      for (const auto& [key, child] : *std::get<AnyMapPtr>(node)) {
        take(const_cast<AnyValue&>(child).v_);
      }
    }
  }
}

bool operator==(const AnyValue& a, const AnyValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case AnyValue::Kind::kList:
      return a.list_ptr() == b.list_ptr() || a.as_list() == b.as_list();
    case AnyValue::Kind::kMap:
      return a.map_ptr() == b.map_ptr() || a.as_map() == b.as_map();
    case AnyValue::Kind::kReal: {
      // Bitwise, so that NaN equals itself in tests.
      double x = a.as_real(), y = b.as_real();
      return std::memcmp(&x, &y, sizeof x) == 0 || x == y;
    }
    default:
      return a.v_ == b.v_;
  }
}

const AnyValue* FindKey(const AnyMap& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

const AnyValue* FindNonNull(const AnyMap& map, std::string_view key) {
  const AnyValue* v = FindKey(map, key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

namespace {

void render(const AnyValue& v, std::string& out) {
  switch (v.kind()) {
    case AnyValue::Kind::kNull:
      out += "null";
      break;
    case AnyValue::Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      break;
    case AnyValue::Kind::kInt:
      out += std::to_string(v.as_int());
      break;
    case AnyValue::Kind::kUint:
      out += std::to_string(v.as_uint()) + "u";
      break;
    case AnyValue::Kind::kReal:
      out += std::to_string(v.as_real());
      break;
    case AnyValue::Kind::kString:
      out += '"' + v.as_string() + '"';
      break;
    case AnyValue::Kind::kBytes:
      out += "bytes(" + std::to_string(v.as_bytes().size()) + ")";
      break;
    case AnyValue::Kind::kList: {
      out += '[';
      bool first = true;
      for (const AnyValue& e : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        render(e, out);
      }
      out += ']';
      break;
    }
    case AnyValue::Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += '"' + k + "\": ";
        render(e, out);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string DebugString(const AnyValue& value) {
  std::string out;
  render(value, out);
  return out;
}

}  // namespace velmora
