/*
 * Checks ParsePlistBytes from four sides: small documents written inline, exact error messages,
 * saved replies read from fixture files, and runs that cut, damage or share one document. The
 * inline tests are tables of rows walked by a single loop, so a new case is usually a new row and
 * not new code. Helpers build the expected values: bytesOf for data, wrapped for a root that is
 * not a dict. A failed ASSERT ends its whole test, which the loops use before they touch a result,
 * while a failed EXPECT lets the remaining rows run.
 */
#include "reader/plist_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_paths.h"

namespace velmora {
namespace {

using velmora::test::SourcePath;

// The reply of a newer libplist that writes an empty dict as <dict/>.
constexpr const char* kSelfClosingFixture =
    "idevicediagnostics-ioreg-IODeviceTree-empty-selfclosing-dict-issue1165."
    "xml";

// The tests compare whole messages, so this text and the next constant must match the parser's
// wording byte for byte, diacritics included. Rewording a message means changing it here as well.
constexpr std::string_view kNoRoot =
    "không tìm thấy phần tử gốc trong XML plist";
// Shared by the failing rows of BoundsNestingDepth, which is why those rows carry no message of
// their own.
constexpr std::string_view kTooDeep = "plist lồng quá sâu (vượt 512 cấp)";
constexpr std::string_view kAppleProlog =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// Returns the whole fixture as raw bytes, NUL bytes included, so the framed .bin reply passes
// through unchanged. The path is resolved by SourcePath, and callers give just the file name.
std::string readFixture(const std::string& name) {
  // Binary mode stops platforms that translate line ends from doing so, which would change the
  // bytes the parser sees.
  std::ifstream in(SourcePath("tests/fixtures/" + name), std::ios::binary);
  // The ASSERT macros return without a value, so they cannot be used in a function that returns a
  // string. An unopened file is therefore recorded as a failure that names it, and the function
  // goes on to return an empty string, which the parser then rejects for having no root.
  EXPECT_TRUE(in) << name;
  // Stream buffer iterators copy characters without formatting, so white space is not skipped as
  // it would be with operator>>.
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

// Builds a bytes value, as opposed to the text value a plain literal gives. Octets that contain a
// NUL must come as a string_view with an explicit length: bytesOf("\x00\x01\x02") would measure
// the literal up to its first NUL and yield nothing, while string_view("\x00\x01\x02", 3) keeps
// all three.
AnyValue bytesOf(std::string_view octets) {
  return AnyValue::Bytes(std::string(octets));
}

// Gives the shape the parser uses for a root that is not a dict. For <integer>3</integer> the
// expected map is {"value": 3}.
AnyMap wrapped(AnyValue v) { return AnyMap{{"value", std::move(v)}}; }

// Joins n copies of s. The space is reserved up front because the depth rows are large: 100,000
// copies of the 18 characters of <key>k</key><dict> make 1.8 million bytes. With n of 0 the result
// is empty.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// One document that must parse, and the map it must give. ReadsSmallRealReplies uses the same type
// differently: there name is the fixture's file name and input is not read.
struct ReadCase {
  const char* name;
  // Owns its text because some rows join pieces with +. A view of such a temporary would dangle
  // once the row was initialised.
  std::string input;
  AnyMap want;
};

// Covers structure and text handling: which element becomes the root, how keys pair with values,
// what is trimmed, and what is skipped. The finer rules for numbers and data are left to
// ConvertsValuesLeniently.
TEST(ParsePlistBytesTest, ReadsDocuments) {
  // A key waits for the next element in its dict. In <key>a</key><key>b</key><integer>1</integer>
  // the second key takes the place of the first, so only b gets 1; a value with no key waiting is
  // dropped, and so is a key still waiting at the end. Text is gathered from the element itself
  // and not from its children: AA<x>zz</x>EC reads as AAEC, which decodes to the bytes 0, 1, 2. By
  // the same rule <Dict>, an unknown name because case counts, gives an empty text and not a map.
  const ReadCase cases[] = {
      {"trimmed string in a dict",
       "<plist version=\"1.0\"><dict><key>A</key><string> x "
       "</string></dict></plist>",
       {{"A", "x"}}},
      {"array root is wrapped",
       "<plist><array><string>a</string><string>b</string></array></plist>",
       wrapped(AnyList{"a", "b"})},
      {"string root is wrapped", "<string>s</string>", wrapped("s")},
      {"integer root is wrapped", "<integer>3</integer>", wrapped(3)},
      {"bool root is wrapped", "<true/>", wrapped(true)},
      {"data root is wrapped", "<data>AAEC</data>",
       wrapped(bytesOf(std::string_view("\x00\x01\x02", 3)))},
      {"second key replaces the first",
       "<dict><key>a</key><key>b</key><integer>1</integer></dict>",
       {{"b", 1}}},
      {"value without a key is dropped",
       "<dict><string>lost</string><key>k</key><true/></dict>",
       {{"k", true}}},
      {"last of duplicate keys wins",
       "<dict><key>k</key><integer>1</integer><key>k</key><string>two</string>"
       "</dict>",
       {{"k", "two"}}},
      {"empty key is a key",
       "<dict><key> </key><false/></dict>",
       {{"", false}}},
      {"unsorted keys",
       "<dict><key>b</key><true/><key>a</key><false/></dict>",
       {{"a", false}, {"b", true}}},
      {"key trimmed",
       "<dict><key>\n\t Key \n</key><true/></dict>",
       {{"Key", true}}},
      {"empty containers are present",
       "<dict><key>a</key><array/><key>b</key><array>\n</array>"
       "<key>d</key><dict/><key>e</key><dict>\n\t</dict></dict>",
       {{"a", AnyList{}}, {"b", AnyList{}}, {"d", AnyMap{}}, {"e", AnyMap{}}}},
      {"nested containers",
       "<dict><key>l</key><array><dict><key>x</key><integer>1</integer></dict>"
       "<array><integer>2</integer></array></array></dict>",
       {{"l", AnyList{AnyMap{{"x", 1}}, AnyList{2}}}}},
      {"true with text inside",
       "<dict><key>t</key><true>no way</true></dict>",
       {{"t", true}}},
      {"false with a child inside",
       "<dict><key>f</key><false><x>1</x></false></dict>",
       {{"f", false}}},
      {"child elements of a string are skipped",
       "<string>a<b>inner</b>c</string>", wrapped("ac")},
      {"deeper children of a string are skipped",
       "<string>a<b><dict><key>k</key></dict>x</b>c</string>", wrapped("ac")},
      {"a key inside a value does not name anything",
       "<dict><key>k</key><string>v<key>z</key></string></dict>",
       {{"k", "v"}}},
      {"entities, character references and CDATA",
       "<string>&lt;&amp;&gt;&quot;&apos;&#65;&#x1F600;<![CDATA[<x>&amp;]]>"
       "</string>",
       wrapped("<&>\"'A\U0001F600<x>&amp;")},
      {"comments and processing instructions inside text",
       "<string>a<!-- no -->b<?pi no?>c</string>", wrapped("abc")},
      {"line ends normalised", "<string>a\r\nb\rc</string>",
       wrapped("a\nb\nc")},
      {"unicode white space trimmed",
       "<string>\u00a0\u3000 x y \u2003\u0085</string>", wrapped("x y")},
      {"date is text", "<date> 2024-01-02T03:04:05Z </date>",
       wrapped("2024-01-02T03:04:05Z")},
      {"namespace prefix ignored",
       "<x:dict xmlns:x=\"urn:x\"><x:key>k</x:key><y:string>v</y:string>"
       "</x:dict>",
       {{"k", "v"}}},
      {"undeclared prefix is fine",
       "<p:dict><key>k</key><true/></p:dict>",
       {{"k", true}}},
      {"name match is case-sensitive",
       "<dict><key>k</key><Dict> <key>z</key> </Dict><key>i</key>"
       "<Integer>5</Integer></dict>",
       {{"i", "5"}, {"k", ""}}},
      {"unknown element gives its text",
       "<dict><key>u</key><ustr> u </ustr></dict>",
       {{"u", "u"}}},
      {"plist below the root is a text element",
       "<array><plist> p </plist></array>", wrapped(AnyList{"p"})},
      {"key outside a dict is a text element", "<array><key> k </key></array>",
       wrapped(AnyList{"k"})},
      {"attributes ignored",
       "<plist version=\"9.9\"><dict a=\"1\"><key b=\"2\">k</key>"
       "<integer c=\"3\">4</integer></dict></plist>",
       {{"k", 4}}},
      {"nested plist wrappers",
       "<plist><plist><dict><key>k</key><true/></dict>"
       "</plist></plist>",
       {{"k", true}}},
      {"Apple prolog",
       std::string(kAppleProlog) +
           "<plist version=\"1.0\">\n<dict>\n\t<key>k</key>\n"
           "\t<string>v</string>\n</dict>\n</plist>\n",
       {{"k", "v"}}},
      {"line of text before the declaration",
       "No device found.\n" + std::string(kAppleProlog) +
           "<plist><dict><key>k</key><true/></dict></plist>",
       {{"k", true}}},
      {"text between the parts of the prolog",
       "<?xml version='1.0' encoding='utf-8' standalone='no'?>\nWARN\n"
       "<!-- c -->x<?pi?>y<!DOCTYPE plist [<!-- ] > -->]>z<plist>"
       "<string>s</string></plist>",
       wrapped("s")},
      {"byte order mark", "\xef\xbb\xbf<plist><string>s</string></plist>",
       wrapped("s")},
      {"fragment without prolog, leading tab",
       "\t<dict>\n\t\t<key>CycleCount</key>\n\t\t<integer>425</integer>\n"
       "\t</dict>\n",
       {{"CycleCount", 425}}},
      {"second root after the first is not read",
       "<dict><key>a</key><true/></dict><dict><key>b</key><true/></dict>",
       {{"a", true}}},
      {"broken XML after the root is not read",
       "<plist><dict><key>a</key><true/></dict></oops>&undefined;\xff<<<",
       {{"a", true}}},
      {"unclosed wrapper after the root is not read",
       "<plist><plist><string>s</string>", wrapped("s")},
      {"prefixed plist wrapper is transparent",
       "<p:plist xmlns:p=\"urn:p\"><dict><key>k</key><true/></dict></p:plist>",
       {{"k", true}}},
      {"Plist is no wrapper: it is the root, a text element",
       "<Plist><dict><key>k</key><true/></dict></Plist>", wrapped("")},
      {"text and comments inside the wrapper before the root",
       "<plist> junk <!-- c --> <?pi?> "
       "<dict><key>k</key><true/></dict></plist>",
       {{"k", true}}},
      {"text, comments and PIs between key and value",
       "<dict><key>k</key> junk <!-- c --> <?pi x?> <true/></dict>",
       {{"k", true}}},
      {"key without a value at the end is dropped",
       "<dict><key>a</key><string>1</string><key>b</key></dict>",
       {{"a", "1"}}},
      {"text and comments between array children",
       "<array> x <!-- c --> <true/> y <?pi?></array>", wrapped(AnyList{true})},
      {"child elements of a key are skipped",
       "<dict><key>k<b>x</b>j</key><true/></dict>",
       {{"kj", true}}},
      {"child elements of data are skipped", "<data>AA<x>zz</x>EC</data>",
       wrapped(bytesOf(std::string_view("\x00\x01\x02", 3)))},
      {"CDATA that looks like an end tag inside true",
       "<true><![CDATA[</false>]]></true>", wrapped(true)},
      {"line ends inside CDATA normalised",
       "<string><![CDATA[a\r\nb\rc]]></string>", wrapped("a\nb\nc")},
      {"character reference to CR is kept, not normalised",
       "<string>a&#13;b&#13;&#10;c</string>", wrapped("a\rb\r\nc")},
      {"other unicode spaces trimmed, inner ones kept",
       "<string>\u1680\u2028\u205f\u2009a \u00a0b\u2029\u200a\u202f</string>",
       wrapped("a \u00a0b")},
      {"zero-width space and BOM are not white space",
       "<string>\u200b x \ufeff</string>", wrapped("\u200b x \ufeff")},
  };
  for (const ReadCase& c : cases) {
    Result<AnyMap> got = ParsePlistBytes(c.input);
    // Has to be fatal, since the next statement dereferences got. The error is read only when the
    // check fails, because the streamed part of a gtest assertion is not evaluated on success.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    // Both maps are put into an AnyValue, the type DebugString is given here, so the comparison
    // and the printed text work on the same form.
    EXPECT_EQ(AnyValue(*got), AnyValue(c.want))
        << c.name << ": got " << DebugString(AnyValue(*got)) << ", want "
        << DebugString(AnyValue(c.want));
  }
}

// One element's text and the value it must become. The loop builds the document around it, so a
// row holds no markup.
struct ValueCase {
  const char* name;
  const char* element;  // "integer", "real" or "data"
  // Goes into the document unescaped, so a row must not contain '<' or '&' unless it means them as
  // XML.
  std::string text;
  AnyValue want;
};

TEST(ParsePlistBytesTest, ConvertsValuesLeniently) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Unsigned integers up to 2^64 - 1 keep their 64 bits and are read as signed:
  // 18446744073709551552 is 2^64 - 64 and gives -64. One step past the maximum, or an explicit
  // plus sign on such a value, gives 0. Reals overflow to infinity and underflow to zero with the
  // sign kept. Data needs full groups of four: AAECAw has six characters and stays text. In QR==
  // the first eight bits are 01000001, the letter A, and the four left over are 0001, which are
  // ignored.
  const ValueCase cases[] = {
      {"plus sign", "integer", "+7", 7},
      {"minus sign", "integer", "-7", -7},
      {"white space around", "integer", " \n 42\t", 42},
      {"no-break space around", "integer", "\u00a042\u00a0", 42},
      {"leading zeros", "integer", "007", 7},
      {"largest signed", "integer", "9223372036854775807",
       std::numeric_limits<int64_t>::max()},
      {"smallest signed", "integer", "-9223372036854775808",
       std::numeric_limits<int64_t>::min()},
      {"unsigned max wraps to -1", "integer", "18446744073709551615", -1},
      {"2^63 wraps to the smallest", "integer", "9223372036854775808",
       std::numeric_limits<int64_t>::min()},
      {"two's complement of -64", "integer", "18446744073709551552", -64},
      {"beyond 64 bits", "integer", "18446744073709551616", 0},
      {"below the signed range", "integer", "-9223372036854775809", 0},
      {"signed unsigned-only value", "integer", "+18446744073709551615", 0},
      {"hexadecimal", "integer", "0x10", 0},
      {"fraction", "integer", "1.5", 0},
      {"empty integer", "integer", "", 0},
      {"letters", "integer", "12ab", 0},
      {"sign alone", "integer", "-", 0},
      {"inner space", "integer", "1 2", 0},
      {"real between spaces", "real", " 2.5 ", 2.5},
      {"old libplist real", "real", "-14400.000000", -14400.0},
      {"exponent", "real", "1.5e3", 1500.0},
      {"plus sign real", "real", "+1.5", 1.5},
      {"integer-looking real", "real", "30", 30.0},
      {"not a number", "real", "abc", 0.0},
      {"empty real", "real", "", 0.0},
      {"overflow gives infinity", "real", "1e400", kInf},
      {"negative overflow", "real", "-1e400", -kInf},
      {"long overflow", "real", "123456789" + std::string(400, '0') + ".5",
       kInf},
      {"underflow gives zero", "real", "1e-400", 0.0},
      {"negative underflow", "real", "-0.0000001e-400", -0.0},
      {"trailing junk", "real", "2.5x", 0.0},
      {"unicode spaces around a real", "real", "\u00a02.5\u200a", 2.5},
      {"smallest subnormal is kept", "real", "4.9e-324",
       std::numeric_limits<double>::denorm_min()},
      {"infinity spelled out", "real", "-Infinity", -kInf},
      {"hexadecimal real", "real", "0x1p3", 0.0},
      {"unicode spaces around an integer", "integer", "\u2028 5\u3000", 5},
      {"fullwidth digit", "integer", "\uff15", 0},
      {"bytes across lines", "data",
       "AAEC\n  Aw==", bytesOf(std::string_view("\x00\x01\x02\x03", 4))},
      {"Apple-wrapped data", "data", "\n\tu+/tcCwv\n\taQ+1\n\t",
       bytesOf("\xbb\xef\xed\x70\x2c\x2f\x69\x0f\xb5")},
      {"unicode space inside data", "data", "AA\u00a0EC",
       bytesOf(std::string_view("\x00\x01\x02", 3))},
      {"not base64 stays text, spaces removed", "data", "not base64",
       "notbase64"},
      {"missing padding stays text", "data", "AAECAw", "AAECAw"},
      {"padding inside stays text", "data", "AA==AAEC", "AA==AAEC"},
      {"one padding character", "data",
       "AAE=", bytesOf(std::string_view("\x00\x01", 2))},
      {"two padding characters", "data",
       "AA==", bytesOf(std::string_view("\x00", 1))},
      {"padding split by a line break", "data",
       "AA=\n=", bytesOf(std::string_view("\x00", 1))},
      {"three padding characters stay text", "data", "A===", "A==="},
      {"short padding stays text", "data", "AA=", "AA="},
      {"digit after padding stays text", "data", "AA=A", "AA=A"},
      {"a padding quantum stays text", "data", "AAAA====", "AAAA===="},
      {"only padding stays text", "data", "====", "===="},
      {"URL-safe alphabet stays text", "data", "-_-_", "-_-_"},
      {"partial quantum stays text", "data", "AAECA", "AAECA"},
      {"empty data is empty bytes", "data", "", bytesOf("")},
      {"blank data is empty bytes", "data", " \n\t", bytesOf("")},
      {"unicode-only white space in data is empty bytes", "data",
       "\u2028\u00a0", bytesOf("")},
      // The one-pass decoder and the general one must agree: neither checks
      // that the bits padding fills are zero.
      {"nonzero padding bits, ASCII spacing", "data", " QR==\n", bytesOf("A")},
      {"nonzero padding bits, unicode spacing", "data",
       "QR\u00a0==", bytesOf("A")},
  };
  for (const ValueCase& c : cases) {
    // The first row becomes <dict><key>v</key><integer>+7</integer></dict>. Using a dict gives
    // every row the same key to look up, whatever the element.
    std::string doc = std::string("<dict><key>v</key><") + c.element + ">" +
                      c.text + "</" + c.element + "></dict>";
    Result<AnyMap> got = ParsePlistBytes(doc);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    const AnyValue* v = FindKey(*got, "v");
    // FindKey returns a pointer, and a null one would mean the entry was dropped. The check is
    // fatal because the lines below dereference it.
    ASSERT_NE(v, nullptr) << c.name;
    EXPECT_EQ(*v, c.want) << c.name << ": got " << DebugString(*v) << ", want "
                          << DebugString(c.want);
    // Under floating-point comparison -0.0 equals 0.0, so equality alone cannot be relied on to
    // show that -0.0000001e-400 kept its sign. Rows expecting a real zero therefore compare the
    // sign bit too. The kind is tested first so that as_real is called on the expected value only
    // when it is a real; integer zeros skip this step.
    if (c.want.kind() == AnyValue::Kind::kReal && c.want.as_real() == 0) {
      EXPECT_EQ(std::signbit(v->as_real()), std::signbit(c.want.as_real()))
          << c.name;
    }
  }
}

// One document that must be refused, and the complete message it must be refused with, position
// included.
struct FailCase {
  const char* name;
  // A row with a NUL inside needs the constructor that takes a length.
  // std::string("<string>a\0b</string>", 20) holds all 20 bytes, while the form without a length
  // would stop after the a.
  std::string input;
  std::string message;
};

TEST(ParsePlistBytesTest, FailsWithMessage) {
  // Shared by the rows whose input stops too early. The position is the end of the input when a
  // whole element is left open, so <dict> gives byte 6, but the start of the unfinished piece when
  // a tag or comment is cut: <dict><key>a</ke gives byte 12, where </ke begins.
  const std::string unclosed =
      "dữ liệu kết thúc giữa chừng, còn phần tử hoặc thẻ chưa đóng";
  // The position depends on the kind of error. A mismatched end tag is reported at its name, past
  // the </: in <true></false> the tag starts at byte 6 and the error is at 8. An undefined entity
  // in text is reported at its &, but one in an attribute at the start of the tag. Declaration
  // errors such as a wrong version or encoding point just after <?xml, which is byte 5 in a
  // document that starts with it. In the UTF-16 row the error is at byte 3, the NUL following '<',
  // and not at the two bytes ahead of it.
  const FailCase cases[] = {
      {"empty input", "", std::string(kNoRoot)},
      {"blank input", " \n\t", std::string(kNoRoot)},
      {"plain text only", "No device found.\n", std::string(kNoRoot)},
      {"declaration only", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
       std::string(kNoRoot)},
      {"prolog and comments only", std::string(kAppleProlog) + "<!-- x -->\n",
       std::string(kNoRoot)},
      {"DOCTYPE line only",
       "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n",
       std::string(kNoRoot)},
      {"comments only", "<!-- a -->\n<!-- b -->", std::string(kNoRoot)},
      {"plist element with only comments", "<plist><!-- c --><?pi?></plist>",
       std::string(kNoRoot)},
      {"nested empty plist elements", "<plist><plist/></plist>",
       std::string(kNoRoot)},
      {"empty plist element",
       std::string(kAppleProlog) + "<plist version=\"1.0\"/>",
       std::string(kNoRoot)},
      {"plist element with only text", "<plist>\n  \n</plist>",
       std::string(kNoRoot)},
      // The document ends with its outermost element; nothing after it is read.
      {"empty plist element, then junk", "<plist/>\nNo device found.\n<<",
       std::string(kNoRoot)},
      {"empty plist element, then a second element", "<plist/><dict></dict>",
       std::string(kNoRoot)},
      {"unterminated dict", "<dict>",
       "XML không hợp lệ (byte 6, dòng 1, cột 7): " + unclosed},
      {"unterminated dict after a pair",
       "<plist>\n<dict>\n<key>a</key><true/>\n",
       "XML không hợp lệ (byte 35, dòng 4, cột 1): " + unclosed},
      {"cut inside a tag", "<dict><key>a</ke",
       "XML không hợp lệ (byte 12, dòng 1, cột 13): " + unclosed},
      {"unterminated wrapper", "<plist>",
       "XML không hợp lệ (byte 7, dòng 1, cột 8): " + unclosed},
      {"unterminated comment in the prolog", "<!-- x",
       "XML không hợp lệ (byte 0, dòng 1, cột 1): " + unclosed},
      {"mismatched tags", "<dict><key>a</key><string>x</dict>",
       "XML không hợp lệ (byte 29, dòng 1, cột 30): thẻ đóng không khớp với "
       "thẻ mở"},
      {"mismatch inside true", "<true></false>",
       "XML không hợp lệ (byte 8, dòng 1, cột 9): thẻ đóng không khớp với thẻ "
       "mở"},
      {"mismatch inside false in a dict",
       "<dict><key>k</key><false></true></dict>",
       "XML không hợp lệ (byte 27, dòng 1, cột 28): thẻ đóng không khớp với "
       "thẻ mở"},
      {"unclosed child inside true",
       "<dict><key>k</key><true><x></true></dict>",
       "XML không hợp lệ (byte 29, dòng 1, cột 30): thẻ đóng không khớp với "
       "thẻ mở"},
      {"undefined entity", "<string>&nbsp;</string>",
       "XML không hợp lệ (byte 8, dòng 1, cột 9): thực thể không xác định"},
      {"undefined entity with an external DTD",
       std::string(kAppleProlog) + "<plist><string>&nbsp;</string></plist>",
       "XML không hợp lệ (byte 157, dòng 3, cột 16): thực thể không xác định"},
      {"undefined entity in an attribute with an external DTD",
       std::string(kAppleProlog) + "<plist a=\"&nbsp;\"><true/></plist>",
       "XML không hợp lệ (byte 142, dòng 3, cột 1): thực thể không xác định"},
      {"undefined entity after a parameter entity reference",
       "<!DOCTYPE plist [ %p; ]><string>&x;</string>",
       "XML không hợp lệ (byte 32, dòng 1, cột 33): thực thể không xác định"},
      {"undefined entity inside true",
       "<dict><key>k</key><true>&x;</true></dict>",
       "XML không hợp lệ (byte 24, dòng 1, cột 25): thực thể không xác định"},
      {"external entity is never loaded",
       "<!DOCTYPE plist SYSTEM \"file:///etc/passwd\">"
       "<plist><string>&xxe;</string></plist>",
       "XML không hợp lệ (byte 59, dòng 1, cột 60): thực thể không xác định"},
      {"internal entity declaration refused",
       "<!DOCTYPE plist [<!ENTITY a \"aaaa\">]><plist><string>&a;</string>"
       "</plist>",
       "XML không hợp lệ (byte 17, dòng 1, cột 18): khai báo thực thể \"a\" "
       "không được "
       "chấp nhận"},
      {"external entity declaration refused",
       "<!DOCTYPE plist [\n<!ENTITY xxe SYSTEM \"file:///etc/passwd\">\n]>"
       "<plist><string>&xxe;</string></plist>",
       "XML không hợp lệ (byte 18, dòng 2, cột 1): khai báo thực thể \"xxe\" "
       "không được "
       "chấp nhận"},
      {"parameter entity declaration refused",
       "<!DOCTYPE plist [<!ENTITY % p \"x\">]><plist/>",
       "XML không hợp lệ (byte 17, dòng 1, cột 18): khai báo thực thể \"p\" "
       "không được "
       "chấp nhận"},
      {"nested entity expansion refused",
       "<!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;\">]>"
       "<string>&lol2;</string>",
       "XML không hợp lệ (byte 16, dòng 1, cột 17): khai báo thực thể \"lol\" "
       "không "
       "được "
       "chấp nhận"},
      {"encoding other than UTF-8",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist/>",
       "XML không hợp lệ (byte 5, dòng 1, cột 6): bảng mã \"ISO-8859-1\" không "
       "được hỗ "
       "trợ (chỉ đọc UTF-8)"},
      {"UTF-16 declared", "Note\n<?xml version=\"1.0\" encoding=\"UTF-16\"?>",
       "XML không hợp lệ (byte 10, dòng 2, cột 6): bảng mã \"UTF-16\" không "
       "được hỗ trợ "
       "(chỉ đọc UTF-8)"},
      {"version other than 1.0", "<?xml version=\"1.1\"?><plist/>",
       "XML không hợp lệ (byte 5, dòng 1, cột 6): phiên bản XML \"1.1\" không "
       "được hỗ "
       "trợ (chỉ đọc 1.0)"},
      {"declaration without version", "<?xml encoding=\"UTF-8\"?><plist/>",
       "XML không hợp lệ (byte 5, dòng 1, cột 6): khai báo XML thiếu phiên "
       "bản"},
      {"declaration out of order",
       "<?xml encoding=\"UTF-8\" version=\"1.0\"?><plist/>",
       "XML không hợp lệ (byte 5, dòng 1, cột 6): khai báo XML thiếu phiên "
       "bản"},
      {"declaration without spaces",
       "<?xml version=\"1.0\"encoding=\"UTF-8\"?>",
       "XML không hợp lệ (byte 19, dòng 1, cột 20): khai báo XML không hợp lệ"},
      {"unterminated declaration", "<?xml version=\"1.0\"",
       "XML không hợp lệ (byte 19, dòng 1, cột 20): dữ liệu kết thúc giữa "
       "chừng, khai "
       "báo XML chưa đóng"},
      {"second declaration", "<?xml version=\"1.0\"?>\n<?xml version=\"1.0\"?>",
       "XML không hợp lệ (byte 22, dòng 2, cột 1): khai báo XML không nằm ở "
       "đầu tài "
       "liệu"},
      {"declaration after a comment",
       "<!-- x --><?xml version=\"1.0\"?><plist/>",
       "XML không hợp lệ (byte 10, dòng 1, cột 11): khai báo XML không nằm ở "
       "đầu tài "
       "liệu"},
      {"invalid UTF-8", "<string>ok\xff</string>",
       "XML không hợp lệ (byte 10, dòng 1, cột 11): ký tự không hợp lệ (UTF-8 "
       "hỏng, ký "
       "tự ngoài phạm vi XML hoặc cú pháp sai)"},
      {"control character", "<dict>\n<key>\x01</key></dict>",
       "XML không hợp lệ (byte 12, dòng 2, cột 6): ký tự không hợp lệ (UTF-8 "
       "hỏng, ký "
       "tự ngoài phạm vi XML hoặc cú pháp sai)"},
      {"NUL byte", std::string("<string>a\0b</string>", 20),
       "XML không hợp lệ (byte 9, dòng 1, cột 10): ký tự không hợp lệ (UTF-8 "
       "hỏng, ký "
       "tự ngoài phạm vi XML hoặc cú pháp sai)"},
      {"character reference to NUL", "<string>&#0;</string>",
       "XML không hợp lệ (byte 8, dòng 1, cột 9): tham chiếu ký tự không hợp "
       "lệ"},
      {"duplicate attribute", "<plist a=\"1\" a=\"2\"/>",
       "XML không hợp lệ (byte 13, dòng 1, cột 14): thuộc tính lặp lại"},
      {"UTF-16 document", std::string("\xff\xfe<\0p\0/\0>\0", 10),
       "XML không hợp lệ (byte 3, dòng 1, cột 4): ký tự không hợp lệ (UTF-8 "
       "hỏng, ký "
       "tự ngoài phạm vi XML hoặc cú pháp sai)"},
  };
  for (const FailCase& c : cases) {
    Result<AnyMap> got = ParsePlistBytes(c.input);
    // Fatal because error() is read next, and that is meaningful only for a failed result. The map
    // is printed to show what was wrongly accepted.
    ASSERT_FALSE(got.ok()) << c.name << ": got " << DebugString(AnyValue(*got));
    EXPECT_EQ(got.error().message(), c.message) << c.name;
  }
}

// Deep nesting is bounded, wherever the depth comes from, and the bound itself
// is reachable.
TEST(ParsePlistBytesTest, BoundsNestingDepth) {
  // Has just a flag for the outcome, since a failing row can have only one message, kTooDeep.
  struct DepthCase {
    const char* name;
    std::string input;
    bool ok;
  };
  // The innermost element counts as a level: 511 arrays around <true/> make 512 and pass, while
  // 512 arrays make 513 and fail. The long rows leave their elements open, so the depth message
  // has to win over the one for unclosed tags, which means the limit must act on the way down.
  // They also show that <plist> wrappers and the skipped children of a string or a true count
  // towards the depth.
  const DepthCase cases[] = {
      {"512 levels",
       repeat("<array>", 511) + "<true/>" + repeat("</array>", 511), true},
      {"513 levels",
       repeat("<array>", 512) + "<true/>" + repeat("</array>", 512), false},
      {"100,000 arrays", repeat("<array>", 100000), false},
      {"100,000 dicts", "<dict>" + repeat("<key>k</key><dict>", 100000), false},
      {"100,000 wrappers", repeat("<plist>", 100000), false},
      {"100,000 children of a string", "<string>" + repeat("<a>", 100000),
       false},
      {"100,000 children of true", "<true>" + repeat("<a>", 100000), false},
  };
  for (const DepthCase& c : cases) {
    Result<AnyMap> got = ParsePlistBytes(c.input);
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    // The check above does not stop the test, so a row that should have failed but parsed must not
    // reach error().
    if (!got.ok()) {
      EXPECT_EQ(got.error().message(), kTooDeep) << c.name;
    }
  }
}

// Spot-checks one large real reply, with at least one value of each kind: text, real, integer,
// bool, list, bytes and map.
TEST(ParsePlistBytesTest, ReadsIdeviceinfoOutput) {
  Result<AnyMap> got = ParsePlistBytes(
      readFixture("ideviceinfo-x-iphone6-iPhone7,2-ios11.4.xml"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  const AnyMap& m = *got;
  // The count catches entries that were dropped or invented among the keys not looked up below.
  EXPECT_EQ(m.size(), 69u);
  EXPECT_EQ(*FindKey(m, "ProductType"), AnyValue("iPhone7,2"));
  EXPECT_EQ(*FindKey(m, "ProductVersion"), AnyValue("11.4"));
  EXPECT_EQ(*FindKey(m, "UniqueDeviceID"),
            AnyValue("90f9479d28b583e574b2dfb90572c29f2acdc163"));
  // The double literal matters: it makes the expected value a real, where AnyValue(-14400) would
  // be built from an integer.
  EXPECT_EQ(*FindKey(m, "TimeZoneOffsetFromUTC"), AnyValue(-14400.0));
  EXPECT_EQ(*FindKey(m, "TimeIntervalSince1970"), AnyValue(1539185824.567923));
  // 3840149528 is larger than 2147483647, the highest 32-bit signed value, so this fails if
  // integers are narrowed to 32 bits. Naming int64_t settles the type, as the literal's own type
  // varies between platforms.
  EXPECT_EQ(*FindKey(m, "BasebandCertId"), AnyValue(int64_t{3840149528}));
  EXPECT_EQ(*FindKey(m, "ActivationStateAcknowledged"), AnyValue(true));
  EXPECT_EQ(*FindKey(m, "BrickState"), AnyValue(false));
  EXPECT_EQ(*FindKey(m, "CarrierBundleInfoArray"), AnyValue(AnyList{}));
  EXPECT_EQ(*FindKey(m, "BasebandSerialNumber"), bytesOf("\x19\xec\xeb\x0b"));
  const AnyValue* nvram = FindKey(m, "NonVolatileRAM");
  // Fatal, because the next lines call as_map on it. The null test comes first so that is_map is
  // not called through a null pointer.
  ASSERT_TRUE(nvram != nullptr && nvram->is_map());
  // Data whose octets happen to spell a word stays bytes; it does not turn into text or a bool.
  EXPECT_EQ(*FindKey(nvram->as_map(), "auto-boot"), bytesOf("true"));
  EXPECT_EQ(*FindKey(nvram->as_map(), "oblit-begins"),
            bytesOf("OblitType: ObliterateDataPartition. Reason: unknown"));
  EXPECT_EQ(*FindKey(nvram->as_map(), "boot-args"), AnyValue(""));
}

TEST(ParsePlistBytesTest, ReadsSmallRealReplies) {
  // Row order matters. The .bin row is checked against the map read from the unframed usbmuxd
  // reply, so it must come after that row, and its own want is not used.
  const ReadCase cases[] = {
      {"idevicediagnostics-ioreg-empty-IORegistry-oldlibplist-issue263.xml",
       "",
       {{"IORegistry", AnyMap{}}}},
      {kSelfClosingFixture, "", {{"IORegistry", AnyMap{}}}},
      {"idevicediagnostics-diagnostics-GasGauge-fragment-issue1068.xml",
       "",
       {{"CycleCount", 425},
        {"DesignCapacity", 1751},
        {"FullChargeCapacity", 100},
        {"Status", "Success"}}},
      {"usbmuxd-ListDevices-reply-appium.plist.xml",
       "",
       {{"DeviceList",
         AnyList{
             AnyMap{{"DeviceID", 1},
                    {"MessageType", "Attached"},
                    {"Properties",
                     AnyMap{{"ConnectionSpeed", 480000000},
                            {"ConnectionType", "USB"},
                            {"DeviceID", 1},
                            {"LocationID", 339881984},
                            {"ProductID", 4776},
                            {"SerialNumber",
                             "63c3d055c4f83e960e5980fa68be0fbf7d4ba74c"}}}}}}}},
      // The usbmux packet's 16-byte binary header comes before the XML; it
      // holds no '<', so it is skipped as text.
      {"usbmuxd-ListDevices-reply-framed-appium.bin", "", {}},
  };
  // Carries the map from the plain usbmuxd reply to the framed one. It lives outside the loop
  // because the two are separate rows.
  AnyMap unframed;
  for (const ReadCase& c : cases) {
    Result<AnyMap> got = ParsePlistBytes(readFixture(c.name));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    // This test must come before the one for the usbmuxd prefix, because the .bin name has that
    // prefix too and would otherwise overwrite unframed with its own result.
    if (std::string_view(c.name).ends_with(".bin")) {
      EXPECT_EQ(AnyValue(*got), AnyValue(unframed)) << c.name;
      continue;
    }
    if (std::string_view(c.name).starts_with("usbmuxd")) unframed = *got;
    EXPECT_EQ(AnyValue(*got), AnyValue(c.want))
        << c.name << ": got " << DebugString(AnyValue(*got));
  }
}

// A panic log is JSON, not a property list: no crash, no root, an error.
TEST(ParsePlistBytesTest, RefusesPanicLog) {
  Result<AnyMap> got = ParsePlistBytes(
      readFixture("panic-full-iPad7,2-ios17.7.10-21H450-data-abort.ips"));
  // Checks only that parsing fails and leaves the message open, since where the parser gives up
  // depends on the log's text.
  EXPECT_FALSE(got.ok());
}

// Every prefix of a real document is an error until the root's end tag is
// complete, and the whole map from then on: nothing half-read is ever accepted.
TEST(ParsePlistBytesTest, PrefixesOfRealDocuments) {
  const char* names[] = {
      "ideviceinfo-x-iphone6-iPhone7,2-ios11.4.xml",
      "usbmuxd-ListDevices-reply-appium.plist.xml",
      "idevicediagnostics-diagnostics-GasGauge-fragment-issue1068.xml",
      kSelfClosingFixture,
  };
  for (const char* name : names) {
    std::string doc = readFixture(name);
    // The reference for the longer prefixes. It must parse, or there would be nothing to compare
    // them with.
    Result<AnyMap> whole = ParsePlistBytes(doc);
    ASSERT_TRUE(whole.ok()) << name;
    // The last </dict> closes the root, and adding its 7 characters gives the shortest length that
    // holds the complete root. A prefix one byte shorter still lacks the final '>'.
    size_t root_end = doc.rfind("</dict>") + 7;
    if (doc.find("<dict/>") != std::string::npos &&
        doc.find("</dict>") == std::string::npos) {
      root_end = doc.find("<dict/>") + 7;
    }
    // Runs from the empty prefix to the full document, both included, so it parses doc.size() + 1
    // times. Any fixture added here should be small enough for that.
    for (size_t n = 0; n <= doc.size(); ++n) {
      // The cut is made on a view, so the document is not copied for every length.
      Result<AnyMap> got = ParsePlistBytes(std::string_view(doc).substr(0, n));
      if (n < root_end) {
        EXPECT_FALSE(got.ok()) << name << " cut at " << n;
      } else {
        // Prefixes from here on may lack the end of the </plist> wrapper and must still parse,
        // because reading stops once the root is closed.
        ASSERT_TRUE(got.ok())
            << name << " cut at " << n << ": " << got.error().message();
        EXPECT_EQ(*got, *whole) << name << " cut at " << n;
      }
    }
  }
}

// Damaged bytes anywhere give a map or an error, never a crash; the damage is
// reported when it falls inside the root element.
TEST(ParsePlistBytesTest, DamagedBytes) {
  std::string doc = readFixture("usbmuxd-ListDevices-reply-appium.plist.xml");
  // The first four cannot stand as plain characters in text: '<' and '&' open a tag or a
  // reference, 0xff does not occur in UTF-8, and NUL is not an XML character. '>' and '/' can be
  // ordinary text, so damage with them may go unnoticed by design.
  const char replacements[] = {'<', '>', '&', '\xff', '\0', '/'};
  size_t root_start = doc.find("<dict>");
  size_t root_end = doc.rfind("</dict>");
  for (size_t i = 0; i < doc.size(); ++i) {
    for (char r : replacements) {
      // Writing the same byte back would leave the document intact. It would then parse and break
      // the expectation of an error below.
      if (doc[i] == r) continue;
      // A fresh copy each time keeps the damage to a single byte.
      std::string damaged = doc;
      damaged[i] = r;
      // Runs for positions outside the root as well. There either outcome is accepted, and the
      // point is that the call returns.
      Result<AnyMap> got = ParsePlistBytes(damaged);
      // True for '<', '&', 0xff and NUL, which must cause an error inside the root; false for '>'
      // and '/', where no outcome is demanded.
      bool inside_markup = r != '>' && r != '/';
      // Both bounds are strict. The first byte of the root's start tag is left out because without
      // its '<' the tag turns into skipped text and another element can become the root. Bytes
      // from the root's end tag onwards are not asserted either.
      if (i > root_start && i < root_end && inside_markup) {
        // The replacement is printed as a number because NUL and 0xff have no readable form.
        EXPECT_FALSE(got.ok()) << "byte " << i << " set to " << int(r);
      }
    }
  }
}

// Runs 8 threads of 200 parses over the same text and compares each result with one parsed
// beforehand, 1600 in all. It is most telling when run under a thread sanitizer.
TEST(ParsePlistBytesTest, ParsesConcurrently) {
  const std::string doc =
      readFixture("ideviceinfo-x-iphone6-iPhone7,2-ios11.4.xml");
  Result<AnyMap> want = ParsePlistBytes(doc);
  // Stands before the threads start on purpose. Returning from the test while threads are still
  // joinable would end the process through std::terminate.
  ASSERT_TRUE(want.ok());
  // One counter per thread, sized in advance and not resized afterwards, so the threads write to
  // separate elements and need no lock.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < mismatches.size(); ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The rest
    // is captured by reference, which holds because the threads are joined before those objects go
    // out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Result<AnyMap> got = ParsePlistBytes(doc);
        // The failure test comes first, so got is dereferenced only when it holds a map.
        // Mismatches are counted here and asserted on the main thread later.
        if (!got.ok() || *got != *want) ++mismatches[t];
      }
    });
  }
  // Joining must come before the counters are read; it makes the threads' writes visible to this
  // thread and ends their use of the captured references.
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < mismatches.size(); ++t) {
    EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  }
}

}  // namespace
}  // namespace velmora
