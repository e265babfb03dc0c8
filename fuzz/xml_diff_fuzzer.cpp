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
//     expat refuses inside its DOCTYPE, that holds one of them, and that the
//     tokenizer accepts, passes. Attribute-list declarations also give expat
//     defaulted attributes (the oracle takes only the specified ones) and
//     normalise declared non-CDATA values (attribute values are not compared
//     when the document declares an attribute list).
//  6. Non-ASCII name characters: the tokenizer follows XML 1.0's fifth
//     edition, expat the older, narrower tables of its first editions (no
//     characters above U+FFFF, no recently assigned letters). A document that
//     the tokenizer accepts and expat refuses as an invalid token at a
//     character that only the fifth edition lets into names passes.
//
// Depth is not a difference: neither bounds it (the plist reader does).

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "xml/xml_chars.h"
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

class Recorder final : public velmora::XmlHandler {
 public:
  Recorder() { attributes_wanted_ = true; }
  bool StartElement(std::string_view name) override {
    in_text_ = false;
    events.push_back("<" + std::string(name));
    return true;
  }
  bool Attribute(std::string_view name, std::string_view value) override {
    events.push_back("@" + std::string(name) + "=" + std::string(value));
    return true;
  }
  bool EndElement(std::string_view name) override {
    in_text_ = false;
    events.push_back(">" + std::string(name));
    return true;
  }
  bool Text(std::string_view text) override {
    if (text.empty()) std::abort();  // pieces are never empty
    appendText(events, in_text_, text);
    return true;
  }
  Events events;

 private:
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

// One past the DOCTYPE declaration at doc[start] (quoted literals, and the
// comments and processing instructions of its internal subset, may hold '>'
// and ']'), or npos.
size_t doctypeEnd(std::string_view doc, size_t start, bool& has_declarations) {
  bool in_subset = false;
  size_t i = start + 9;
  while (i < doc.size()) {
    char c = doc[i];
    size_t skip_to = 0;
    if (c == '"' || c == '\'') {
      skip_to = doc.find(c, i + 1);
      if (skip_to != std::string_view::npos) ++skip_to;
    } else if (in_subset && doc.compare(i, 4, "<!--") == 0) {
      skip_to = endOf(doc, i + 4, "-->");
    } else if (in_subset && doc.compare(i, 2, "<?") == 0) {
      skip_to = endOf(doc, i + 2, "?>");
    }
    if (skip_to == std::string_view::npos) return skip_to;
    if (skip_to != 0) {
      i = skip_to;
      continue;
    }
    if (in_subset) {
      if (doc.compare(i, 9, "<!ELEMENT") == 0 ||
          doc.compare(i, 9, "<!ATTLIST") == 0 ||
          doc.compare(i, 10, "<!NOTATION") == 0) {
        has_declarations = true;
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
  // Expat refused inside the DOCTYPE of a document whose internal subset
  // holds element, attribute-list or notation declarations (difference 5).
  bool refused_in_declarations = false;
  bool declares_attributes = false;
  // Expat refused with an invalid token at this offset (npos otherwise).
  size_t invalid_token_at = std::string_view::npos;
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
  static void XMLCALL onAttlist(void* self, const XML_Char*, const XML_Char*,
                                const XML_Char*, const XML_Char*, int) {
    static_cast<ExpatRun*>(self)->out_.declares_attributes = true;
  }
  static void XMLCALL onDoctypeStart(void* self, const XML_Char*,
                                     const XML_Char*, const XML_Char*, int) {
    static_cast<ExpatRun*>(self)->in_doctype_ = true;
  }
  static void XMLCALL onDoctypeEnd(void* self) {
    static_cast<ExpatRun*>(self)->in_doctype_ = false;
  }

  std::string_view doc_;
  XML_Parser parser_ = nullptr;
  Oracle out_;
  bool in_text_ = false;
  bool refused_ = false;
  bool in_doctype_ = false;
  bool subset_declarations_ = false;
  size_t fed_doc_start_ = 0;  // where the piece being fed starts in doc_
  size_t fed_ = 0;            // bytes expat has been given
};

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
  size_t fed_before = fed_;
  fed_ += piece.size();
  if (XML_Parse(parser_, piece.data(), static_cast<int>(piece.size()),
                is_final) == XML_STATUS_OK) {
    return !refused_;
  }
  if (refused_) return false;
  XML_Error code = XML_GetErrorCode(parser_);
  if (in_doctype_ && subset_declarations_) out_.refused_in_declarations = true;
  if (code == XML_ERROR_INVALID_TOKEN) {
    XML_Index at = XML_GetCurrentByteIndex(parser_);
    if (at >= 0 && static_cast<size_t>(at) >= fed_before) {
      out_.invalid_token_at =
          fed_doc_start_ + (static_cast<size_t>(at) - fed_before);
    }
  }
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
  XML_SetDoctypeDeclHandler(parser_, onDoctypeStart, onDoctypeEnd);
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
      end = doctypeEnd(doc_, pos, subset_declarations_);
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

// Difference 6: the character at doc[at] may stand in a name by the fifth
// edition and is not ASCII.
bool fifthEditionNameCharAt(std::string_view doc, size_t at) {
  if (at >= doc.size() || static_cast<unsigned char>(doc[at]) < 0x80) {
    return false;
  }
  char32_t cp = 0;
  size_t n =
      velmora::decodeXmlMultiByte(doc.data() + at, doc.data() + doc.size(), cp);
  return n != 0 && velmora::isNameCodePoint(cp);
}

[[noreturn]] void mismatch(const char* what, const Status& ours,
                           const Oracle& expat) {
  std::fprintf(stderr, "xml_diff: %s\n  tokenizer: %s\n  expat: %s\n", what,
               ours.ok() ? "accepted" : ours.error().message().c_str(),
               expat.ok ? "accepted" : "refused");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  if (size > (1u << 20)) return 0;
  Recorder ours;
  Status status = velmora::TokenizeXml(doc, ours);
  Oracle expat = ExpatRun(doc).Run();

  if (status.ok() && !expat.ok) {
    if (expat.refused_in_declarations) return 0;  // difference 5
    if (fifthEditionNameCharAt(doc, expat.invalid_token_at)) {
      return 0;  // difference 6
    }
    mismatch("the tokenizer accepts what expat refuses", status, expat);
  }
  if (!status.ok() && expat.ok) {
    mismatch("the tokenizer refuses what expat accepts", status, expat);
  }
  if (!status.ok()) return 0;

  if (expat.declares_attributes) {
    auto drop = [](Events& e) {
      std::erase_if(e, [](const std::string& s) { return s[0] == '@'; });
    };
    drop(ours.events);
    drop(expat.events);
  }
  if (ours.events != expat.events) {
    size_t i = 0;
    while (i < ours.events.size() && i < expat.events.size() &&
           ours.events[i] == expat.events[i]) {
      ++i;
    }
    std::fprintf(stderr,
                 "xml_diff: events differ at %zu\n  tokenizer: %s\n"
                 "  expat: %s\n",
                 i, i < ours.events.size() ? ours.events[i].c_str() : "(end)",
                 i < expat.events.size() ? expat.events[i].c_str() : "(end)");
    std::abort();
  }
  return 0;
}
