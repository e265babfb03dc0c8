#include <windows.h>
// After windows.h; initguid.h makes this file define IID_IXmlReader.
#include <initguid.h>
#include <objidl.h>
#include <shlwapi.h>
#include <xmllite.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/windows_text.h"
#include "xml/xml_declaration.h"
#include "xml/xml_tokenizer.h"

// XmlLite reads the document, with its DTD processing set to "parse" and no
// resolver, so that the DOCTYPE line of every Apple plist is accepted and
// nothing external is ever loaded. What XmlLite does not do the way this
// program needs is done here, before and around it, so that the Windows build
// accepts and refuses the same documents as the others:
//
//   [junk text] [<?xml ...?>] ( [text] <!--...--> | <?pi?> | <!DOCTYPE ...> )*
//   [text] <root ...
//    dropped     checked,      dropped  fed to XmlLite as they are  dropped
//                replaced                (entity declarations refused)
//    fed to the end (cut at the first byte that is not a well-formed XML
//    character, which is then reported if the reader gets that far)
//
// XmlLite (Wine's at least) may take a document cut short inside an element
// as complete, so the open elements are counted here; and the reader is simply
// no longer asked for nodes once the handler has seen enough.

namespace velmora {

namespace {

// XmlLite's failure codes (xmllite.h of the Windows SDK; mingw's lacks them).
constexpr HRESULT kInputEnd = static_cast<HRESULT>(0xC00CEE01);
constexpr HRESULT kEncoding = static_cast<HRESULT>(0xC00CEE02);
constexpr HRESULT kEncodingSwitch = static_cast<HRESULT>(0xC00CEE03);
constexpr HRESULT kHexDigit = static_cast<HRESULT>(0xC00CEE27);
constexpr HRESULT kDigit = static_cast<HRESULT>(0xC00CEE28);
constexpr HRESULT kXmlCharacter = static_cast<HRESULT>(0xC00CEE2B);
constexpr HRESULT kElementMatch = static_cast<HRESULT>(0xC00CEE3B);
constexpr HRESULT kUniqueAttribute = static_cast<HRESULT>(0xC00CEE3C);
constexpr HRESULT kLeadingXml = static_cast<HRESULT>(0xC00CEE3E);
constexpr HRESULT kXmlDecl = static_cast<HRESULT>(0xC00CEE40);
constexpr HRESULT kUndeclaredEntity = static_cast<HRESULT>(0xC00CEE47);
constexpr HRESULT kNoExternalEntityRef = static_cast<HRESULT>(0xC00CEE49);
constexpr HRESULT kMoreData = static_cast<HRESULT>(0xC00CEE4E);
constexpr HRESULT kInvalidDecimal = static_cast<HRESULT>(0xC00CE01D);
constexpr HRESULT kInvalidHexadecimal = static_cast<HRESULT>(0xC00CE01E);
constexpr HRESULT kInvalidUnicode = static_cast<HRESULT>(0xC00CE01F);
constexpr HRESULT kInvalidEncoding = static_cast<HRESULT>(0xC00CE06E);

// True when the UTF-8 sequence at text[pos] is a well-formed XML character;
// advances `pos` past it (by one byte when it is not).
bool takeXmlChar(std::string_view text, size_t& pos) {
  auto c = static_cast<unsigned char>(text[pos]);
  if (c >= 0x20 && c < 0x80) {
    ++pos;
    return true;
  }
  auto cp = DecodeUtf8(text, pos);
  return cp && (*cp == 0x9 || *cp == 0xA || *cp == 0xD ||
                (*cp >= 0x20 && *cp <= 0xD7FF) ||
                (*cp >= 0xE000 && *cp <= 0xFFFD) || *cp >= 0x10000);
}

// The offset of the first byte in `text` that does not start a well-formed
// XML character, or npos.
size_t firstBadCharacter(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    if (!takeXmlChar(text, pos)) return start;
  }
  return std::string_view::npos;
}

// What a colon in a name is fed as (LATIN CAPITAL LETTER A WITH MACRON, a
// name character in every edition of XML).
constexpr char32_t kColonStandIn = 0x100;

bool isNameChar(char c) {
  return isAsciiAlpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

// Checks the reference that starts with '&' at text[i]: one of the five
// predefined entities or a character reference to an XML character. Returns
// the problem, or nullptr; `end` is set past the reference and `value` to the
// character a character reference stands for (0 otherwise).
const char* checkReference(std::string_view text, size_t i, size_t& end,
                           char32_t& value_out) {
  value_out = 0;
  size_t semicolon = text.find(';', i + 1);
  size_t name_end = i + 1;
  while (name_end < text.size() &&
         (isNameChar(text[name_end]) || text[name_end] == '#')) {
    ++name_end;
  }
  end = name_end;
  // A '&' that starts no reference is not XML.
  if (semicolon == std::string_view::npos || semicolon != name_end ||
      name_end == i + 1) {
    return kXmlBadCharacter;
  }
  end = semicolon + 1;
  std::string_view body = text.substr(i + 1, semicolon - i - 1);
  if (!body.empty() && body[0] == '#') {
    bool hex = body.size() > 1 && body[1] == 'x';
    std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) {
      return kXmlBadCharReference;
    }
    uint32_t value = 0;
    for (char d : digits) {
      int v = -1;
      if (d >= '0' && d <= '9') v = d - '0';
      if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
      if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
      if (v < 0) return kXmlBadCharReference;
      value = value * (hex ? 16 : 10) + static_cast<uint32_t>(v);
    }
    bool ok = value == 0x9 || value == 0xA || value == 0xD ||
              (value >= 0x20 && value <= 0xD7FF) ||
              (value >= 0xE000 && value <= 0xFFFD) ||
              (value >= 0x10000 && value <= 0x10FFFF);
    if (!ok) return kXmlBadCharReference;
    value_out = value;
    return nullptr;
  }
  if (body.find('#') != std::string_view::npos) return kXmlBadCharacter;
  if (body == "lt" || body == "gt" || body == "amp" || body == "apos" ||
      body == "quot") {
    return nullptr;
  }
  return kXmlUndefinedEntity;
}

// What a look over the document's body (from its first element on) found.
struct BodyScan {
  size_t fed_end = 0;          // the body is fed up to here (relative offsets)
  std::vector<size_t> markup;  // where each fed piece of markup starts
  // Character references in character data, fed as the characters themselves
  // (but for '<', '&' and '>'): Wine's reader drops those beyond U+FFFF and
  // turns line breaks and tabs into spaces.
  struct Expansion {
    size_t at;   // the '&'
    size_t end;  // past the ';'
    char32_t value;
  };
  std::vector<Expansion> expansions;
  // The first fault that XmlLite may not see, and where it is reported;
  // npos when there is none.
  size_t fault_at = std::string_view::npos;
  const char* fault = nullptr;

  void fail(size_t at, const char* what) {
    fault_at = at;
    fault = what;
  }
};

// Checks the character data body[i, next): XML characters and references;
// character references are noted for expansion.
void scanCharacterData(std::string_view body, size_t i, size_t next,
                       BodyScan& scan) {
  size_t k = i;
  while (k < next && scan.fault == nullptr) {
    if (body[k] == '&') {
      size_t end;
      char32_t value;
      if (const char* what = checkReference(body, k, end, value)) {
        scan.fail(k, what);
      } else if (value != 0 && value != '<' && value != '&' && value != '>') {
        scan.expansions.push_back({k, end, value});
      }
      k = std::max(end, k + 1);
      continue;
    }
    size_t start = k;
    if (!takeXmlChar(body, k)) scan.fail(start, kXmlBadCharacter);
  }
}

// One past the piece of markup at body[i] (a comment, CDATA section,
// processing instruction or tag, which `tag` then says), or npos when the
// body ends inside it.
size_t markupEnd(std::string_view body, size_t i, bool& tag) {
  tag = false;
  for (auto [open, close] :
       {std::pair<std::string_view, std::string_view>{"<!--", "-->"},
        {"<![CDATA[", "]]>"},
        {"<?", "?>"}}) {
    if (body.compare(i, open.size(), open) == 0) {
      size_t end = body.find(close, i + open.size());
      return end == std::string_view::npos ? end : end + close.size();
    }
  }
  tag = true;
  for (size_t k = i + 1; k < body.size(); ++k) {
    char c = body[k];
    if (c == '"' || c == '\'') {
      size_t close = body.find(c, k + 1);
      if (close == std::string_view::npos) break;
      k = close;
    } else if (c == '>') {
      return k + 1;
    }
  }
  return std::string_view::npos;
}

// Checks the characters and references inside the markup body[i, end); a
// reference in a tag (an attribute value) is reported at the tag. Colons in a
// tag's names are fed as another name character: XmlLite insists on declared
// namespace prefixes, where this program takes names as written.
void scanMarkup(std::string_view body, size_t i, size_t end, bool tag,
                BodyScan& scan) {
  char quote = 0;
  for (size_t k = i; k < end && scan.fault == nullptr;) {
    if (tag && quote == 0 && body[k] == ':') {
      scan.expansions.push_back({k, k + 1, kColonStandIn});
      ++k;
      continue;
    }
    if (tag && (body[k] == '"' || body[k] == '\'')) {
      quote = quote == 0 ? body[k] : quote == body[k] ? 0 : quote;
    }
    if (tag && body[k] == '&') {
      size_t ref_end;
      char32_t value;
      if (const char* what = checkReference(body, k, ref_end, value)) {
        scan.fail(i, what);
      }
      k = std::max(ref_end, k + 1);
      continue;
    }
    size_t start = k;
    if (!takeXmlChar(body, k)) scan.fail(start, kXmlBadCharacter);
  }
}

// Walks the body piece by piece. The fed part ends after the last complete
// piece of markup before any fault: the rest is character data or markup cut
// short, which Wine's reader does not survive at the end of its input (it
// hangs or aborts), and which is judged here instead.
BodyScan scanBody(std::string_view body) {
  BodyScan scan;
  size_t i = 0;
  while (i < body.size() && scan.fault == nullptr) {
    if (body[i] != '<') {
      size_t next = body.find('<', i);
      if (next == std::string_view::npos) next = body.size();
      scanCharacterData(body, i, next, scan);
      i = next;
      continue;
    }
    bool tag = false;
    size_t end = markupEnd(body, i, tag);
    if (end == std::string_view::npos) break;  // cut short
    scanMarkup(body, i, end, tag, scan);
    if (scan.fault != nullptr) break;
    scan.markup.push_back(i);
    scan.fed_end = end;
    i = end;
  }
  return scan;
}

// A namespace prefix ends at the first colon, when there is something on both
// sides.
std::string_view localName(std::string_view full) {
  size_t colon = full.find(':');
  if (colon == std::string_view::npos || colon < 1 || colon + 1 >= full.size())
    return full;
  return full.substr(colon + 1);
}

class XmlLiteRun {
 public:
  XmlLiteRun(std::string_view doc, XmlHandler& handler)
      : doc_(doc), handler_(handler) {}
  Status Run();

 private:
  // Appends one piece of the prolog, doc_[start, end); false when it holds a
  // character that is not XML (the fault is kept, nothing more is fed).
  bool feedProlog(size_t start, size_t end);
  // Feeds the body from doc_[start] on, as far as scanBody allows.
  void feedBody(size_t start);
  // Where the reader is in the document.
  struct Walk {
    int64_t depth = 0;
    size_t markup_seen = 0;  // pieces of markup_ delivered
    // Open elements by qualified name: Wine's reader does not match end tags
    // to start tags.
    std::vector<std::string> open;
    bool root_done = false;
  };

  Status prepare();
  Status read();
  // The reader's node of `type`: nullopt to go on, else the run's outcome.
  std::optional<Status> onNode(XmlNodeType type, IXmlReader* reader,
                               Walk& walk);
  std::optional<Status> onElement(IXmlReader* reader, Walk& walk);
  std::optional<Status> onEndElement(Walk& walk);
  std::optional<Status> onText(IXmlReader* reader, const Walk& walk);
  // The error for a failed Read().
  Error readFailure(HRESULT hr, IXmlReader* reader, const Walk& walk) const;
  // The document offset of the first piece of markup the reader has not
  // delivered yet; npos when none is left.
  size_t nextMarkup(const Walk& walk) const {
    return walk.markup_seen < markup_.size() ? markup_[walk.markup_seen]
                                             : std::string_view::npos;
  }
  // The outcome once the reader has delivered everything it was shown.
  Status finish(int64_t depth) const;
  size_t docOffset(size_t fed_offset) const;
  size_t fedOffsetOf(UINT line, UINT column) const;
  size_t readerPosition(IXmlReader* reader) const;
  Error unclosedError() const;
  // `next_markup`: the document offset of the first piece of markup the
  // reader has not delivered yet (npos when none is left).
  Error readerError(HRESULT hr, IXmlReader* reader, size_t next_markup) const;
  Status checkAttributes(IXmlReader* reader) const;
  // The name of the tag whose name starts at doc_[at], as written.
  std::string_view nameAt(size_t at) const;
  // A private-use character that the document does not hold, standing for a
  // CR written as a character reference.
  const std::string& crStandIn();
  // `text` with the CR stand-in turned back into CR.
  std::string restoreCRs(std::string text) const;

  std::string_view doc_;
  XmlHandler& handler_;
  std::string fed_;
  std::vector<FedPiece> pieces_;  // what XmlLite reads, in order
  // Where each piece of markup fed starts in the document, our declaration
  // (standing for the document's own) included.
  std::vector<size_t> markup_;
  // A fault beyond what XmlLite is shown (document offset and text).
  size_t fault_at_ = std::string_view::npos;
  const char* fault_ = nullptr;
  // Where the part that XmlLite is not shown begins; npos when it sees all.
  size_t withheld_at_ = std::string_view::npos;
  std::string cr_stand_in_;
};

const std::string& XmlLiteRun::crStandIn() {
  for (char32_t c = 0xF8FF; cr_stand_in_.empty() && c >= 0xE000; --c) {
    std::string candidate;
    AppendUtf8(candidate, c);
    if (doc_.find(candidate) == std::string_view::npos)
      cr_stand_in_ = candidate;
  }
  return cr_stand_in_;
}

std::string XmlLiteRun::restoreCRs(std::string text) const {
  if (cr_stand_in_.empty() || text.find(cr_stand_in_) == std::string::npos) {
    return text;
  }
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at = text.find(cr_stand_in_); at != std::string::npos;
       at = text.find(cr_stand_in_, from)) {
    out.append(text, from, at - from);
    out += '\r';
    from = at + cr_stand_in_.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

bool XmlLiteRun::feedProlog(size_t start, size_t end) {
  std::string_view part = doc_.substr(start, end - start);
  size_t bad = firstBadCharacter(part);
  if (bad != std::string_view::npos) {
    fault_at_ = start + bad;
    fault_ = kXmlBadCharacter;
    withheld_at_ = start;
    return false;
  }
  pieces_.push_back({fed_.size(), start});
  fed_.append(part);
  markup_.push_back(start);
  return true;
}

void XmlLiteRun::feedBody(size_t start) {
  BodyScan scan = scanBody(doc_.substr(start));
  if (scan.fault != nullptr) {
    fault_at_ = start + scan.fault_at;
    fault_ = scan.fault;
  }
  pieces_.push_back({fed_.size(), start});
  size_t from = 0;
  for (const BodyScan::Expansion& e : scan.expansions) {
    if (e.end > scan.fed_end) break;
    fed_.append(doc_.substr(start + from, e.at - from));
    pieces_.push_back({fed_.size(), start + e.at});
    if (e.value == kColonStandIn) {
      AppendUtf8(fed_, kColonStandIn);
    } else if (e.value == '\r') {
      // A literal CR would become a line feed; it travels as a stand-in that
      // Text() turns back.
      fed_.append(crStandIn());
    } else {
      AppendUtf8(fed_, e.value);
    }
    pieces_.push_back({fed_.size(), start + e.end});
    from = e.end;
  }
  fed_.append(doc_.substr(start + from, scan.fed_end - from));
  for (size_t at : scan.markup) markup_.push_back(start + at);
  if (start + scan.fed_end < doc_.size()) withheld_at_ = start + scan.fed_end;
}

Status XmlLiteRun::prepare() {
  Result<PrologStart> start = startProlog(doc_);
  if (!start.ok()) return start.error();
  pieces_.push_back({0, start->first_markup});
  fed_.append(kFedDeclaration);
  markup_.push_back(start->first_markup);
  size_t pos = start->next;
  while (true) {
    pos = doc_.find('<', pos);
    if (pos == std::string_view::npos) return Status::Ok();
    PrologPiece piece = prologPieceAt(doc_, pos);
    if (piece.part == PrologPart::kLateDeclaration) {
      return syntaxError(doc_, pos, kXmlMisplacedDeclaration);
    }
    if (piece.entity_at != std::string_view::npos) {
      return entityDeclarationError(doc_, piece.entity_at, piece.entity_name);
    }
    if (piece.part == PrologPart::kElement) {
      feedBody(pos);
      return Status::Ok();
    }
    if (piece.end == std::string_view::npos) {
      // Cut short inside the prolog.
      withheld_at_ = pos;
      return Status::Ok();
    }
    // A DOCTYPE is checked and not fed: Wine's reader does not implement
    // internal subsets (E_NOTIMPL), and once entity declarations are refused
    // the DOCTYPE adds nothing a reader needs. Nothing external is loaded
    // either way.
    if (piece.part != PrologPart::kDoctype && !feedProlog(pos, piece.end)) {
      return Status::Ok();
    }
    pos = piece.end;
  }
}

size_t XmlLiteRun::docOffset(size_t fed_offset) const {
  return docOffsetOf(pieces_, fed_offset, doc_.size());
}

// The fed offset of a 1-based line and column as XmlLite counts them (columns
// in UTF-16 units).
size_t XmlLiteRun::fedOffsetOf(UINT line, UINT column) const {
  size_t i = 0;
  for (UINT l = 1; l < line && i < fed_.size(); ++i) {
    if (fed_[i] == '\n') ++l;
  }
  for (UINT c = 1; c < column && i < fed_.size(); ++c) {
    size_t before = i;
    auto cp = DecodeUtf8(fed_, i);
    if (cp && *cp >= 0x10000) ++c;
    if (i == before) ++i;
  }
  return i;
}

size_t XmlLiteRun::readerPosition(IXmlReader* reader) const {
  UINT line = 0, column = 0;
  reader->GetLineNumber(&line);
  reader->GetLinePosition(&column);
  return docOffset(fedOffsetOf(line, column));
}

// Input that ends inside markup is reported where that markup starts; input
// that ends between tags, at its end.
Error XmlLiteRun::unclosedError() const {
  size_t open = doc_.rfind('<');
  size_t close = doc_.rfind('>');
  size_t at = doc_.size();
  if (open != std::string_view::npos &&
      (close == std::string_view::npos || close < open)) {
    at = open;
  }
  return syntaxError(doc_, at, kXmlUnclosed);
}

Error XmlLiteRun::readerError(HRESULT hr, IXmlReader* reader,
                              size_t next_markup) const {
  size_t at = readerPosition(reader);
  switch (hr) {
    case kInputEnd:
      return unclosedError();
    case kElementMatch: {
      // Readers place this at or after the end tag; it is reported at the
      // end tag's name.
      size_t end_tag = next_markup != std::string_view::npos &&
                               doc_.compare(next_markup, 2, "</") == 0
                           ? next_markup
                           : doc_.rfind("</", at);
      if (end_tag != std::string_view::npos) at = end_tag + 2;
      return syntaxError(doc_, at, kXmlTagMismatch);
    }
    case kUndeclaredEntity:
    case kNoExternalEntityRef:
      return syntaxError(doc_, at, kXmlUndefinedEntity);
    case kDigit:
    case kHexDigit:
    case kInvalidDecimal:
    case kInvalidHexadecimal:
    case kInvalidUnicode:
      return syntaxError(doc_, at, kXmlBadCharReference);
    case kXmlCharacter:
    case kEncoding:
    case kEncodingSwitch:
    case kInvalidEncoding:
      return syntaxError(doc_, at, kXmlBadCharacter);
    case kUniqueAttribute:
      return syntaxError(doc_, at, kXmlRepeatedAttribute);
    case kMoreData:
      return syntaxError(doc_, at, kXmlAfterRoot);
    case kLeadingXml:
    case kXmlDecl:
      return syntaxError(doc_, at, kXmlMisplacedDeclaration);
    default: {
      char code[16];
      std::snprintf(code, sizeof code, "%08lX", static_cast<unsigned long>(hr));
      return syntaxError(
          doc_, at, Format("lỗi cú pháp (XmlLite 0x%s)", std::string(code)));
    }
  }
}

// Wine's reader lets a repeated attribute pass; Windows' refuses it itself.
Status XmlLiteRun::checkAttributes(IXmlReader* reader) const {
  std::vector<std::wstring> names;
  HRESULT hr = reader->MoveToFirstAttribute();
  while (hr == S_OK) {
    const wchar_t* name = nullptr;
    UINT length = 0;
    if (SUCCEEDED(reader->GetQualifiedName(&name, &length))) {
      std::wstring qualified(name, length);
      for (const std::wstring& seen : names) {
        if (seen == qualified) {
          Error error =
              syntaxError(doc_, readerPosition(reader), kXmlRepeatedAttribute);
          reader->MoveToElement();
          return error;
        }
      }
      names.push_back(std::move(qualified));
    }
    hr = reader->MoveToNextAttribute();
  }
  reader->MoveToElement();
  return Status::Ok();
}

std::string_view XmlLiteRun::nameAt(size_t at) const {
  size_t end = at;
  while (end < doc_.size() && !isXmlSpace(doc_[end]) && doc_[end] != '>' &&
         doc_[end] != '/') {
    ++end;
  }
  return doc_.substr(at, end - at);
}

Status XmlLiteRun::finish(int64_t depth) const {
  if (fault_ != nullptr) return syntaxError(doc_, fault_at_, fault_);
  if (withheld_at_ != std::string_view::npos) {
    std::string_view tail = doc_.substr(withheld_at_);
    if (tail.find('<') != std::string_view::npos) return unclosedError();
    if (depth == 0 && !IsBlank(tail)) {
      size_t at = withheld_at_;
      while (at < doc_.size() && isXmlSpace(doc_[at])) ++at;
      return syntaxError(doc_, at, kXmlAfterRoot);
    }
  }
  if (depth > 0) return unclosedError();
  return Status::Ok();
}

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_ != nullptr) p_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* get() const { return p_; }
  T** out() { return &p_; }
  T* operator->() const { return p_; }

 private:
  T* p_ = nullptr;
};

Status XmlLiteRun::Run() {
  if (Status s = prepare(); !s.ok()) return s;
  return read();
}

// A reader over `bytes`, with DTD processing on, no resolver and no depth
// bound of its own (the handler bounds the depth; XmlLite's is 256).
bool openReader(const std::string& bytes, ComPtr<IStream>& stream,
                ComPtr<IXmlReader>& reader) {
  *stream.out() = SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()),
                                    static_cast<UINT>(bytes.size()));
  return stream.get() != nullptr &&
         SUCCEEDED(CreateXmlReader(IID_IXmlReader,
                                   reinterpret_cast<void**>(reader.out()),
                                   nullptr)) &&
         SUCCEEDED(reader->SetProperty(XmlReaderProperty_DtdProcessing,
                                       DtdProcessing_Parse)) &&
         SUCCEEDED(reader->SetProperty(XmlReaderProperty_XmlResolver, 0)) &&
         SUCCEEDED(reader->SetProperty(XmlReaderProperty_MaxElementDepth, 0)) &&
         SUCCEEDED(reader->SetInput(stream.get()));
}

Status XmlLiteRun::read() {
  // Nothing but our own declaration: Wine's reader aborts on such input, and
  // there is nothing to read anyway.
  if (markup_.size() <= 1) return finish(0);
  ComPtr<IStream> stream;
  ComPtr<IXmlReader> reader;
  if (!openReader(fed_, stream, reader)) {
    return Error("không tạo được bộ đọc XML (XmlLite)");
  }
  Walk walk;
  // The reader is not asked past the last piece of markup it was shown: the
  // outcome from there on is finish()'s.
  while (walk.markup_seen < markup_.size()) {
    XmlNodeType type = XmlNodeType_None;
    HRESULT hr = reader->Read(&type);
    if (hr == S_FALSE) break;  // end of input
    if (FAILED(hr)) return readFailure(hr, reader.get(), walk);
    if (std::optional<Status> outcome = onNode(type, reader.get(), walk)) {
      return *outcome;
    }
  }
  return finish(walk.depth);
}

Error XmlLiteRun::readFailure(HRESULT hr, IXmlReader* reader,
                              const Walk& walk) const {
  if (walk.root_done && walk.depth == 0) {
    size_t at = nextMarkup(walk);
    return syntaxError(doc_, at == std::string_view::npos ? doc_.size() : at,
                       kXmlAfterRoot);
  }
  return readerError(hr, reader, nextMarkup(walk));
}

std::optional<Status> XmlLiteRun::onNode(XmlNodeType type, IXmlReader* reader,
                                         Walk& walk) {
  switch (type) {
    case XmlNodeType_Element:
      return onElement(reader, walk);
    case XmlNodeType_EndElement:
      return onEndElement(walk);
    case XmlNodeType_CDATA:
      ++walk.markup_seen;
      return onText(reader, walk);
    case XmlNodeType_Text:
    case XmlNodeType_Whitespace:
      return onText(reader, walk);
    case XmlNodeType_XmlDeclaration:
    case XmlNodeType_DocumentType:
    case XmlNodeType_Comment:
    case XmlNodeType_ProcessingInstruction:
      ++walk.markup_seen;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<Status> XmlLiteRun::onElement(IXmlReader* reader, Walk& walk) {
  size_t tag_at = markup_[walk.markup_seen++];
  if (walk.root_done) return syntaxError(doc_, tag_at, kXmlAfterRoot);
  if (Status s = checkAttributes(reader); !s.ok()) return s;
  std::string_view written = nameAt(tag_at + 1);
  bool empty = reader->IsEmptyElement() != FALSE;
  if (!empty) walk.open.emplace_back(written);
  std::string_view name = localName(written);
  if (!handler_.StartElement(name)) return Status::Ok();
  if (!empty) {
    ++walk.depth;
    return std::nullopt;
  }
  if (walk.depth == 0) walk.root_done = true;
  if (!handler_.EndElement(name)) return Status::Ok();
  return std::nullopt;
}

std::optional<Status> XmlLiteRun::onEndElement(Walk& walk) {
  // The end tag's name as written (Wine's reader reports the name it expected
  // instead).
  size_t tag_at = markup_[walk.markup_seen++];
  std::string_view written = nameAt(tag_at + 2);
  if (walk.open.empty() || walk.open.back() != written) {
    return syntaxError(doc_, tag_at + 2, kXmlTagMismatch);
  }
  walk.open.pop_back();
  if (--walk.depth == 0) walk.root_done = true;
  if (!handler_.EndElement(localName(written))) return Status::Ok();
  return std::nullopt;
}

std::optional<Status> XmlLiteRun::onText(IXmlReader* reader, const Walk& walk) {
  if (walk.depth == 0 || !handler_.text_wanted()) return std::nullopt;
  const wchar_t* value = nullptr;
  UINT length = 0;
  if (FAILED(reader->GetValue(&value, &length))) {
    return readerError(E_FAIL, reader, nextMarkup(walk));
  }
  if (length > 0 && !handler_.Text(restoreCRs(
                        NarrowUtf16(std::wstring_view(value, length))))) {
    return Status::Ok();
  }
  return std::nullopt;
}

}  // namespace

Status TokenizeXml(std::string_view bytes, XmlHandler& handler) {
  XmlLiteRun run(bytes, handler);
  return run.Run();
}

}  // namespace velmora
