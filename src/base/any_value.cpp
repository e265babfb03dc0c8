#include "base/any_value.h"

#include <cstring>

namespace velmora {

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
AnyValue::~AnyValue() {
  using Node = std::variant<AnyListPtr, AnyMapPtr>;
  std::vector<Node> stack;
  auto take = [&stack](decltype(v_)& slot) {
    if (auto* l = std::get_if<AnyListPtr>(&slot)) {
      if (*l && l->use_count() == 1) stack.emplace_back(std::move(*l));
    } else if (auto* m = std::get_if<AnyMapPtr>(&slot)) {
      if (*m && m->use_count() == 1) stack.emplace_back(std::move(*m));
    }
  };
  take(v_);
  while (!stack.empty()) {
    Node node = std::move(stack.back());
    stack.pop_back();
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
