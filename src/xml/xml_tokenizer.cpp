#include "xml/xml_tokenizer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "xml/xml_chars.h"
#include "xml/xml_declaration.h"

// The tokenizer reads the document in one forward pass over the bytes in
// memory, in the steps of XML's own grammar:
//
//   [junk text]                 skipped up to the first '<' (tool output may
//                               begin with a line of text)
//   [<?xml ...?>]               checked: version 1.0, encoding UTF-8
//   ( [junk] <!--...--> | <?pi ...?> | <!DOCTYPE ...> )*
//                               checked and skipped; text between them too
//   <root> content </root>      the events; text checked and delivered
//   ( S | <!--...--> | <?pi ...?> )*
//                               checked, unless the handler has stopped
//
// Character data is handed over as views into the input; a reference or a CR
// ends a view, and what it stands for follows as a piece of its own, so that
// nothing is ever copied. The open elements are kept as views too, in a stack
// held inside the tokenizer up to a depth that plists never reach, on the heap
// beyond; the tokenizer never recurses.

namespace velmora {

namespace {

// An open element: its name as written, for matching its end tag, and its
// local name, for the events.
struct OpenElement {
  std::string_view name;
  std::string_view local;
};

// The open elements: inline up to kInline, then on the heap.
class ElementStack {
 public:
  void push(OpenElement element) {
    if (size_ < kInline) {
      inline_[size_++] = element;
      return;
    }
    spill_.push_back(element);
    ++size_;
  }
  const OpenElement& top() const {
    return size_ <= kInline ? inline_[size_ - 1] : spill_.back();
  }
  void pop() {
    if (size_ > kInline) spill_.pop_back();
    --size_;
  }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kInline = 64;
  OpenElement inline_[kInline];
  std::vector<OpenElement> spill_;
  size_t size_ = 0;
};

bool startsWith(const char* p, const char* end, std::string_view prefix) {
  return static_cast<size_t>(end - p) >= prefix.size() &&
         std::memcmp(p, prefix.data(), prefix.size()) == 0;
}

// Whether the input from p to its end is `markup` cut short: the start of it
// and nothing after (p < end).
bool cutShort(const char* p, const char* end, std::string_view markup) {
  auto rest = static_cast<size_t>(end - p);
  return rest < markup.size() && std::memcmp(p, markup.data(), rest) == 0;
}

// What the five predefined entities stand for.
std::string_view predefinedEntity(std::string_view name) {
  switch (name.size()) {
    case 2:
      if (name == "lt") return "<";
      if (name == "gt") return ">";
      break;
    case 3:
      if (name == "amp") return "&";
      break;
    case 4:
      if (name == "apos") return "'";
      if (name == "quot") return "\"";
      break;
  }
  return {};
}

class Tokenizer {
 public:
  Tokenizer(std::string_view doc, XmlHandler& handler, bool attributes_wanted)
      : doc_(doc),
        begin_(doc.data()),
        end_(doc.data() + doc.size()),
        handler_(handler),
        attributes_wanted_(attributes_wanted) {}

  Status Run();

 private:
  // Every step returns true to go on and false when the run is over: the
  // handler stopped it, a fault was found (error_ is set), or, in the prolog,
  // the input ended before any element.

  // The prolog, up to the root's '<'.
  bool prolog(const char*& p);
  bool declaration(const char*& p);
  bool doctype(const char*& p);
  bool externalId(const char*& p, const char* doctype);
  bool quoted(const char*& p, const char* markup, bool pubid);
  bool internalSubset(const char*& p, const char* doctype);
  bool markupDeclaration(const char*& p, const char* doctype);
  bool comment(const char*& p);
  bool instruction(const char*& p);

  // From the root's start tag to the end of its end tag.
  bool content(const char*& p);
  bool startTag(const char*& p);
  // The attributes of a start tag and its end, '>' or '/>' (`empty`).
  bool attributes(const char*& p, const char* tag, bool& empty);
  bool attributeValue(const char*& p, const char* tag, std::string_view name);
  bool checkRepeated(std::string_view name);
  bool checkRepeatedSorted();
  bool endTag(const char*& p);
  bool text(const char*& p);
  bool cdata(const char*& p);
  bool reference(const char*& p, const char* undefined_at,
                 std::string_view& value);
  bool epilog(const char*& p);

  // The name at p, which must start one; p goes past it. `markup` is where
  // the markup around it starts, for input that ends there.
  // With `local`, also the local name: a prefix up to the first colon is
  // dropped when there is something on both sides of it.
  inline bool name(const char*& p, std::string_view& out, const char* markup,
                   std::string_view* local = nullptr);
  void skipSpace(const char*& p) {
    while (p < end_ && xmlByteIs(static_cast<unsigned char>(*p), kXmlSpace)) {
      ++p;
    }
  }
  // Checks the characters from p up to the next `stop` byte (p is left on it)
  // or the end of input (p == end_).
  bool charsUntil(const char*& p, char stop);
  // The multi-byte character at p, which must be an XML character.
  bool multiByte(const char*& p) {
    char32_t cp;
    size_t n = decodeXmlMultiByte(p, end_, cp);
    if (n == 0) return fail(p, kXmlBadCharacter);
    p += n;
    return true;
  }

  bool deliverText(const char* from, const char* to) {
    if (!text_wanted_ || from == to) return true;
    return handler_.Text(
        std::string_view(from, static_cast<size_t>(to - from)));
  }
  bool deliverText(std::string_view piece) {
    if (!text_wanted_ || piece.empty()) return true;
    return handler_.Text(piece);
  }
  // The CR at p in text or CDATA, the run before it starting at `run`: CR LF
  // and a lone CR both become LF. The CR is dropped before an LF (which then
  // starts the next piece) and replaced otherwise; p and run go past the CR.
  bool lineEnd(const char*& run, const char*& p) {
    if (!deliverText(run, p)) return false;
    ++p;
    if ((p == end_ || *p != '\n') && !deliverText("\n")) return false;
    run = p;
    return true;
  }
  bool fail(const char* at, std::string_view what) {
    error_ = syntaxError(doc_, static_cast<size_t>(at - begin_), what);
    return false;
  }
  bool unclosed(const char* at) { return fail(at, kXmlUnclosed); }

  std::string_view doc_;
  const char* begin_;
  const char* end_;
  XmlHandler& handler_;
  bool attributes_wanted_;
  bool text_wanted_ = false;
  std::optional<Error> error_;
  ElementStack open_;

  // The attribute names of the start tag being read, for the uniqueness
  // check; inline for the usual few.
  static constexpr size_t kInlineAttributes = 16;
  std::string_view attribute_names_[kInlineAttributes];
  std::vector<std::string_view> more_attribute_names_;
  size_t attribute_count_ = 0;
  // With attributes_wanted_: the values of the start tag being read, one
  // after the other, and where each ends.
  std::string attribute_values_;
  std::vector<std::pair<std::string_view, size_t>> attributes_;
  char ref_buffer_[4] = {};
};

Status Tokenizer::Run() {
  const char* p = begin_;
  if (prolog(p) && content(p)) epilog(p);
  if (error_) return *std::move(error_);
  return Status::Ok();
}

// ---------------------------------------------------------------------------
// The prolog and the markup that may stand outside the root.

const char* findByte(const char* p, const char* end, char c) {
  return static_cast<const char*>(
      std::memchr(p, c, static_cast<size_t>(end - p)));
}

bool isDeclarationAt(const char* p, const char* end) {
  return end - p > 5 && std::memcmp(p, "<?xml", 5) == 0 &&
         (xmlByteIs(static_cast<unsigned char>(p[5]), kXmlSpace) ||
          p[5] == '?');
}

bool Tokenizer::prolog(const char*& p) {
  p = findByte(p, end_, '<');
  if (p == nullptr) return false;
  if (isDeclarationAt(p, end_) && !declaration(p)) return false;
  bool doctype_seen = false;
  while (true) {
    // Text between the parts is skipped like the text before them.
    p = findByte(p, end_, '<');
    if (p == nullptr) return false;
    if (startsWith(p, end_, "<!--")) {
      if (!comment(p)) return false;
    } else if (end_ - p >= 2 && p[1] == '?') {
      if (!instruction(p)) return false;
    } else if (startsWith(p, end_, "<!DOCTYPE")) {
      if (doctype_seen) return fail(p, kXmlBadCharacter);
      doctype_seen = true;
      if (!doctype(p)) return false;
    } else if (end_ - p < 2 || cutShort(p, end_, "<!--") ||
               cutShort(p, end_, "<!DOCTYPE")) {
      return unclosed(p);
    } else {
      return true;  // the root's start tag
    }
  }
}

bool Tokenizer::declaration(const char*& p) {
  const char* close = p + 5;
  while ((close = findByte(close, end_, '?')) != nullptr &&
         (close + 1 == end_ || close[1] != '>')) {
    ++close;
  }
  if (close == nullptr) {
    return fail(end_, "dữ liệu kết thúc giữa chừng, khai báo XML chưa đóng");
  }
  Status s = checkDeclaration(doc_, static_cast<size_t>(p - begin_),
                              static_cast<size_t>(close - begin_));
  if (!s.ok()) {
    error_ = s.error();
    return false;
  }
  p = close + 2;
  return true;
}

bool Tokenizer::comment(const char*& p) {
  const char* start = p;
  p += 4;
  while (true) {
    if (!charsUntil(p, '-')) return false;
    if (end_ - p < 2) return unclosed(start);
    if (p[1] != '-') {
      ++p;
      continue;
    }
    // "--" ends the comment and must be followed by '>'.
    if (end_ - p < 3) return unclosed(start);
    if (p[2] != '>') return fail(p, kXmlBadCharacter);
    p += 3;
    return true;
  }
}

bool Tokenizer::instruction(const char*& p) {
  const char* start = p;
  p += 2;
  if (p == end_) return unclosed(start);
  const char* target_at = p;
  std::string_view target;
  if (!name(p, target, start)) return false;
  if (p == end_) return unclosed(start);
  if (target.size() == 3 && (target[0] | 0x20) == 'x' &&
      (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l') {
    // "xml" names the declaration, which only starts a document; the other
    // spellings are reserved.
    if (target == "xml") return fail(start, kXmlMisplacedDeclaration);
    return fail(target_at, kXmlBadCharacter);
  }
  if (*p == '?') {
    // The target alone.
    if (p + 1 == end_) return unclosed(start);
    if (p[1] != '>') return fail(p, kXmlBadCharacter);
    p += 2;
    return true;
  }
  if (!xmlByteIs(static_cast<unsigned char>(*p), kXmlSpace)) {
    return fail(p, kXmlBadCharacter);
  }
  while (true) {
    if (!charsUntil(p, '?')) return false;
    if (end_ - p < 2) return unclosed(start);
    if (p[1] == '>') {
      p += 2;
      return true;
    }
    ++p;
  }
}

bool Tokenizer::doctype(const char*& p) {
  const char* start = p;
  p += 9;  // "<!DOCTYPE"
  if (p == end_) return unclosed(start);
  if (!xmlByteIs(static_cast<unsigned char>(*p), kXmlSpace)) {
    return fail(p, kXmlBadCharacter);
  }
  skipSpace(p);
  if (p == end_) return unclosed(start);
  std::string_view root;
  if (!name(p, root, start)) return false;
  const char* before = p;
  skipSpace(p);
  if (p == end_) return unclosed(start);
  if (p != before &&
      (startsWith(p, end_, "SYSTEM") || startsWith(p, end_, "PUBLIC"))) {
    if (!externalId(p, start)) return false;
    skipSpace(p);
    if (p == end_) return unclosed(start);
  }
  if (*p == '[') {
    ++p;
    if (!internalSubset(p, start)) return false;
    ++p;  // the ']'
    skipSpace(p);
    if (p == end_) return unclosed(start);
  }
  if (*p != '>') return fail(p, kXmlBadCharacter);
  ++p;
  return true;
}

bool Tokenizer::externalId(const char*& p, const char* doctype) {
  bool is_public = *p == 'P';
  p += 6;
  auto space = [&] {
    if (p == end_) return unclosed(doctype);
    if (!xmlByteIs(static_cast<unsigned char>(*p), kXmlSpace)) {
      return fail(p, kXmlBadCharacter);
    }
    skipSpace(p);
    return p != end_ || unclosed(doctype);
  };
  if (!space()) return false;
  if (is_public && (!quoted(p, doctype, true) || !space())) return false;
  return quoted(p, doctype, false);
}

bool isPubidChar(char c) {
  if (xmlByteIs(static_cast<unsigned char>(c), kXmlNameChar) && c != '_' &&
      c != ':' && c != '.' && c != '-') {
    return true;  // letters and digits
  }
  return c == ' ' || c == '\r' || c == '\n' ||
         (c != '\0' && std::strchr("-'()+,./:=?;!*#@$_%", c) != nullptr);
}

bool Tokenizer::quoted(const char*& p, const char* markup, bool pubid) {
  char quote = *p;
  if (quote != '"' && quote != '\'') return fail(p, kXmlBadCharacter);
  ++p;
  if (pubid) {
    while (p < end_ && *p != quote) {
      if (!isPubidChar(*p)) return fail(p, kXmlBadCharacter);
      ++p;
    }
  } else if (!charsUntil(p, quote)) {
    return false;
  }
  if (p == end_) return unclosed(markup);
  ++p;
  return true;
}

// The name of the entity declared by the "<!ENTITY" at p, for the message.
std::string_view entityNameAt(const char* p, const char* end) {
  p += 8;
  while (p < end && xmlByteIs(static_cast<unsigned char>(*p), kXmlSpace)) ++p;
  if (p < end && *p == '%') {
    ++p;
    while (p < end && xmlByteIs(static_cast<unsigned char>(*p), kXmlSpace)) {
      ++p;
    }
  }
  const char* name = p;
  while (p < end && !xmlByteIs(static_cast<unsigned char>(*p), kXmlSpace) &&
         *p != '"' && *p != '\'' && *p != '>') {
    ++p;
  }
  return std::string_view(name, static_cast<size_t>(p - name));
}

bool Tokenizer::internalSubset(const char*& p, const char* doctype) {
  while (true) {
    skipSpace(p);
    if (p == end_) return unclosed(doctype);
    if (*p == ']') return true;
    if (*p == '%') {
      // A parameter-entity reference: never read (nothing external is
      // loaded, and none can be declared).
      ++p;
      if (p == end_) return unclosed(doctype);
      std::string_view entity;
      if (!name(p, entity, doctype)) return false;
      if (p == end_) return unclosed(doctype);
      if (*p != ';') return fail(p, kXmlBadCharacter);
      ++p;
      continue;
    }
    if (*p != '<') return fail(p, kXmlBadCharacter);
    if (startsWith(p, end_, "<!--")) {
      if (!comment(p)) return false;
    } else if (end_ - p >= 2 && p[1] == '?') {
      if (!instruction(p)) return false;
    } else if (startsWith(p, end_, "<!ENTITY")) {
      error_ = entityDeclarationError(doc_, static_cast<size_t>(p - begin_),
                                      entityNameAt(p, end_));
      return false;
    } else if (startsWith(p, end_, "<!ELEMENT") ||
               startsWith(p, end_, "<!ATTLIST") ||
               startsWith(p, end_, "<!NOTATION")) {
      if (!markupDeclaration(p, doctype)) return false;
    } else {
      return fail(p, kXmlBadCharacter);
    }
  }
}

// An element, attribute-list or notation declaration: skipped up to its '>',
// quoted literals (which may hold '>') included. Their grammar matters only to
// a validating parser; property lists have none of them.
bool Tokenizer::markupDeclaration(const char*& p, const char* doctype) {
  p += p[2] == 'N' ? 10 : 9;
  if (p == end_) return unclosed(doctype);
  if (!xmlByteIs(static_cast<unsigned char>(*p), kXmlSpace)) {
    return fail(p, kXmlBadCharacter);
  }
  while (true) {
    if (p == end_) return unclosed(doctype);
    auto c = static_cast<unsigned char>(*p);
    if (c == '>') {
      ++p;
      return true;
    }
    if (c == '"' || c == '\'') {
      ++p;
      if (!charsUntil(p, static_cast<char>(c))) return false;
      if (p == end_) return unclosed(doctype);
      ++p;
    } else if (c >= 0x80) {
      if (!multiByte(p)) return false;
    } else if (xmlByteIs(c, kXmlChar)) {
      ++p;
    } else {
      return fail(p, kXmlBadCharacter);
    }
  }
}

bool Tokenizer::epilog(const char*& p) {
  while (true) {
    skipSpace(p);
    if (p == end_) return true;
    if (startsWith(p, end_, "<!--")) {
      if (!comment(p)) return false;
    } else if (end_ - p >= 2 && *p == '<' && p[1] == '?') {
      if (!instruction(p)) return false;
    } else if (*p == '<' && (end_ - p < 2 || cutShort(p, end_, "<!--"))) {
      return unclosed(p);
    } else {
      return fail(p, kXmlAfterRoot);
    }
  }
}

// ---------------------------------------------------------------------------
// Names and characters

bool Tokenizer::name(const char*& p, std::string_view& out, const char* markup,
                     std::string_view* local) {
  if (p == end_) return unclosed(markup);
  const char* start = p;
  const char* colon = nullptr;
  auto c = static_cast<unsigned char>(*p);
  if (!xmlByteIs(c, kXmlNameStart)) {
    if (c < 0x80) return fail(p, kXmlBadCharacter);
    char32_t cp = 0;
    size_t n = decodeXmlMultiByte(p, end_, cp);
    if (n == 0 || !isNameStartCodePoint(cp)) return fail(p, kXmlBadCharacter);
    p += n;
  } else {
    if (c == ':') colon = p;
    ++p;
  }
  while (true) {
    while (p < end_ &&
           xmlByteIs(static_cast<unsigned char>(*p), kXmlNameCharNoColon)) {
      ++p;
    }
    if (p == end_) break;
    c = static_cast<unsigned char>(*p);
    if (c == ':') {
      if (colon == nullptr) colon = p;
      ++p;
      continue;
    }
    if (c < 0x80) break;
    char32_t cp = 0;
    size_t n = decodeXmlMultiByte(p, end_, cp);
    if (n == 0) return fail(p, kXmlBadCharacter);
    if (!isNameCodePoint(cp)) break;
    p += n;
  }
  out = std::string_view(start, static_cast<size_t>(p - start));
  if (local != nullptr) {
    // A prefix ends at the first colon when there is something on both sides.
    *local =
        colon == nullptr || colon == start || colon + 1 == p
            ? out
            : std::string_view(colon + 1, static_cast<size_t>(p - colon - 1));
  }
  return true;
}

bool Tokenizer::charsUntil(const char*& p, char stop) {
  while (p < end_) {
    auto c = static_cast<unsigned char>(*p);
    if (c == static_cast<unsigned char>(stop)) return true;
    if (c >= 0x80) {
      if (!multiByte(p)) return false;
    } else if (xmlByteIs(c, kXmlChar)) {
      ++p;
    } else {
      return fail(p, kXmlBadCharacter);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Content

bool Tokenizer::content(const char*& p) {
  // The root: a start tag, whatever the prolog stopped at.
  if (end_ - p < 2) return unclosed(p);
  if (p[1] == '/' || p[1] == '!') return fail(p + 1, kXmlBadCharacter);
  if (!startTag(p)) return false;
  while (open_.size() > 0) {
    if (p == end_) return unclosed(end_);
    if (*p != '<') {
      if (!text(p)) return false;
      continue;
    }
    if (end_ - p < 2) return unclosed(p);
    switch (p[1]) {
      case '/':
        if (!endTag(p)) return false;
        break;
      case '?':
        if (!instruction(p)) return false;
        break;
      case '!':
        if (startsWith(p, end_, "<!--")) {
          if (!comment(p)) return false;
        } else if (startsWith(p, end_, "<![CDATA[")) {
          if (!cdata(p)) return false;
        } else if (cutShort(p, end_, "<![CDATA[") ||
                   cutShort(p, end_, "<!--")) {
          return unclosed(p);
        } else {
          return fail(p + 1, kXmlBadCharacter);
        }
        break;
      default:
        if (!startTag(p)) return false;
    }
  }
  return true;
}

bool Tokenizer::startTag(const char*& p) {
  const char* tag = p;
  ++p;
  std::string_view qname;
  std::string_view local;
  bool empty = false;
  if (!name(p, qname, tag, &local) || !attributes(p, tag, empty)) return false;
  if (!handler_.StartElement(local)) return false;
  if (attributes_wanted_) {
    size_t from = 0;
    for (const auto& [attribute, to] : attributes_) {
      std::string_view value(attribute_values_.data() + from, to - from);
      if (!handler_.Attribute(attribute, value)) return false;
      from = to;
    }
  }
  if (empty) {
    if (!handler_.EndElement(local)) return false;
  } else {
    open_.push({qname, local});
  }
  text_wanted_ = handler_.text_wanted();
  return true;
}

bool Tokenizer::attributes(const char*& p, const char* tag, bool& empty) {
  attribute_count_ = 0;
  if (attributes_wanted_) {
    attribute_values_.clear();
    attributes_.clear();
  }
  while (true) {
    const char* before = p;
    skipSpace(p);
    if (p == end_) return unclosed(tag);
    if (*p == '>') {
      ++p;
      break;
    }
    if (*p == '/') {
      if (p + 1 == end_) return unclosed(tag);
      if (p[1] != '>') return fail(p + 1, kXmlBadCharacter);
      p += 2;
      empty = true;
      break;
    }
    // Attributes are separated from the name and from each other by space.
    if (p == before) return fail(p, kXmlBadCharacter);
    std::string_view attribute;
    if (!name(p, attribute, tag)) return false;
    skipSpace(p);
    if (p == end_) return unclosed(tag);
    if (*p != '=') return fail(p, kXmlBadCharacter);
    ++p;
    skipSpace(p);
    if (p == end_) return unclosed(tag);
    if (!checkRepeated(attribute) || !attributeValue(p, tag, attribute)) {
      return false;
    }
  }
  return attribute_count_ <= kInlineAttributes || checkRepeatedSorted();
}

// Start tags hold few attributes, compared one by one as they come; the
// inline ones are compared so, the rest after the tag, sorted.
bool Tokenizer::checkRepeated(std::string_view name) {
  size_t n = attribute_count_++;
  if (n < kInlineAttributes) {
    for (size_t i = 0; i < n; ++i) {
      if (attribute_names_[i] == name) {
        return fail(name.data(), kXmlRepeatedAttribute);
      }
    }
    attribute_names_[n] = name;
    return true;
  }
  if (n == kInlineAttributes) {
    more_attribute_names_.assign(attribute_names_,
                                 attribute_names_ + kInlineAttributes);
  }
  more_attribute_names_.push_back(name);
  return true;
}

bool Tokenizer::checkRepeatedSorted() {
  std::vector<std::string_view>& names = more_attribute_names_;
  std::sort(names.begin(), names.end(),
            [](std::string_view a, std::string_view b) {
              return a < b || (a == b && a.data() < b.data());
            });
  const char* first_repeat = nullptr;
  for (size_t i = 1; i < names.size(); ++i) {
    if (names[i] == names[i - 1] &&
        (first_repeat == nullptr || names[i].data() < first_repeat)) {
      first_repeat = names[i].data();
    }
  }
  if (first_repeat != nullptr) return fail(first_repeat, kXmlRepeatedAttribute);
  return true;
}

bool Tokenizer::attributeValue(const char*& p, const char* tag,
                               std::string_view name) {
  char quote = *p;
  if (quote != '"' && quote != '\'') return fail(p, kXmlBadCharacter);
  ++p;
  const char* run = p;
  // With attributes_wanted_: the literal run up to `to`, then `piece`.
  auto keep = [&](const char* to, std::string_view piece) {
    if (attributes_wanted_) {
      attribute_values_.append(run, static_cast<size_t>(to - run));
      attribute_values_.append(piece);
    }
  };
  while (true) {
    while (p < end_ &&
           xmlByteIs(static_cast<unsigned char>(*p), kXmlPlainAttr)) {
      ++p;
    }
    if (p == end_) return unclosed(tag);
    auto c = static_cast<unsigned char>(*p);
    if (c == static_cast<unsigned char>(quote)) break;
    switch (c) {
      case '"':
      case '\'':
        ++p;
        break;
      case '<':
        return fail(p, kXmlBadCharacter);
      case '&': {
        const char* amp = p;
        std::string_view value;
        // An undefined entity here is reported at the start of the tag.
        if (!reference(p, tag, value)) return false;
        keep(amp, value);
        run = p;
        break;
      }
      case '\t':
      case '\n':
        keep(p, " ");
        ++p;
        run = p;
        break;
      case '\r':
        keep(p, " ");
        ++p;
        if (p < end_ && *p == '\n') ++p;
        run = p;
        break;
      default:
        if (c < 0x80) return fail(p, kXmlBadCharacter);
        if (!multiByte(p)) return false;
    }
  }
  keep(p, {});
  if (attributes_wanted_)
    attributes_.emplace_back(name, attribute_values_.size());
  ++p;
  return true;
}

bool Tokenizer::endTag(const char*& p) {
  const char* tag = p;
  p += 2;
  const OpenElement& open = open_.top();
  size_t n = open.name.size();
  // The end tag almost always matches: compare it with the open element's
  // name directly instead of reading it as a name first. It matches when the
  // bytes agree and no name character follows.
  if (static_cast<size_t>(end_ - p) > n &&
      std::memcmp(p, open.name.data(), n) == 0 &&
      !xmlByteIs(static_cast<unsigned char>(p[n]), kXmlNameChar) &&
      static_cast<unsigned char>(p[n]) < 0x80) {
    p += n;
  } else {
    const char* name_at = p;
    std::string_view closed;
    if (!name(p, closed, tag)) return false;
    skipSpace(p);
    if (p == end_) return unclosed(tag);
    if (*p != '>') return fail(p, kXmlBadCharacter);
    return fail(name_at, kXmlTagMismatch);
  }
  if (*p != '>') {
    skipSpace(p);
    if (p == end_) return unclosed(tag);
    if (*p != '>') return fail(p, kXmlBadCharacter);
  }
  ++p;
  std::string_view local = open.local;
  open_.pop();
  if (!handler_.EndElement(local)) return false;
  text_wanted_ = handler_.text_wanted();
  return true;
}

bool Tokenizer::text(const char*& p) {
  const char* run = p;
  while (true) {
    p = skipPlainText(p, end_);
    if (p == end_) return deliverText(run, p);
    auto c = static_cast<unsigned char>(*p);
    switch (c) {
      case '<':
        return deliverText(run, p);
      case '&': {
        if (!deliverText(run, p)) return false;
        const char* amp = p;
        std::string_view value;
        if (!reference(p, amp, value) || !deliverText(value)) return false;
        run = p;
        break;
      }
      case '\r':
        if (!lineEnd(run, p)) return false;
        break;
      case ']':
        if (end_ - p >= 3 && p[1] == ']' && p[2] == '>') {
          return fail(p, kXmlBadCharacter);
        }
        ++p;
        break;
      default:
        if (c < 0x80) return fail(p, kXmlBadCharacter);
        if (!multiByte(p)) return false;
    }
  }
}

bool Tokenizer::cdata(const char*& p) {
  const char* start = p;
  p += 9;  // "<![CDATA["
  const char* run = p;
  while (true) {
    while (p < end_ &&
           xmlByteIs(static_cast<unsigned char>(*p), kXmlPlainCdata)) {
      ++p;
    }
    if (p == end_) return unclosed(start);
    auto c = static_cast<unsigned char>(*p);
    if (c == ']') {
      if (end_ - p >= 3 && p[1] == ']' && p[2] == '>') {
        if (!deliverText(run, p)) return false;
        p += 3;
        return true;
      }
      ++p;
    } else if (c == '\r') {
      if (!lineEnd(run, p)) return false;
    } else if (c >= 0x80) {
      if (!multiByte(p)) return false;
    } else {
      return fail(p, kXmlBadCharacter);
    }
  }
}

bool Tokenizer::reference(const char*& p, const char* undefined_at,
                          std::string_view& value) {
  const char* amp = p;
  ++p;
  if (p == end_) return unclosed(amp);
  if (*p == '#') {
    ++p;
    bool hex = p < end_ && *p == 'x';
    if (hex) ++p;
    const char* digits = p;
    uint32_t code = 0;
    for (; p < end_; ++p) {
      char d = *p;
      uint32_t v;
      if (d >= '0' && d <= '9') {
        v = static_cast<uint32_t>(d - '0');
      } else if (hex && ((d | 0x20) >= 'a' && (d | 0x20) <= 'f')) {
        v = static_cast<uint32_t>((d | 0x20) - 'a' + 10);
      } else {
        break;
      }
      // Beyond the last code point the value only has to stay too large.
      if (code <= 0x10FFFF) code = code * (hex ? 16 : 10) + v;
    }
    if (p == end_) return unclosed(amp);
    if (p == digits || *p != ';') return fail(amp, kXmlBadCharReference);
    ++p;
    if (!isXmlCodePoint(code)) return fail(amp, kXmlBadCharReference);
    value = std::string_view(ref_buffer_, encodeUtf8(code, ref_buffer_));
    return true;
  }
  std::string_view entity;
  if (!name(p, entity, amp)) return false;
  if (p == end_) return unclosed(amp);
  if (*p != ';') return fail(p, kXmlBadCharacter);
  ++p;
  value = predefinedEntity(entity);
  if (value.empty()) return fail(undefined_at, kXmlUndefinedEntity);
  return true;
}

}  // namespace

Status TokenizeXml(std::string_view bytes, XmlHandler& handler) {
  // An empty view may have no data pointer at all, which memchr must not see.
  if (bytes.empty()) return Status::Ok();
  Tokenizer tokenizer(bytes, handler, handler.attributes_wanted());
  return tokenizer.Run();
}

}  // namespace velmora
