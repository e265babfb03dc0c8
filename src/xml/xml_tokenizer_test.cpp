#include "xml/xml_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

// Writes the events as one line: "<name" for a start, ">name" for an end, and
// the text of consecutive Text calls joined in quotes.
class Recorder final : public XmlHandler {
 public:
  explicit Recorder(int stop_after = -1, bool want_text = true)
      : stop_after_(stop_after) {
    text_wanted_ = want_text;
  }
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
  bool Text(std::string_view text) override {
    if (!in_text_) events_ += " \"";
    in_text_ = true;
    events_ += text;
    return true;
  }
  std::string events() {
    closeText();
    return events_.empty() ? events_ : events_.substr(1);
  }

 private:
  bool next() { return stop_after_ < 0 || --stop_after_ > 0; }
  void closeText() {
    if (in_text_) events_ += "\"";
    in_text_ = false;
  }
  int stop_after_;
  bool in_text_ = false;
  std::string events_;
};

TEST(TokenizeXmlTest, DeliversEvents) {
  struct Case {
    const char* name;
    std::string input;
    std::string events;
  };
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
  };
  for (const Case& c : cases) {
    Recorder recorder;
    Status status = TokenizeXml(c.input, recorder);
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().message();
    EXPECT_EQ(recorder.events(), c.events) << c.name;
  }
}

TEST(TokenizeXmlTest, TextOnlyWhileWanted) {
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
  const std::string doc = "<a><b/><c>t</c></a></oops>&undefined;\xff";
  const Case cases[] = {
      {"at the first start", 1, "<a"},
      {"at the end of an empty element", 3, "<a <b >b"},
      {"at the root's end", 6, "<a <b >b <c \"t\" >c >a"},
  };
  for (const Case& c : cases) {
    Recorder recorder(c.stop_after);
    Status status = TokenizeXml(doc, recorder);
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().message();
    EXPECT_EQ(recorder.events(), c.events) << c.name;
  }
  // Without a stop the same bytes are an error.
  Recorder recorder;
  EXPECT_FALSE(TokenizeXml(doc, recorder).ok());
}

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

}  // namespace
}  // namespace velmora
