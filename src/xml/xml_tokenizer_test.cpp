/*
 * Runs TokenizeXml over small XML texts and compares what comes back with expectations written as
 * literals. On success that is the handler's events, which Recorder flattens into one string, so
 * order, names and text are checked by a single comparison. On failure it is the error message,
 * compared whole or by its byte offset and its ending. Both backends implement the same
 * TokenizeXml, so a changed expectation here binds the expat and the XmlLite one alike. Handlers
 * steer a run through the bool they return, where false means stop, and hold state, so tests that
 * compare events use a new one for each document.
 */
#include "xml/xml_tokenizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "xml/xml_declaration.h"

namespace velmora {
namespace {

// Writes the events as one line: "<name" for a start, ">name" for an end,
// "@name=value" for an attribute (when wanted), and the text of consecutive
// Text calls joined in quotes.
class Recorder final : public XmlHandler {
 public:
  // A negative stop_after means the run is not stopped. The two wanted flags are inherited from
  // XmlHandler, so they are assigned in the body; an initializer list cannot name members of a
  // base class.
  explicit Recorder(int stop_after = -1, bool want_text = true,
                    bool want_attributes = false)
      : stop_after_(stop_after) {
    text_wanted_ = want_text;
    attributes_wanted_ = want_attributes;
  }
  // Unlike StartElement this neither closes a quote nor counts towards stop_after_. It writes the
  // name as it receives it, so a prefix would show in the events.
  bool Attribute(std::string_view name, std::string_view value) override {
    events_ += " @" + std::string(name) + "=" + std::string(value);
    return true;
  }
  // The open text is closed first, so that its quote lands before the tag. The event is recorded
  // before next() decides, so the tag at which a run stops is still in the string.
  bool StartElement(std::string_view name) override {
    closeText();
    events_ += " <" + std::string(name);
    return next();
  }
  bool EndElement(std::string_view name) override {
    closeText();
    events_ += " >" + std::string(name);
    return next();
  }
  // A backend may split one stretch of text into several calls, for instance around a reference or
  // a line end. Only the first call writes the opening quote, so expectations do not depend on the
  // split. An empty first call would still show up, as "". Text is not counted by next().
  bool Text(std::string_view text) override {
    if (!in_text_) events_ += " \"";
    in_text_ = true;
    events_ += text;
    return true;
  }
  // Closes text left open by a run that ended inside it, then drops the space that each event
  // starts with. The emptiness test is needed because substr(1) on an empty string throws. Calling
  // it twice gives the same result.
  std::string events() {
    closeText();
    return events_.empty() ? events_ : events_.substr(1);
  }

 private:
  // With stop_after_ at 3 the counter goes to 2 and 1, which continue, then to 0, which stops at
  // the third tag. A negative value is tested first and not decremented, so it stays without a
  // limit.
  bool next() { return stop_after_ < 0 || --stop_after_ > 0; }
  void closeText() {
    if (in_text_) events_ += "\"";
    in_text_ = false;
  }
  // Start and end tags still to come before the stop, the stopping one included; an empty element
  // such as <b/> uses up two.
  int stop_after_;
  // True from the first Text call of a stretch until closeText() writes the ending quote.
  bool in_text_ = false;
  std::string events_;
};

// Well-formed input only: each row must succeed and give exactly this string. Comments and
// instructions reach no handler method, so the text on both sides of them stays in one pair of
// quotes: 1, 2 and 3 become "123".
TEST(TokenizeXmlTest, DeliversEvents) {
  struct Case {
    const char* name;
    std::string input;
    std::string events;
  };
  // Where an expected text ends in two quotes, as in the row on the five entities, the first is
  // the character from &quot; and the second is Recorder's closing mark. In "\U0010FFFFA" the
  // escape takes exactly eight digits, so the last A is a letter of its own, from &#0065;. A CR LF
  // pair counts as one line end and a lone CR as another: "1\r\n2\r3" gives three lines.
  const Case cases[] = {
      {"empty input", "", ""},
      {"prolog only",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE plist SYSTEM \"x.dtd\">\n<!-- c -->",
       ""},
      {"empty element", "<a/>", "<a >a"},
      {"text, references and CDATA", "<a>x&amp;&#x41;<![CDATA[<y>]]></a>",
       "<a \"x&A<y>\" >a"},
      {"line ends normalised", "<a>1\r\n2\r3</a>", "<a \"1\n2\n3\" >a"},
      {"comments and PIs are not events", "<a>1<!-- c -->2<?p x?>3</a>",
       "<a \"123\" >a"},
      {"prefix dropped", "<x:a><y:b/></x:a>", "<a <b >b >a"},
      {"prefix up to the first colon", "<x:y:a/>", "<y:a >y:a"},
      {"colon at the start is part of the name", "<:a/>", "<:a >:a"},
      {"colon at the end is part of the name", "<a:/>", "<a: >a:"},
      {"text before the root skipped",
       "junk line\n<?xml version=\"1.0\"?>"
       "more\n<a/>",
       "<a >a"},
      {"text before the root is not checked", "\xff & ]]> \x01\n<a/>", "<a >a"},
      {"byte order mark", "\xEF\xBB\xBF<?xml version=\"1.0\"?><a/>", "<a >a"},
      {"declaration in any letter case of UTF-8, standalone, single quotes",
       "<?xml version='1.0' encoding='utf-8' standalone='no' ?><a/>", "<a >a"},
      {"line ends normalised in CDATA", "<a><![CDATA[1\r\n2\r]]>\r</a>",
       "<a \"1\n2\n\n\" >a"},
      {"character references of every length",
       "<a>&#65;&#xe9;&#x4E2D;&#x1F600;&#x10FFFF;&#0065;</a>",
       "<a \"A\u00e9\u4e2d\U0001F600\U0010FFFFA\" >a"},
      {"references to CR, LF and TAB are kept as they are",
       "<a>&#13;&#xA;&#9;</a>", "<a \"\r\n\t\" >a"},
      {"the five predefined entities", "<a>&lt;&gt;&amp;&apos;&quot;</a>",
       "<a \"<>&'\"\" >a"},
      {"DEL, NEL and LINE SEPARATOR are characters", "<a>\x7f\u0085\u2028</a>",
       "<a \"\x7f\u0085\u2028\" >a"},
      {"lone ] and ]] in text", "<a>]]&gt;] ]></a>", "<a \"]]>] ]>\" >a"},
      {"end tag with space", "<a></a \n>", "<a >a"},
      {"comments: empty, with single dashes", "<a><!----><!-- a-b- c --></a>",
       "<a >a"},
      {"instructions without data and with", "<?p?><a><?q?><?r  s ?></a><?t?>",
       "<a >a"},
      {"comments, instructions and space after the root",
       "<a/> <!-- c -->\r\n<?p x?>\t", "<a >a"},
      {"DOCTYPE with an internal subset",
       "<!DOCTYPE a PUBLIC \"-//A'B//EN\" 'x.dtd' [\n"
       "  <!ELEMENT a (#PCDATA)>\n  <!ATTLIST a x CDATA \">]\">\n"
       "  <!NOTATION n SYSTEM \"n\">\n  %pe;\n  <!-- ] > -->\n  <?p ]>?>\n"
       "] >\n<a/>",
       "<a >a"},
      {"non-ASCII names (fifth edition)",
       "<\u00e9l\u00e8ve \u4e2d=\"1\"><\U0001F600\u00b7-.9/></\u00e9l\u00e8ve>",
       "<\u00e9l\u00e8ve <\U0001F600\u00b7-.9 >\U0001F600\u00b7-.9 "
       ">\u00e9l\u00e8ve"},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    Status status = TokenizeXml(c.input, recorder);
    // ASSERT leaves the whole test at the first row that fails to parse, while the EXPECT below
    // lets later rows run. The streamed part, with its call of error(), is evaluated only when the
    // assertion fails.
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().message();
    EXPECT_EQ(recorder.events(), c.events) << c.name;
  }
}

// Attributes are checked always and delivered only to a handler that asks.
// An empty view may carry no data pointer at all.
TEST(TokenizeXmlTest, TakesAnEmptyViewWithoutData) {
  Recorder recorder;
  // A default string_view has a null data() and size 0. No '<' is found in it, so the expat
  // backend ends in finishWithoutElement(), which passes a literal "" instead of this pointer; the
  // XmlLite one returns before it opens a reader.
  ASSERT_TRUE(TokenizeXml(std::string_view(), recorder).ok());
  EXPECT_EQ(recorder.events(), "");
}

TEST(TokenizeXmlTest, DeliversAttributesWhenWanted) {
  const std::string doc =
      "<a x=\"1\" p:y='a&amp;b\"' z=\" "
      "t\tn\nr\r\nl&#10;&#9;&#13;&lt;\"><b/></a>";
  Recorder with(-1, true, /*want_attributes=*/true);
  ASSERT_TRUE(TokenizeXml(doc, with).ok());
  EXPECT_EQ(with.events(), "<a @x=1 @p:y=a&b\" @z= t n r l\n\t\r< <b >b >a");
  Recorder without;
  ASSERT_TRUE(TokenizeXml(doc, without).ok());
  EXPECT_EQ(without.events(), "<a <b >b >a");
}

TEST(TokenizeXmlTest, TextOnlyWhileWanted) {
  // The flag stays false for the whole run, so this covers text that is off throughout, not a
  // handler that changes its mind between tags.
  Recorder recorder(-1, /*want_text=*/false);
  ASSERT_TRUE(TokenizeXml("<a> x <b>y</b></a>", recorder).ok());
  EXPECT_EQ(recorder.events(), "<a <b >b >a");
}

// A handler that stops ends the run at once, successfully, and what follows is
// not examined, malformed or not.
TEST(TokenizeXmlTest, StopsWhenTheHandlerSaysSo) {
  struct Case {
    const char* name;
    int stop_after;
    std::string events;
  };
  // The tail holds several faults on purpose. The XmlLite backend scans the body before the first
  // event and so already knows of &undefined;, but reports it only in finish(), which a stopped
  // run does not reach.
  const std::string doc = "<a><b/><c>t</c></a></oops>&undefined;\xff";
  // The tags count as a 1, b 2 and 3, c 4 and 5, and the root's end 6. The text t is not counted,
  // so 6 stops just before </oops>.
  const Case cases[] = {
      {"at the first start", 1, "<a"},
      {"at the end of an empty element", 3, "<a <b >b"},
      {"at the root's end", 6, "<a <b >b <c \"t\" >c >a"},
  };
  for (const Case& c : cases) {
    Recorder recorder(c.stop_after);
    Status status = TokenizeXml(doc, recorder);
    // Stopping the parser makes XML_Parse report an error too. The expat backend checks done_
    // before it asks for the error code, and that order is what keeps the status ok here.
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().message();
    EXPECT_EQ(recorder.events(), c.events) << c.name;
  }
  // Without a stop the same bytes are an error.
  Recorder recorder;
  // Only failure is asked for, not a message, since these bytes are wrong in more than one way.
  EXPECT_FALSE(TokenizeXml(doc, recorder).ok());
}

// Compares the complete message, so the wording, line and column are pinned here, while the next
// test looks at offset and reason only.
TEST(TokenizeXmlTest, FailsOnMalformedInput) {
  struct Case {
    const char* name;
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"unclosed element", "<a>",
       "XML không hợp lệ (byte 3, dòng 1, cột 4): dữ liệu kết thúc giữa chừng, "
       "còn "
       "phần "
       "tử hoặc thẻ chưa đóng"},
      {"mismatched tag", "<a>\n  </b>",
       "XML không hợp lệ (byte 8, dòng 2, cột 5): thẻ đóng không khớp với thẻ "
       "mở"},
      {"second root", "<a/><b/>",
       "XML không hợp lệ (byte 4, dòng 1, cột 5): có nội dung sau phần tử gốc"},
      {"undefined entity under an external DTD",
       "<!DOCTYPE a SYSTEM \"a.dtd\"><a>&x;</a>",
       "XML không hợp lệ (byte 30, dòng 1, cột 31): thực thể không xác định"},
      {"entity declaration", "<!DOCTYPE a [<!ENTITY x \"y\">]><a/>",
       "XML không hợp lệ (byte 13, dòng 1, cột 14): khai báo thực thể \"x\" "
       "không được "
       "chấp nhận"},
      {"columns count characters, not bytes", "<a>\u00e9\u00e9\xff</a>",
       "XML không hợp lệ (byte 7, dòng 1, cột 6): ký tự không hợp lệ (UTF-8 "
       "hỏng, ký "
       "tự ngoài phạm vi XML hoặc cú pháp sai)"},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    Status status = TokenizeXml(c.input, recorder);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error().message(), c.message) << c.name;
  }
}

// Every rule, refused where it is broken: the fault and its byte offset.
TEST(TokenizeXmlTest, RefusesEachBrokenRule) {
  struct Case {
    const char* name;
    std::string input;
    // Counted from 0 in the document as passed in, not in what the parser is fed: the declaration
    // is replaced before feeding, so a backend has to map its position back.
    size_t byte;
    std::string what;
  };
  const std::string bad = kXmlBadCharacter;
  const std::string ref = kXmlBadCharReference;
  const std::string unclosed = kXmlUnclosed;
  const std::string after = kXmlAfterRoot;
  const std::string misplaced = kXmlMisplacedDeclaration;
  const std::string undefined = kXmlUndefinedEntity;
  const std::string repeated = kXmlRepeatedAttribute;
  // Markup cut short is expected at its '<', but an element left open at the end of input:
  // "<a>text" gives 7. A bad character reference is placed at its '&', and an undefined entity in
  // an attribute value at the tag. The row with NUL passes its length, 33, because a std::string
  // built from the bare literal would end at the NUL.
  const Case cases[] = {
      // The XML declaration.
      {"version 1.1", "<?xml version=\"1.1\"?><a/>", 5,
       "phiên bản XML \"1.1\" không được hỗ trợ (chỉ đọc 1.0)"},
      {"standalone other than yes or no",
       "<?xml version=\"1.0\" standalone=\"maybe\"?><a/>", 5,
       "khai báo XML không hợp lệ"},
      {"declaration without anything", "<?xml?><a/>", 5,
       "khai báo XML thiếu phiên bản"},
      {"declaration cut short after its name", "<?xml", 0, unclosed},
      {"declaration inside the root", "<a><?xml version=\"1.0\"?></a>", 3,
       misplaced},
      {"declaration after the root", "<a/><?xml version=\"1.0\"?>", 4,
       misplaced},
      {"reserved instruction target", "<a><?XmL x?></a>", 5, bad},
      // Comments and processing instructions.
      {"double dash inside a comment", "<a><!-- a -- b --></a>", 10, bad},
      {"comment ending in three dashes", "<a><!-- a ---></a>", 10, bad},
      {"comment cut short", "<a><!-- x", 3, unclosed},
      {"neither comment nor CDATA", "<a><!-x--></a>", 4, bad},
      {"instruction target followed by ?", "<a><?pi? x?></a>", 7, bad},
      {"instruction without a target", "<a><? x?></a>", 5, bad},
      {"instruction target followed by a control character", "<?pi\x01?><a/>",
       4, bad},
      {"instruction cut short", "<a><?pi", 3, unclosed},
      // DOCTYPE.
      {"second DOCTYPE", "<!DOCTYPE a><!DOCTYPE a><a/>", 12, bad},
      {"DOCTYPE without a name", "<!DOCTYPE><a/>", 9, bad},
      {"SYSTEM without a literal", "<!DOCTYPE a SYSTEM><a/>", 18, bad},
      {"PUBLIC literal with a character it cannot hold",
       "<!DOCTYPE a PUBLIC \"a{b\" \"x\"><a/>", 21, bad},
      {"PUBLIC literal with NUL",
       std::string("<!DOCTYPE a PUBLIC \"a\0b\" \"x\"><a/>", 33), 21, bad},
      {"unknown declaration in the internal subset",
       "<!DOCTYPE a [<!FOO>]><a/>", 13, bad},
      {"parameter-entity reference without ;", "<!DOCTYPE a [ %pe ]><a/>", 17,
       bad},
      {"control character in a skipped declaration",
       "<!DOCTYPE a [<!ELEMENT a\x01>]><a/>", 24, bad},
      {"internal subset cut short", "<!DOCTYPE a [<!-- x -->", 0, unclosed},
      {"DOCTYPE inside the root", "<a><!DOCTYPE a></a>", 4, bad},
      // Markup cut short outside the root.
      {"input ending with < before the root", "x <", 2, unclosed},
      {"input ending with <! before the root", "<!", 0, unclosed},
      {"comment cut short before the root", "<!-", 0, unclosed},
      {"DOCTYPE cut short in its keyword", "<!-- c --><!DOC", 10, unclosed},
      {"input ending with < after the root", "<a/><", 4, unclosed},
      {"input ending with <! after the root", "<a/> <!", 5, unclosed},
      {"comment cut short after the root", "<a/><!-", 4, unclosed},
      {"DOCTYPE keyword after the root", "<a/><!DOC", 4, after},
      // Names and tags.
      {"name starting with a digit", "<1a/>", 1, bad},
      {"name starting with a dash", "<-a/>", 1, bad},
      {"character that is no name character", "<a\u00d7/>", 2, bad},
      {"end tag name followed by something else", "<a></a b>", 7, bad},
      {"slash not closing the tag", "<a/ >", 3, bad},
      {"space after <", "<a>< b/></a>", 4, bad},
      {"end tag first", "</a>", 1, bad},
      {"start tag cut short", "<a", 0, unclosed},
      {"end tag cut short", "<a></a", 3, unclosed},
      {"input ending with <", "<a><", 3, unclosed},
      {"input ending in text", "<a>text", 7, unclosed},
      // Attributes.
      {"unquoted value", "<a x=1/>", 5, bad},
      {"attribute without value", "<a x/>", 4, bad},
      {"attributes without space between", "<a x=\"1\"y=\"2\"/>", 8, bad},
      {"< in a value", "<a x=\"<\"/>", 6, bad},
      {"repeated attribute", "<a x=\"1\" x=\"2\"/>", 9, repeated},
      {"same local name, other prefix, is not repeated: then a repeat",
       "<a p:x=\"1\" q:x=\"2\" p:x=\"3\"/>", 19, repeated},
      {"undefined entity in a value, reported at the tag",
       "<r><a x=\"&undefined;\"/></r>", 3, undefined},
      {"character reference to NUL in a value", "<a x=\"&#0;\"/>", 6, ref},
      {"bare & in a value", "<a x=\"a & b\"/>", 9, bad},
      {"control character in a value", "<a x=\"\x01\"/>", 6, bad},
      {"value cut short", "<a x=\"1", 0, unclosed},
      // References.
      {"reference to a surrogate", "<a>&#xD800;</a>", 3, ref},
      {"reference beyond U+10FFFF", "<a>&#x110000;</a>", 3, ref},
      {"reference to U+FFFE", "<a>&#xFFFE;</a>", 3, ref},
      {"reference to a control character", "<a>&#1;</a>", 3, ref},
      {"reference without digits", "<a>&#;</a>", 3, ref},
      {"hex reference without digits", "<a>&#x;</a>", 3, ref},
      {"upper-case X", "<a>&#X41;</a>", 3, ref},
      {"letter in a decimal reference", "<a>&#12a;</a>", 3, ref},
      {"decimal reference far too large", "<a>&#99999999999999999999;</a>", 3,
       ref},
      {"entity name followed by a space", "<a>&a b;</a>", 5, bad},
      {"bare &", "<a>& </a>", 4, bad},
      {"entity without ;", "<a>&amp</a>", 7, bad},
      {"undefined entity", "<a>&unknown;</a>", 3, undefined},
      {"reference cut short", "<a>&am", 3, unclosed},
      // UTF-8 and the character range.
      {"overlong NUL", "<a>\xc0\x80</a>", 3, bad},
      {"overlong three-byte form", "<a>\xe0\x80\x80</a>", 3, bad},
      {"encoded surrogate", "<a>\xed\xa0\x80</a>", 3, bad},
      {"beyond U+10FFFF", "<a>\xf4\x90\x80\x80</a>", 3, bad},
      {"U+FFFE", "<a>\xef\xbf\xbe</a>", 3, bad},
      {"U+FFFF", "<a>\xef\xbf\xbf</a>", 3, bad},
      {"lone continuation byte", "<a>\x80</a>", 3, bad},
      {"sequence cut by markup", "<a>\xf0\x9f\x98</a>", 3, bad},
      {"sequence cut by the end", "<a>\xc3", 3, bad},
      {"vertical tab", "<a>\x0b</a>", 3, bad},
      {"form feed", "<a>\x0c</a>", 3, bad},
      {"unit separator", "<a>\x1f</a>", 3, bad},
      {"invalid UTF-8 in a value", "<a x=\"\xff\"/>", 6, bad},
      {"invalid UTF-8 in a comment", "<!--\xff--><a/>", 4, bad},
      {"invalid UTF-8 in an instruction", "<?p \xc3\x28?><a/>", 4, bad},
      {"invalid UTF-8 in CDATA", "<a><![CDATA[\xff]]></a>", 12, bad},
      {"invalid UTF-8 in a name", "<a\xe4\xb8/>", 2, bad},
      // Text and CDATA.
      {"]]> in text", "<a>x]]>y</a>", 4, bad},
      {"]]> after another ]", "<a>]]]></a>", 4, bad},
      {"CDATA cut short", "<a><![CDATA[x</a>", 3, unclosed},
      {"CDATA opener cut short", "<a><![CDATA", 3, unclosed},
      {"misspelt CDATA", "<a><![CDAT[x]]></a>", 4, bad},
      // After the root.
      {"text after the root", "<a/> \n x", 7, after},
      {"CDATA after the root", "<a/><![CDATA[x]]>", 4, after},
      {"reference after the root", "<a/>&amp;", 4, after},
      {"DOCTYPE after the root", "<a/><!DOCTYPE a>", 4, after},
      {"comment after the root cut short", "<a/><!-- c", 4, unclosed},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    Status status = TokenizeXml(c.input, recorder);
    ASSERT_FALSE(status.ok()) << c.name;
    const std::string& message = status.error().message();
    // The comma after the number matters: without it an expected byte 3 would also accept 30.
    std::string position =
        "XML không hợp lệ (byte " + std::to_string(c.byte) + ", ";
    EXPECT_EQ(message.substr(0, position.size()), position)
        << c.name << ": " << message;
    // Starting at "): " makes the reason match from its first character, so a longer text that
    // merely ends the same way does not pass.
    std::string ending = "): " + c.what;
    // The size is tested first because the subtraction is unsigned: for a message shorter than the
    // ending it would wrap, and compare would throw instead of failing the check.
    EXPECT_TRUE(message.size() >= ending.size() &&
                message.compare(message.size() - ending.size(), ending.size(),
                                ending) == 0)
        << c.name << ": " << message;
  }
}

// Attribute uniqueness holds however many attributes a tag has.
TEST(TokenizeXmlTest, RepeatedAttributeAmongMany) {
  std::string tag = "<a";
  // Forty different names, n0 to n39, form the accepted counterpart, so the refusal below can only
  // come from the repeats.
  for (int i = 0; i < 40; ++i) tag += " n" + std::to_string(i) + "=\"v\"";
  Recorder recorder;
  ASSERT_TRUE(TokenizeXml(tag + "/>", recorder).ok());
  // The 31st repeats the 3rd; the 36th repeats the 31st's name too.
  std::string repeated = "<a";
  size_t first_repeat = 0;
  for (int i = 0; i < 40; ++i) {
    int n = i == 30 || i == 35 ? 2 : i;
    // Taken before the attribute is appended; the 1 skips the space in front, so the offset is
    // that of the name. Here it is 233: 2 for "<a", ten attributes of 7 bytes and twenty of 8,
    // plus 1. The later repeat must not be the one reported.
    if (i == 30) first_repeat = repeated.size() + 1;
    repeated += " n" + std::to_string(n) + "=\"v\"";
  }
  Status status = TokenizeXml(repeated + "/>", recorder);
  ASSERT_FALSE(status.ok());
  // The expected message is built by syntaxError itself, so this checks offset and reason rather
  // than wording. Leaving "/>" off the text does no harm, as it comes after the offset.
  EXPECT_EQ(
      status.error().message(),
      syntaxError(repeated, first_repeat, kXmlRepeatedAttribute).message());
}

// Counts events only, for documents too large to write down.
class Counter final : public XmlHandler {
 public:
  // Counts and returns true in one expression: events starts at 0, so it is above 0 after the
  // increment and the run goes on.
  bool StartElement(std::string_view) override { return ++events > 0; }
  bool EndElement(std::string_view) override { return ++events > 0; }
  bool Text(std::string_view) override { return true; }
  int64_t events = 0;
};

// The tokenizer keeps its open elements on a stack of its own, not on the
// call stack: nesting is bounded by its callers, not by it.
TEST(TokenizeXmlTest, NestsWithoutABoundOfItsOwn) {
  std::string doc;
  for (int i = 0; i < 100000; ++i) doc += i % 2 ? "<a>" : "<b>";
  // The index is decremented in the condition, so the body sees 99999 down to 0. The parity test
  // then gives the openers' letters in reverse order, which makes the tags match.
  for (int i = 100000; i-- > 0;) doc += i % 2 ? "</a>" : "</b>";
  Counter counter;
  ASSERT_TRUE(TokenizeXml(doc, counter).ok());
  EXPECT_EQ(counter.events, 200000);
  // And one wrong end tag deep inside is still found.
  doc[doc.size() / 2 + 2] = doc[doc.size() / 2 + 2] == 'a' ? 'b' : 'a';
  // The changed byte is the letter of an end tag. The openers take 300000 bytes and the closers
  // 400000, so the middle is 350000; that lies 50000 into the closers, a multiple of their 4
  // bytes, so a '<' stands there and the letter 2 further on. A change to the tags' lengths would
  // break this.
  EXPECT_FALSE(TokenizeXml(doc, counter).ok());
}

// A document damaged anywhere inside its root is refused: cut short at every
// length, and with any one byte turned into a control character. Nothing
// half-read passes.
TEST(TokenizeXmlTest, RefusesEveryDamagedDocument) {
  const std::string doc =
      "tool output\r\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\" [ <!-- s --> ]>\n"
      "<!-- c --><?pi d?>\r\n<plist version=\"1.0\" a:b='&lt;&#x41;'>"
      "<dict>\r\n\t<key>K&amp;\u00e9</key><string>x\r\ny&#10;</string>"
      "<data><![CDATA[AA\r\n]]></data><true/><x:y/></dict></plist>";
  // The DOCTYPE names plist too, but without a '<' directly before it, so the first match is the
  // root's start tag.
  size_t root = doc.find("<plist");
  size_t root_end = doc.size();
  for (size_t n = 0; n < root_end; ++n) {
    Recorder recorder;
    // A view shares doc's bytes, so each cut is followed in memory by the rest of the document;
    // the tokenizer has to go by the size, as no NUL marks the end.
    Status status = TokenizeXml(std::string_view(doc).substr(0, n), recorder);
    if (status.ok()) {
      // Cut in the prolog between its parts: no root, no events.
      EXPECT_LE(n, root) << "cut at " << n;
      // Checked only for accepted cuts: a refused one may have delivered events before its fault
      // was reached.
      EXPECT_EQ(recorder.events(), "") << "cut at " << n;
    }
  }
  // Starts at the root because text before it is dropped unchecked, so a control character there
  // can be harmless. Overwriting the root's own '<' is still refused: its tag becomes dropped
  // text, <dict> becomes the root, and </plist> is left over after it.
  for (size_t i = root; i < doc.size(); ++i) {
    std::string damaged = doc;
    damaged[i] = '\x01';
    Recorder recorder;
    EXPECT_FALSE(TokenizeXml(damaged, recorder).ok()) << "byte " << i;
  }
  Recorder recorder;
  // The undamaged document has to pass, or the refusals above could stem from a fault in the
  // sample itself.
  EXPECT_TRUE(TokenizeXml(doc, recorder).ok());
}

}  // namespace
}  // namespace velmora
