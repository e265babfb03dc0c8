// Runs the project's XML tokenizer beside expat on the same bytes. Both must
// accept or both refuse, and on an accepted document both must give the same
// events: element local names, attribute names and values, and the text after
// references and line-end normalisation, consecutive pieces joined.
//
// Where the two differ on purpose, expat is brought to the tokenizer's rules
// around it (the oracle), or the difference is recognised and let pass:
//
//  1. Text before the root element, also before the XML declaration and
//     between the parts of the prolog: the tokenizer skips it (a tool may print
//     a line ahead of its XML); expat refuses it. The oracle walks the prolog
//     itself and hands expat only its markup.
//  2. The XML declaration: the tokenizer refuses versions other than 1.0 and
//     encodings other than UTF-8 (it converts nothing); expat reads other
//     versions and converts other encodings. The oracle lets expat check the
//     declaration's syntax, then applies these two rules to the values expat
//     reports, and hands expat a fixed declaration in its place (3).
//  3. Undefined entities in a document that names an external DTD or holds a
//     parameter-entity reference: expat skips them (the DTD might declare
//     them); the tokenizer never reads a DTD and refuses them. The fixed
//     declaration says standalone="yes", under which expat refuses them too.
//  4. Entity declarations: the tokenizer refuses every one, so that nothing
//     but the five predefined entities and character references ever expands;
//     expat expands internal ones. The oracle refuses at expat's first entity
//     declaration.
//  5. Element, attribute-list and notation declarations in the internal
//     subset: the tokenizer skips each up to its '>' without checking its
//     grammar (no property list has one); expat checks it. A document that
//     the tokenizer accepts passes when expat refuses it at a byte inside one
//     of these declarations (the oracle records where each starts and ends).
//     Attribute-list declarations also give expat defaulted attributes (the
//     oracle takes only the specified ones) and normalise declared non-CDATA
//     values: an attribute that a declaration gives a type other than CDATA
//     or a default value is not compared, on the element it names.
//  6. Non-ASCII name characters: the tokenizer follows XML 1.0's fifth
//     edition, expat the older, narrower tables of its first editions (no
//     characters above U+FFFF, no recently assigned letters). A document that
//     the tokenizer accepts passes when expat refuses it as an invalid token at
//     a character that the fifth edition lets into names (by this target's
//     own table of its ranges) and expat does not (expat refuses a name made
//     of it).
//
// The first input byte also chooses how the handler behaves (it stays part of
// the document, where it is text before the root, skipped): after how many
// events it stops, and after which start and end tags it turns text off. A
// handler that stops must have seen exactly the start of expat's events, and
// text is compared only where it was wanted.
//
// Depth is not a difference: neither bounds it (the plist reader does).

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xml/xml_tokenizer.h"

namespace {

using velmora::Status;

// One event as a line: "<name", "@name=value", ">name", "\"text".
using Events = std::vector<std::string>;

void appendText(Events& events, bool& in_text, std::string_view text) {
  if (!in_text) events.emplace_back("\"");
  in_text = true;
  events.back().append(text);
}

// How the handler behaves, from the first input byte. Inputs that start like
// a document ('<', white space, a byte order mark or other non-ASCII byte)
// get the full comparison: no stop, text always wanted.
struct Mode {
  size_t stop_after = 0;      // handler calls before it says stop; 0: never
  unsigned text_pattern = 7;  // bit k % 3: text wanted after the k-th tag

  // Whether text is wanted after `tags` start and end tags (0: before any).
  bool textWantedAfter(size_t tags) const {
    return tags == 0 || ((text_pattern >> ((tags - 1) % 3)) & 1) != 0;
  }
};

Mode modeOf(std::string_view doc) {
  Mode mode;
  if (doc.empty()) return mode;
  auto c = static_cast<unsigned char>(doc[0]);
  if (c == '<' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
      c >= 0x80) {
    return mode;
  }
  mode.stop_after = c & 0x0F;
  mode.text_pattern = (c >> 4) & 7;
  return mode;
}

class Recorder final : public velmora::XmlHandler {
 public:
  explicit Recorder(Mode mode) : mode_(mode) { attributes_wanted_ = true; }
  bool StartElement(std::string_view name) override {
    in_text_ = false;
    events.push_back("<" + std::string(name));
    return tag();
  }
  bool Attribute(std::string_view name, std::string_view value) override {
    events.push_back("@" + std::string(name) + "=" + std::string(value));
    return go();
  }
  bool EndElement(std::string_view name) override {
    in_text_ = false;
    events.push_back(">" + std::string(name));
    return tag();
  }
  bool Text(std::string_view text) override {
    if (text.empty()) std::abort();   // pieces are never empty
    if (!text_wanted_) std::abort();  // no text while it is turned off
    appendText(events, in_text_, text);
    return go();
  }
  Events events;
  bool stopped = false;

 private:
  bool tag() {
    text_wanted_ = mode_.textWantedAfter(++tags_);
    return go();
  }
  bool go() {
    if (stopped) std::abort();  // nothing after a stop
    if (mode_.stop_after != 0 && ++calls_ == mode_.stop_after) stopped = true;
    return !stopped;
  }
  Mode mode_;
  size_t tags_ = 0;
  size_t calls_ = 0;
  bool in_text_ = false;
};

// ---------------------------------------------------------------------------
// The oracle: expat behind the prolog rules of differences 1 to 4.

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isDeclarationAt(std::string_view doc, size_t pos) {
  return doc.compare(pos, 5, "<?xml") == 0 && pos + 5 < doc.size() &&
         (isSpace(doc[pos + 5]) || doc[pos + 5] == '?');
}

// One past the `close` after doc[from], or npos.
size_t endOf(std::string_view doc, size_t from, std::string_view close) {
  size_t at = doc.find(close, from);
  return at == std::string_view::npos ? at : at + close.size();
}

// Where one element, attribute-list or notation declaration of the internal
// subset stands in the document: [start, end), end one past its '>'.
using Range = std::pair<size_t, size_t>;

// One past the DOCTYPE declaration at doc[start] (quoted literals, and the
// comments and processing instructions of its internal subset, may hold '>'
// and ']'), or npos. The skipped declarations of difference 5 go to
// `declarations`.
size_t doctypeEnd(std::string_view doc, size_t start,
                  std::vector<Range>& declarations) {
  bool in_subset = false;
  size_t declaration_start = std::string_view::npos;
  size_t i = start + 9;
  while (i < doc.size()) {
    char c = doc[i];
    size_t skip_to = 0;
    if (c == '"' || c == '\'') {
      skip_to = doc.find(c, i + 1);
      if (skip_to != std::string_view::npos) ++skip_to;
    } else if (in_subset && declaration_start == std::string_view::npos &&
               doc.compare(i, 4, "<!--") == 0) {
      skip_to = endOf(doc, i + 4, "-->");
    } else if (in_subset && declaration_start == std::string_view::npos &&
               doc.compare(i, 2, "<?") == 0) {
      skip_to = endOf(doc, i + 2, "?>");
    }
    if (skip_to == std::string_view::npos) return skip_to;
    if (skip_to != 0) {
      i = skip_to;
      continue;
    }
    if (declaration_start != std::string_view::npos) {
      if (c == '>') {
        declarations.emplace_back(declaration_start, i + 1);
        declaration_start = std::string_view::npos;
      }
    } else if (in_subset) {
      if (doc.compare(i, 9, "<!ELEMENT") == 0 ||
          doc.compare(i, 9, "<!ATTLIST") == 0 ||
          doc.compare(i, 10, "<!NOTATION") == 0) {
        declaration_start = i;
      }
      if (c == ']') in_subset = false;
    } else if (c == '[') {
      in_subset = true;
    } else if (c == '>') {
      return i + 1;
    }
    ++i;
  }
  return std::string_view::npos;
}

std::string_view localName(std::string_view name) {
  size_t colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      colon + 1 == name.size()) {
    return name;
  }
  return name.substr(colon + 1);
}

struct Oracle {
  bool ok = false;
  Events events;
  // The skipped declarations of difference 5.
  std::vector<Range> declarations;
  // (local element name, attribute name) of the attributes that an
  // attribute-list declaration gives a type other than CDATA or a default.
  std::set<std::pair<std::string, std::string>> declared_attributes;
  // Where in the document expat refused (npos when not known or not in it),
  // and why.
  size_t error_at = std::string_view::npos;
  XML_Error error = XML_ERROR_NONE;

  bool refusedInDeclaration() const {
    for (const Range& r : declarations) {
      if (error_at >= r.first && error_at < r.second) return true;
    }
    return false;
  }
};

class ExpatRun {
 public:
  explicit ExpatRun(std::string_view doc) : doc_(doc) {}
  Oracle Run();

 private:
  // Hands doc_ to expat the way difference 1 needs; true when it accepts.
  bool walk();
  bool feed(std::string_view piece, bool is_final);
  bool declarationAllowed(std::string_view declaration);

  static void XMLCALL onStart(void* self, const XML_Char* name,
                              const XML_Char** attributes) {
    auto* run = static_cast<ExpatRun*>(self);
    run->in_text_ = false;
    run->out_.events.push_back("<" + std::string(localName(name)));
    int specified = XML_GetSpecifiedAttributeCount(run->parser_);
    for (int i = 0; i < specified; i += 2) {
      run->out_.events.push_back("@" + std::string(attributes[i]) + "=" +
                                 attributes[i + 1]);
    }
  }
  static void XMLCALL onEnd(void* self, const XML_Char* name) {
    auto* run = static_cast<ExpatRun*>(self);
    run->in_text_ = false;
    run->out_.events.push_back(">" + std::string(localName(name)));
  }
  static void XMLCALL onText(void* self, const XML_Char* text, int length) {
    auto* run = static_cast<ExpatRun*>(self);
    appendText(run->out_.events, run->in_text_,
               std::string_view(text, static_cast<size_t>(length)));
  }
  static void XMLCALL onEntityDecl(void* self, const XML_Char*, int,
                                   const XML_Char*, int, const XML_Char*,
                                   const XML_Char*, const XML_Char*,
                                   const XML_Char*) {
    auto* run = static_cast<ExpatRun*>(self);
    run->refused_ = true;
    XML_StopParser(run->parser_, XML_FALSE);
  }
  static void XMLCALL onAttlist(void* self, const XML_Char* element,
                                const XML_Char* name, const XML_Char* type,
                                const XML_Char* default_value, int) {
    if (default_value != nullptr || std::string_view(type) != "CDATA") {
      static_cast<ExpatRun*>(self)->out_.declared_attributes.emplace(
          std::string(localName(element)), std::string(name));
    }
  }

  // Where in doc_ expat's byte `at` of its input came from, or npos.
  size_t docOffset(size_t at) const;

  struct Piece {
    size_t fed_at;     // where it starts in expat's input
    size_t doc_start;  // and in doc_ (npos: not from doc_)
    size_t size;
  };

  std::string_view doc_;
  XML_Parser parser_ = nullptr;
  Oracle out_;
  bool in_text_ = false;
  bool refused_ = false;
  size_t fed_doc_start_ = 0;  // where the piece being fed starts in doc_
  size_t fed_ = 0;            // bytes expat has been given
  std::vector<Piece> pieces_;
};

size_t ExpatRun::docOffset(size_t at) const {
  for (const Piece& piece : pieces_) {
    if (at >= piece.fed_at && at < piece.fed_at + piece.size &&
        piece.doc_start != std::string_view::npos) {
      return piece.doc_start + (at - piece.fed_at);
    }
  }
  return std::string_view::npos;
}

bool ExpatRun::declarationAllowed(std::string_view declaration) {
  struct Seen {
    bool syntax_ok = false;
    bool values_ok = false;
  } seen;
  XML_Parser p = XML_ParserCreate("UTF-8");
  XML_SetUserData(p, &seen);
  XML_SetXmlDeclHandler(p, [](void* user, const XML_Char* version,
                              const XML_Char* encoding, int) {
    auto* s = static_cast<Seen*>(user);
    s->syntax_ok = true;
    std::string enc = encoding ? encoding : "UTF-8";
    for (char& c : enc) c = static_cast<char>(std::tolower(c));
    s->values_ok = version != nullptr && std::string_view(version) == "1.0" &&
                   enc == "utf-8";
  });
  std::string doc(declaration);
  doc += "<a/>";
  bool parsed = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) ==
                XML_STATUS_OK;
  XML_ParserFree(p);
  return parsed && seen.syntax_ok && seen.values_ok;
}

bool ExpatRun::feed(std::string_view piece, bool is_final) {
  pieces_.push_back({fed_, fed_doc_start_, piece.size()});
  fed_ += piece.size();
  if (XML_Parse(parser_, piece.data(), static_cast<int>(piece.size()),
                is_final) == XML_STATUS_OK) {
    return !refused_;
  }
  if (refused_) return false;
  out_.error = XML_GetErrorCode(parser_);
  XML_Index at = XML_GetCurrentByteIndex(parser_);
  if (at >= 0) out_.error_at = docOffset(static_cast<size_t>(at));
  refused_ = true;
  return false;
}

Oracle ExpatRun::Run() {
  parser_ = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, onStart, onEnd);
  XML_SetCharacterDataHandler(parser_, onText);
  XML_SetEntityDeclHandler(parser_, onEntityDecl);
  XML_SetAttlistDeclHandler(parser_, onAttlist);
  XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
  out_.ok = walk();
  XML_ParserFree(parser_);
  return out_;
}

bool ExpatRun::walk() {
  size_t pos = doc_.find('<');
  if (pos != std::string_view::npos && isDeclarationAt(doc_, pos)) {
    size_t close = doc_.find("?>", pos + 5);
    if (close == std::string_view::npos ||
        !declarationAllowed(doc_.substr(pos, close + 2 - pos))) {
      return false;
    }
    pos = close + 2;
  }
  fed_doc_start_ = std::string_view::npos;
  if (!feed("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>",
            false)) {
    return false;
  }
  while (true) {
    pos = doc_.find('<', pos);
    if (pos == std::string_view::npos) {
      // No element: not an error of the tokenizer, unlike expat's. Markup
      // left unfinished still is.
      return XML_Parse(parser_, "", 0, XML_TRUE) == XML_STATUS_OK ||
             XML_GetErrorCode(parser_) == XML_ERROR_NO_ELEMENTS;
    }
    size_t end = std::string_view::npos;
    if (doc_.compare(pos, 4, "<!--") == 0) {
      end = endOf(doc_, pos + 4, "-->");
    } else if (doc_.compare(pos, 2, "<?") == 0) {
      end = endOf(doc_, pos + 2, "?>");
    } else if (doc_.compare(pos, 9, "<!DOCTYPE") == 0) {
      end = doctypeEnd(doc_, pos, out_.declarations);
    } else {
      break;  // the root
    }
    // Input cut short inside the prolog goes as it is; expat says whether
    // that is complete.
    fed_doc_start_ = pos;
    if (end == std::string_view::npos) return feed(doc_.substr(pos), true);
    if (!feed(doc_.substr(pos, end - pos), false)) return false;
    pos = end;
  }
  fed_doc_start_ = pos;
  return feed(doc_.substr(pos), true);
}

// ---------------------------------------------------------------------------
// Difference 6, judged apart from the tokenizer's own tables and decoder.

// The non-ASCII ranges of NameStartChar in XML 1.0 fifth edition (2.3,
// production [4]), and those that NameChar ([4a]) adds.
constexpr char32_t kNameStartRanges[][2] = {
    {0xC0, 0xD6},     {0xD8, 0xF6},     {0xF8, 0x2FF},    {0x370, 0x37D},
    {0x37F, 0x1FFF},  {0x200C, 0x200D}, {0x2070, 0x218F}, {0x2C00, 0x2FEF},
    {0x3001, 0xD7FF}, {0xF900, 0xFDCF}, {0xFDF0, 0xFFFD}, {0x10000, 0xEFFFF},
};
constexpr char32_t kNameOnlyRanges[][2] = {
    {0xB7, 0xB7},
    {0x300, 0x36F},
    {0x203F, 0x2040},
};

template <size_t N>
bool inRanges(const char32_t (&ranges)[N][2], char32_t cp) {
  for (const auto& r : ranges) {
    if (cp >= r[0] && cp <= r[1]) return true;
  }
  return false;
}

// The UTF-8 sequence at doc[at] (a lead byte from 0xC2 up): its code point
// and length, or length 0 when it is not a well-formed sequence.
size_t decodeUtf8(std::string_view doc, size_t at, char32_t& cp) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(doc[at + i]); };
  unsigned char lead = byte(0);
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || at + length > doc.size()) return 0;
  cp = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return length;
}

// Whether expat takes `name` as the whole name of an element.
bool expatTakesName(const std::string& name) {
  std::string doc = "<" + name + "/>";
  XML_Parser p = XML_ParserCreate("UTF-8");
  bool ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) ==
            XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

bool isAsciiNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '.' || c == '-';
}

// The character at doc[at] is one that the fifth edition lets stand where it
// stands and expat does not: a name character outside expat's name
// characters, or a name start character outside expat's that starts a name
// (what comes before it is no name character).
bool fifthEditionNameCharAt(std::string_view doc, size_t at) {
  if (at >= doc.size()) return false;
  char32_t cp = 0;
  size_t n = decodeUtf8(doc, at, cp);
  if (n == 0) return false;
  std::string ch(doc.substr(at, n));
  bool start = inRanges(kNameStartRanges, cp);
  if ((start || inRanges(kNameOnlyRanges, cp)) && !expatTakesName("a" + ch)) {
    return true;
  }
  bool starts_name = at > 0 && static_cast<unsigned char>(doc[at - 1]) < 0x80 &&
                     !isAsciiNameChar(doc[at - 1]);
  return start && starts_name && !expatTakesName(ch);
}

// Drops from `events` what is not compared: text after tags where the mode
// turns it off (when `text` is set), and the attributes of difference 5.
void dropUncompared(Events& events, const Mode& mode, bool text,
                    const Oracle& expat) {
  size_t tags = 0;
  std::string element;
  Events kept;
  for (std::string& e : events) {
    if (e[0] == '<' || e[0] == '>') {
      ++tags;
      if (e[0] == '<') element = e.substr(1);
    } else if (e[0] == '"') {
      if (text && !mode.textWantedAfter(tags)) continue;
    } else if (e[0] == '@') {
      size_t eq = e.find('=');
      if (expat.declared_attributes.count({element, e.substr(1, eq - 1)})) {
        continue;
      }
    }
    kept.push_back(std::move(e));
  }
  events = std::move(kept);
}

[[noreturn]] void mismatch(const char* what, const Status& ours,
                           const Oracle& expat) {
  std::fprintf(stderr, "xml_diff: %s\n  tokenizer: %s\n  expat: %s\n", what,
               ours.ok() ? "accepted" : ours.error().message().c_str(),
               expat.ok ? "accepted" : "refused");
  std::abort();
}

[[noreturn]] void eventsDiffer(const Events& ours, const Events& expat,
                               size_t i) {
  std::fprintf(stderr,
               "xml_diff: events differ at %zu\n  tokenizer: %s\n"
               "  expat: %s\n",
               i, i < ours.size() ? ours[i].c_str() : "(end)",
               i < expat.size() ? expat[i].c_str() : "(end)");
  std::abort();
}

// A handler that stopped saw the start of expat's events: all of them equal
// but the last, which may be the start of a run of text expat goes on with.
// When expat refused later on, its events end at the refusal, and the last
// run of text of either may be cut short there.
void checkPrefix(const Events& ours, const Events& expat, bool expat_ok) {
  for (size_t i = 0; i < ours.size(); ++i) {
    if (i < expat.size() && ours[i] == expat[i]) continue;
    bool last = i + 1 == ours.size();
    if (last && ours[i][0] == '"') {
      if (i < expat.size() && expat[i].starts_with(ours[i])) return;
      if (!expat_ok && i < expat.size() && ours[i].starts_with(expat[i])) {
        return;
      }
      if (!expat_ok && i == expat.size()) return;
    }
    eventsDiffer(ours, expat, i);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  if (size > (1u << 20)) return 0;
  Mode mode = modeOf(doc);
  Recorder ours(mode);
  Status status = velmora::TokenizeXml(doc, ours);
  Oracle expat = ExpatRun(doc).Run();

  if (status.ok() && !expat.ok) {
    if (expat.refusedInDeclaration()) return 0;  // difference 5
    if (expat.error == XML_ERROR_INVALID_TOKEN &&
        fifthEditionNameCharAt(doc, expat.error_at)) {
      return 0;  // difference 6
    }
    // A handler that stopped may not have reached the fault; its events are
    // compared below.
    if (!ours.stopped) {
      mismatch("the tokenizer accepts what expat refuses", status, expat);
    }
  }
  if (!status.ok() && expat.ok) {
    mismatch("the tokenizer refuses what expat accepts", status, expat);
  }
  if (!status.ok()) return 0;

  dropUncompared(ours.events, mode, false, expat);
  dropUncompared(expat.events, mode, true, expat);
  if (ours.stopped) {
    checkPrefix(ours.events, expat.events, expat.ok);
    return 0;
  }
  if (ours.events != expat.events) {
    size_t i = 0;
    while (i < ours.events.size() && i < expat.events.size() &&
           ours.events[i] == expat.events[i]) {
      ++i;
    }
    eventsDiffer(ours.events, expat.events, i);
  }
  return 0;
}
