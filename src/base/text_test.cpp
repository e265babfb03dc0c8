/*
 * Exercises the text helpers of base/text.h: trimming, case mapping and comparison, Base64, and
 * UTF-8 checking, repair and coding. Most tests walk a table of named rows in one loop and stream
 * the row's name into each failure message, so a broken row can be found without a debugger.
 * Related functions are checked against the same row, which pins how they must agree as well as
 * what each returns. Many rows hold ill-formed bytes, because the helpers have to give a defined
 * result for those too.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

// Both texts are std::string so that a row can hold NUL bytes through the pointer-and-length
// constructor; a plain literal would end at the first NUL.
struct TextCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(TrimSpaceTest, RemovesUnicodeWhiteSpaceAtBothEnds) {
  // White space is matched as whole code points, never as single bytes. U+3000 is E3 80 80 and
  // U+3020 is E3 80 A0, so a shared prefix proves nothing, and a lone A0 is only a stray
  // continuation byte. In the row "\xC2 x " the leading C2 stops the trim, so the space after it
  // stays and only the last one goes.
  const TextCase cases[] = {
      {"ascii controls and space", " \t\n\v\f\r abc \r\n", "abc"},
      {"inner space kept", "  a  b  ", "a  b"},
      {"no-break space U+00A0", "\xC2\xA0x\xC2\xA0", "x"},
      {"next line U+0085", "\xC2\x85x\xC2\x85", "x"},
      {"ideographic space U+3000", "\xE3\x80\x80x\xE3\x80\x80", "x"},
      {"ogham space U+1680", "\xE1\x9A\x80x", "x"},
      {"en quad U+2000 and hair space U+200A", "\xE2\x80\x80x\xE2\x80\x8A",
       "x"},
      {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"narrow no-break U+202F, math space U+205F", "\xE2\x80\xAFx\xE2\x81\x9F",
       "x"},
      {"mixed run", " \xC2\xA0\t\xE3\x80\x80 Đã \xE3\x80\x80\n", "Đã"},
      {"zero width space U+200B is not white space",
       "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"byte order mark U+FEFF is not white space", "\xEF\xBB\xBFx",
       "\xEF\xBB\xBFx"},
      {"lone 0xA0 byte is not white space", "\xA0x\xA0", "\xA0x\xA0"},
      {"lone 0x85 byte is not white space", "\x85x\x85", "\x85x\x85"},
      {"cut no-break space at the end", " x\xC2", "x\xC2"},
      {"cut no-break space at the start", "\xC2 x ", "\xC2 x"},
      {"continuation bytes before a space", "x\x80\x80 ", "x\x80\x80"},
      {"ideographic space after invalid bytes", "\xFF\xE3\x80\x80", "\xFF"},
      {"U+3020 shares bytes with U+3000 but is not space", "x\xE3\x80\xA0",
       "x\xE3\x80\xA0"},
      {"all white space", " \xC2\xA0\xE3\x80\x80\t", ""},
      {"empty", "", ""},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.name;
    // Blank means exactly that trimming leaves nothing, so the empty text counts as blank.
    EXPECT_EQ(IsBlank(c.in), c.want.empty()) << c.name;
  }
}

// The result points into the argument, here two bytes past its start, so the caller must keep the
// string alive as long as the view.
TEST(TrimSpaceTest, ResultViewsTheInput) {
  std::string text = "  abc  ";
  std::string_view trimmed = TrimSpace(text);
  EXPECT_EQ(trimmed.data(), text.data() + 2);
}

TEST(CaseMappingTest, MapsVietnameseAndOtherLettersCodePointByCodePoint) {
  struct Case {
    const char* name;
    std::string in;
    std::string upper;
    std::string lower;
  };
  // In the row of invalid bytes, C3 could lead a two-byte sequence, but z is no continuation byte:
  // C3 is kept and z is still mapped to Z. The final sigma in the Greek row is already lower case
  // and has to survive ToLower unchanged.
  const Case cases[] = {
      {"ascii", "Nick 42", "NICK 42", "nick 42"},
      {"vietnamese", "Đường phố Hà Nội", "ĐƯỜNG PHỐ HÀ NỘI",
       "đường phố hà nội"},
      {"vietnamese tones", "ặ ế ỉ ỗ ự ỹ", "Ặ Ế Ỉ Ỗ Ự Ỹ", "ặ ế ỉ ỗ ự ỹ"},
      {"kiểm định", "Kiểm Định", "KIỂM ĐỊNH", "kiểm định"},
      {"greek", "Σίσυφος", "ΣΊΣΥΦΟΣ", "σίσυφος"},
      {"sharp s has no simple upper case", "ß", "ß", "ß"},
      {"invalid bytes kept", "a\xFF\xC3z", "A\xFF\xC3Z", "a\xFF\xC3z"},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.name;
    EXPECT_EQ(ToLower(c.in), c.lower) << c.name;
  }
}

// EqualFold folds Unicode letters; EqualFoldAscii only A to Z, so that no
// other letter can pass for an ASCII one in a protocol word.
TEST(EqualFoldTest, ComparesWithoutRegardToCase) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool want;        // EqualFold
    bool want_ascii;  // EqualFoldAscii
  };
  const Case cases[] = {
      {"same", "nick", "nick", true, true},
      {"ascii case", "Nick", "nICK", true, true},
      {"header name", "Content-Length", "content-LENGTH", true, true},
      {"every ascii letter", "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
       "abcdefghijklmnopqrstuvwxyz", true, true},
      {"neighbours of the ascii letters", "@[`{", "`{@[", false, false},
      {"digits and signs are themselves", "utf-8", "utf_8", false, false},
      {"vietnamese", "đường", "ĐƯỜNG", true, false},
      {"vietnamese tone differs", "đường", "ĐƯƠNG", false, false},
      {"non-ascii letter case", "\xC3\xA0", "\xC3\x80", true, false},
      {"kelvin sign folds to k",
       "\xE2\x84\xAA"
       "ey",
       "key", true, false},
      {"long s folds to s", "\xC5\xBF", "S", true, false},
      {"long s in a host name", "localho\xC5\xBFt", "localhost", true, false},
      {"dotless i folds to i", "\xC4\xB1", "i", true, false},
      {"final sigma", "σ", "ς", true, false},
      {"sharp s is not ss", "ß", "ss", false, false},
      {"prefix only", "nick", "nickname", false, false},
      {"longer first", "nickname", "nick", false, false},
      {"same invalid bytes", "a\xFF", "A\xFF", true, true},
      {"different invalid bytes", "\xFF", "\xFE", false, false},
      {"invalid byte against a letter", "\xC3", "\xC3\xA0", false, false},
      {"empty", "", "", true, true},
      {"empty against text", "", "a", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.name;
    // The swapped calls require a symmetric result, which matters where the two sides differ in
    // byte length, as with the three-byte Kelvin sign against k.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.name << " (swapped)";
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.want_ascii) << c.name;
    EXPECT_EQ(EqualFoldAscii(c.b, c.a), c.want_ascii) << c.name << " (swapped)";
  }
}

TEST(HasPrefixFoldTest, MatchesAPrefixWithoutRegardToCase) {
  struct Case {
    const char* name;
    std::string text;
    std::string prefix;
    bool want;
  };
  // An empty prefix matches, while a text that runs out before the prefix does not. An invalid
  // byte matches only the same byte.
  const Case cases[] = {
      {"bearer", "Bearer abc", "bearer ", true},
      {"upper prefix", "bearer abc", "BEARER", true},
      {"whole text", "abc", "ABC", true},
      {"text shorter", "Be", "bearer", false},
      {"different", "Basic abc", "bearer", false},
      {"vietnamese", "ĐƯỜNG số 1", "đư", true},
      {"empty prefix", "abc", "", true},
      {"empty text", "", "a", false},
      {"invalid bytes equal", "\xFFz", "\xFF", true},
      {"invalid bytes differ", "\xFFz", "\xFE", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasPrefixFold(c.text, c.prefix), c.want) << c.name;
  }
}

TEST(FirstNonEmptyStrTest, TakesTheFirstNonBlankTrimmed) {
  EXPECT_EQ(firstNonEmptyStr({" ", "\xC2\xA0", "  lỗi máy chủ ", "y"}),
            "lỗi máy chủ");
  EXPECT_EQ(firstNonEmptyStr({"a", "b"}), "a");
  // A list of blanks and an empty list both give "", so a caller cannot tell them apart.
  EXPECT_EQ(firstNonEmptyStr({"", " \t", "\xE3\x80\x80"}), "");
  EXPECT_EQ(firstNonEmptyStr({}), "");
}

TEST(Base64Test, EncodesAndDecodesTheStandardAlphabet) {
  // The bytes FB FF BF split into the six-bit values 62, 63, 62, 63, which gives "+/+/".
  const TextCase cases[] = {
      // RFC 4648 test vectors, then bytes that use "+" and "/".
      {"empty", "", ""},
      {"f", "f", "Zg=="},
      {"fo", "fo", "Zm8="},
      {"foo", "foo", "Zm9v"},
      {"foob", "foob", "Zm9vYg=="},
      {"fooba", "fooba", "Zm9vYmE="},
      {"foobar", "foobar", "Zm9vYmFy"},
      {"plus and slash", "\xfb\xff\xbf", "+/+/"},
      {"zero bytes", std::string("\x00\x01\x02\x03", 4), "AAECAw=="},
      {"syscfg", std::string("SCfg\x01\x00\x00\x00\x01\x00\x00\x00", 12),
       "U0NmZwEAAAABAAAA"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.want) << c.name;
    std::optional<std::string> back = Base64DecodeStrict(c.want);
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(*back, c.in) << c.name;
  }
}

TEST(Base64Test, StrictDecodingRefusesAnythingButPaddedStandardBase64) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Joined encodings are refused even when each part is valid alone, as in "Zg==Zm9v", and so are
  // line breaks, which some encoders insert.
  const Case cases[] = {
      {"missing padding", "Zg"},
      {"short padding", "Zg="},
      {"one char", "Z"},
      {"five chars", "Zm9vY"},
      {"extra padding", "Zg==="},
      {"three pads", "Z==="},
      {"only padding", "===="},
      {"padding in the middle", "Zg==Zm9v"},
      {"data after padding", "Zg=A"},
      {"padding between data", "Z=g="},
      {"url-safe minus", "Zm9-"},
      {"url-safe underscore", "Zm9_"},
      {"line feed", "Zm9v\nYmFy"},
      {"trailing line feed", "Zm9v\n"},
      {"space", "Zm 9v"},
      {"non-ascii", "Zm9\xC3\xA9"},
      {"nul byte", std::string("Zm9\0", 4)},
      {"dot", "Zm9."},
  };
  for (const Case& c : cases) {
    // Refusal is nullopt, distinct from the empty string that "" decodes to.
    EXPECT_EQ(Base64DecodeStrict(c.text), std::nullopt) << c.name;
  }
}

TEST(Utf8Test, ReplacesIllFormedBytesWithReplacementCharacter) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  // Each byte that belongs to no well-formed sequence gets its own U+FFFD, even where several form
  // a plausible start: E1 BB yields two, F4 90 80 80 four.
  const TextCase cases[] = {
      {"ascii", "abc", "abc"},
      {"vietnamese", "Đã kiểm định", "Đã kiểm định"},
      {"four bytes", "\xF0\x9F\x93\xB1", "\xF0\x9F\x93\xB1"},
      {"replacement char kept", kFFFD, kFFFD},
      {"invalid lead", "a\xFFz", "a" + kFFFD + "z"},
      {"lone continuation", "\x80", kFFFD},
      {"cut two-byte", "x\xC3", "x" + kFFFD},
      {"cut three-byte, per byte", "\xE1\xBB", kFFFD + kFFFD},
      {"overlong slash", "\xC0\xAF", kFFFD + kFFFD},
      {"encoded surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const TextCase& c : cases) {
    // A text is valid exactly when repair would leave it unchanged; U+FFFD in the input is an
    // ordinary character.
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.want) << c.name;
    EXPECT_EQ(ToValidUtf8(c.in), c.want) << c.name;
    EXPECT_TRUE(IsValidUtf8(ToValidUtf8(c.in))) << c.name;
  }
}

TEST(Utf8Test, DecodesAndEncodesCodePoints) {
  std::string text = "a\xC3\xA9\xE1\xBB\x87\xF0\x9F\x93\xB1\xFF";
  std::vector<std::optional<char32_t>> got;
  // DecodeUtf8 moves pos past what it read: 0, 1, 3, 6, 10, then 11. It must advance on the
  // invalid FF as well, or the loop would not end.
  size_t pos = 0;
  while (pos < text.size()) got.push_back(DecodeUtf8(text, pos));
  std::vector<std::optional<char32_t>> want = {U'a', U'\u00E9', U'\u1EC7',
                                               U'\U0001F4F1', std::nullopt};
  EXPECT_EQ(got, want);

  std::string out;
  for (char32_t c : {U'a', U'\u00E9', U'\u1EC7', U'\U0001F4F1'}) {
    AppendUtf8(out, c);
  }
  // The final FF decoded to no code point, so the expected bytes leave it out.
  EXPECT_EQ(out, text.substr(0, text.size() - 1));
}

}  // namespace
}  // namespace velmora
