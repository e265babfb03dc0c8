// Reads the same documents with the plist reader and with libplist, the
// library the device tools themselves use, and compares the value trees. The
// two agree except where the reader's own rules differ on purpose; those
// differences are normalised in `agree` below or shown case by case in
// IntendedDifferences:
//   - a root that is not a dict comes back wrapped as {"value": root};
//   - string texts (and keys) are trimmed; libplist keeps their white space;
//   - dates stay text; libplist converts them to seconds since 2001-01-01
//     (compared through that conversion);
//   - integers: libplist keeps unsigned 64-bit values, the reader the same
//     64 bits as a signed number (compared bit for bit); an integer the
//     reader cannot read (beyond 64 bits, a hexadecimal prefix, a fraction)
//     gives 0, libplist its own guess;
//   - data that is not standard base64 stays text; libplist decodes what it
//     can;
//   - a real that is not wholly a number gives 0; libplist reads its leading
//     digits.

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "reader/plist_reader.h"
#include "tests/support/test_paths.h"

namespace velmora {
namespace {

using velmora::test::SourcePath;

// The reply of a newer libplist that writes an empty dict as <dict/>.
constexpr const char* kSelfClosingFixture =
    "idevicediagnostics-ioreg-IODeviceTree-empty-selfclosing-dict-issue1165."
    "xml";

struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

PlistPtr libplistParse(std::string_view doc) {
  plist_t root = nullptr;
  plist_from_xml(doc.data(), static_cast<uint32_t>(doc.size()), &root);
  return PlistPtr(root);
}

// Seconds since 2001-01-01T00:00:00Z of an ISO 8601 "YYYY-MM-DDTHH:MM:SSZ"
// text.
std::optional<int64_t> appleSeconds(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  if (s.size() != 20 ||
      sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &tm.tm_year, &tm.tm_mon,
             &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&tm)) - 978307200;
}

// True when the reader's `ours` and libplist's `theirs` say the same, allowing
// for the intended differences listed at the top. On a mismatch `where` names
// the path.
bool agree(const AnyValue& ours, plist_t theirs, std::string& where) {
  switch (plist_get_node_type(theirs)) {
    case PLIST_DICT: {
      if (!ours.is_map()) return false;
      const AnyMap& map = ours.as_map();
      if (map.size() != plist_dict_get_size(theirs)) {
        where += " (dict sizes differ)";
        return false;
      }
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(theirs, &it);
      bool same = true;
      while (same) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(theirs, it, &key, &value);
        if (value == nullptr) {
          free(key);
          break;
        }
        std::string k(TrimSpace(key));
        free(key);
        const AnyValue* mine = FindKey(map, k);
        where += "/" + k;
        same = mine != nullptr && agree(*mine, value, where);
        if (same) where.resize(where.size() - k.size() - 1);
      }
      free(it);
      return same;
    }
    case PLIST_ARRAY: {
      if (!ours.is_list()) return false;
      const AnyList& list = ours.as_list();
      if (list.size() != plist_array_get_size(theirs)) {
        where += " (array sizes differ)";
        return false;
      }
      for (uint32_t i = 0; i < list.size(); ++i) {
        std::string step = "[" + std::to_string(i) + "]";
        where += step;
        if (!agree(list[i], plist_array_get_item(theirs, i), where))
          return false;
        where.resize(where.size() - step.size());
      }
      return true;
    }
    case PLIST_STRING: {
      char* s = nullptr;
      plist_get_string_val(theirs, &s);
      std::string text(TrimSpace(s));
      free(s);
      return ours.is_string() && ours.as_string() == text;
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(theirs, &b);
      return ours.kind() == AnyValue::Kind::kBool && ours.as_bool() == (b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(theirs, &u);
      return ours.kind() == AnyValue::Kind::kInt &&
             static_cast<uint64_t>(ours.as_int()) == u;
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(theirs, &d);
      return ours.kind() == AnyValue::Kind::kReal &&
             (ours.as_real() == d ||
              (std::isnan(d) && std::isnan(ours.as_real())));
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(theirs, &bytes, &length);
      std::string octets(bytes == nullptr ? "" : bytes, length);
      free(bytes);
      return ours.is_bytes() && ours.as_bytes() == octets;
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(theirs, &sec, &usec);
      if (!ours.is_string()) return false;
      std::optional<int64_t> mine = appleSeconds(ours.as_string());
      return mine && *mine == sec && usec == 0;
    }
    default:
      where += " (unexpected libplist node type)";
      return false;
  }
}

// Compares one document read both ways; both must succeed.
void expectSameTree(std::string_view doc, const std::string& name) {
  Result<AnyMap> ours = ParsePlistBytes(doc);
  ASSERT_TRUE(ours.ok()) << name << ": " << ours.error().message();
  PlistPtr theirs = libplistParse(doc);
  ASSERT_NE(theirs, nullptr) << name << ": libplist could not read it";
  plist_t root = theirs.get();
  AnyValue mine =
      plist_get_node_type(root) == PLIST_DICT
          ? AnyValue(*ours)
          : *FindKey(*ours, "value");  // the wrapper of a non-dict root
  std::string where;
  EXPECT_TRUE(agree(mine, root, where))
      << name << ": trees differ at " << (where.empty() ? "/" : where)
      << "\nours: " << DebugString(mine);
}

std::string readFixture(const std::string& name) {
  std::ifstream in(SourcePath("tests/fixtures/" + name), std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

TEST(PlistLibplistDiffTest, RealFixtures) {
  const char* names[] = {
      "ideviceinfo-x-iphone6-iPhone7,2-ios11.4.xml",
      "idevicediagnostics-ioreg-empty-IORegistry-oldlibplist-issue263.xml",
      kSelfClosingFixture,
      "idevicediagnostics-diagnostics-GasGauge-fragment-issue1068.xml",
      "usbmuxd-ListDevices-reply-appium.plist.xml",
  };
  for (const char* name : names) expectSameTree(readFixture(name), name);
}

// Writes random property lists from a fixed seed: nested dicts and arrays,
// every element kind, entities and character references, CDATA, comments and
// odd white space, all within the ground where both readers are meant to agree.
class PlistGenerator {
 public:
  explicit PlistGenerator(uint32_t seed) : rng_(seed) {}

  std::string Document() {
    std::string out;
    switch (pick(4)) {
      case 0:
        out +=
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
        break;
      case 1:
        out += "<?xml version='1.0'?>" + space() + "<!-- made by a test -->" +
               space();
        break;
      default:
        break;
    }
    out += "<plist version=\"1.0\">" + space();
    if (pick(5) == 0) {
      value(out, 0);  // a root of any kind
    } else {
      dict(out, 0);
    }
    out += space() + "</plist>\n";
    return out;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string space() {
    static const char* kSpaces[] = {"",  "\n",   "\t",   "\n\t\t",
                                    " ", "\r\n", "  \n "};
    return kSpaces[pick(7)];
  }

  std::string filler() {
    switch (pick(8)) {
      case 0:
        return "<!-- note -->";
      case 1:
        return space() + "<!--x-->" + space();
      default:
        return space();
    }
  }

  std::string word() {
    static const char* kWords[] = {"Serial",
                                   "ProductType",
                                   "iPhone7,2",
                                   "a b",
                                   "T&amp;C",
                                   "&lt;x&gt;",
                                   "&quot;q&quot;",
                                   "it&apos;s",
                                   "&#65;&#x42;",
                                   "Vi\xe1\xbb\x87t",
                                   "\xf0\x9f\x98\x80",
                                   "",
                                   "x",
                                   "ECID",
                                   "&#x1F600;"};
    return kWords[pick(15)];
  }

  std::string text() {
    std::string out;
    int parts = 1 + pick(3);
    for (int i = 0; i < parts; ++i) {
      switch (pick(6)) {
        case 0:
          out += "<![CDATA[" + std::string(pick(2) ? "<raw> & ]" : "") + "]]>";
          break;
        case 1:
          out += word() + "<!-- c -->";
          break;
        default:
          out += word();
      }
    }
    return out;
  }

  std::string integer() {
    switch (pick(6)) {
      case 0:
        return std::to_string(std::uniform_int_distribution<int64_t>(
            std::numeric_limits<int64_t>::min(),
            std::numeric_limits<int64_t>::max())(rng_));
      case 1:
        return std::to_string(std::uniform_int_distribution<uint64_t>(
            uint64_t{1} << 63, std::numeric_limits<uint64_t>::max())(rng_));
      case 2:
        return "-" + std::to_string(pick(100000));
      default:
        return std::to_string(pick(1000000));
    }
  }

  std::string real() {
    static const char* kReals[] = {
        "2.5",    "-14400.000000",     "-14400", "0",      "1e10", "3.14159",
        "-0.001", "1539185824.567923", "100",    "6.02e23"};
    return kReals[pick(10)];
  }

  std::string data() {
    std::string raw;
    int n = pick(80);
    for (int i = 0; i < n; ++i) raw += static_cast<char>(pick(256));
    std::string b64 = Base64Encode(raw);
    int width = 52 + pick(17);
    std::string out = "\n";
    for (size_t i = 0; i < b64.size(); i += width) {
      out += "\t" + b64.substr(i, width) + "\n";
    }
    return out;
  }

  std::string date() {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ",
                  2001 + pick(30), 1 + pick(12), 1 + pick(28), pick(24),
                  pick(60), pick(60));
    return buf;
  }

  void dict(std::string& out, int depth) {
    if (pick(6) == 0) {
      out += "<dict/>";
      return;
    }
    out += "<dict>" + filler();
    int n = depth > 3 ? pick(3) : pick(7);
    for (int i = 0; i < n; ++i) {
      // Unique keys: libplist and the reader resolve repeated keys differently.
      out += "<key>k" + std::to_string(i) + word() + "</key>" + filler();
      value(out, depth + 1);
      out += filler();
    }
    out += "</dict>";
  }

  void array(std::string& out, int depth) {
    if (pick(6) == 0) {
      out += "<array/>";
      return;
    }
    out += "<array>" + filler();
    int n = depth > 3 ? pick(3) : pick(6);
    for (int i = 0; i < n; ++i) {
      value(out, depth + 1);
      out += filler();
    }
    out += "</array>";
  }

  void value(std::string& out, int depth) {
    int kind = depth > 5 ? 2 + pick(7) : pick(9);
    switch (kind) {
      case 0:
        dict(out, depth);
        break;
      case 1:
        array(out, depth);
        break;
      case 2:
        out += "<string>" + text() + "</string>";
        break;
      case 3:
        out += "<integer>" + integer() + "</integer>";
        break;
      case 4:
        out += "<real>" + real() + "</real>";
        break;
      case 5:
        out += pick(2) ? "<true/>" : "<true></true>";
        break;
      case 6:
        out += pick(2) ? "<false/>" : "<false></false>";
        break;
      case 7:
        out += "<data>" + data() + "</data>";
        break;
      default:
        out += "<date>" + date() + "</date>";
        break;
    }
  }

  std::mt19937 rng_;
};

// Counts the values of each kind in a tree, so the test can show that the
// generated documents reach every kind.
void countKinds(const AnyValue& v, std::map<AnyValue::Kind, int>& counts) {
  ++counts[v.kind()];
  if (v.is_list()) {
    for (const AnyValue& child : v.as_list()) countKinds(child, counts);
  } else if (v.is_map()) {
    for (const auto& [key, child] : v.as_map()) countKinds(child, counts);
  }
}

TEST(PlistLibplistDiffTest, GeneratedDocuments) {
  PlistGenerator gen(20240601);
  std::map<AnyValue::Kind, int> counts;
  size_t total_bytes = 0;
  for (int i = 0; i < 400; ++i) {
    std::string doc = gen.Document();
    total_bytes += doc.size();
    SCOPED_TRACE(doc);
    expectSameTree(doc, "generated #" + std::to_string(i));
    if (HasFatalFailure() || HasNonfatalFailure()) break;
    if (Result<AnyMap> ours = ParsePlistBytes(doc); ours.ok()) {
      countKinds(AnyValue(*ours), counts);
    }
  }
  using Kind = AnyValue::Kind;
  for (Kind k : {Kind::kMap, Kind::kList, Kind::kString, Kind::kBytes,
                 Kind::kBool, Kind::kInt, Kind::kReal}) {
    EXPECT_GT(counts[k], 20) << "kind " << static_cast<int>(k);
  }
  std::printf(
      "compared %zu generated bytes; maps %d, lists %d, strings %d, "
      "bytes %d, bools %d, integers %d, reals %d\n",
      total_bytes, counts[Kind::kMap], counts[Kind::kList],
      counts[Kind::kString], counts[Kind::kBytes], counts[Kind::kBool],
      counts[Kind::kInt], counts[Kind::kReal]);
}

// The intended differences, one input each: what the reader gives and what
// libplist gives, so a change on either side shows up here.
TEST(PlistLibplistDiffTest, IntendedDifferences) {
  struct Case {
    const char* name;
    std::string element;  // inside <plist><dict><key>v</key>...</dict></plist>
    AnyValue ours;
    bool agrees;  // after the normalisation in agree()
  };
  const Case cases[] = {
      {"string white space is trimmed", "<string> x </string>", "x", true},
      // libplist keeps the unsigned value; the same 64 bits agree.
      {"unsigned integer wraps", "<integer>18446744073709551615</integer>", -1,
       true},
      {"2^63 wraps to the smallest signed",
       "<integer>9223372036854775808</integer>",
       std::numeric_limits<int64_t>::min(), true},
      {"integer beyond 64 bits", "<integer>18446744073709551616</integer>", 0,
       false},
      {"hexadecimal integer", "<integer>0x10</integer>", 0, false},
      {"fraction in an integer", "<integer>1.5</integer>", 0, false},
      {"real with trailing text", "<real>2.5x</real>", 0.0, false},
      {"data that is not base64", "<data>not base64</data>", "notbase64",
       false},
      {"date stays text", "<date>2024-01-02T03:04:05Z</date>",
       "2024-01-02T03:04:05Z", true},
  };
  for (const Case& c : cases) {
    std::string doc =
        "<plist><dict><key>v</key>" + c.element + "</dict></plist>";
    Result<AnyMap> got = ParsePlistBytes(doc);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*FindKey(*got, "v"), c.ours) << c.name;
    PlistPtr theirs = libplistParse(doc);
    if (theirs == nullptr) {  // libplist refuses it outright: a difference too
      EXPECT_FALSE(c.agrees) << c.name;
      continue;
    }
    std::string where;
    EXPECT_EQ(agree(AnyValue(*got), theirs.get(), where), c.agrees) << c.name;
  }

  // A root that is not a dict: libplist returns the array itself.
  Result<AnyMap> got = ParsePlistBytes("<array><true/></array>");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(AnyValue(*got), AnyValue(AnyMap{{"value", AnyList{true}}}));
}

}  // namespace
}  // namespace velmora
