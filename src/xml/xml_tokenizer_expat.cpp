#include "xml/xml_declaration.h"
#include "xml/xml_tokenizer.h"

// The POSIX backend of the XML tokenizer, on expat.
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

// expat stays inside this file; the header shows none of its types.
#include <expat.h>

// The document is not handed to expat in one piece. The prolog (everything
// before the first element) is cut up here: character data between its parts
// is dropped, because tool output may begin with a line of text and expat
// rejects any text outside the root; the XML declaration is checked here and
// replaced by a fixed one that says standalone="yes". Standalone matters: for a
// document that names an external DTD (as every Apple plist does) expat
// otherwise treats an undefined entity as possibly declared out there and drops
// it silently. Everything from the first element on is fed unchanged, and the
// parser is stopped as soon as the handler has seen enough.
//
//   a line of junk text      dropped
//   <?xml ...?>              checked, replaced by the fixed declaration
//   any number of:
//     text                   dropped
//     <!-- ... -->           fed to expat as it is
//     <?target ...?>         fed to expat as it is
//     <!DOCTYPE ... [...]>   fed to expat as it is (entity declarations fail)
//   <root ... to the end     fed to expat as it is

namespace velmora {

namespace {

std::string describeExpatError(XML_Error code) {
  switch (code) {
    case XML_ERROR_TAG_MISMATCH:
      return kXmlTagMismatch;
    case XML_ERROR_NO_ELEMENTS:
    case XML_ERROR_UNCLOSED_TOKEN:
    case XML_ERROR_PARTIAL_CHAR:
    case XML_ERROR_UNCLOSED_CDATA_SECTION:
      return kXmlUnclosed;
    case XML_ERROR_INVALID_TOKEN:
      return kXmlBadCharacter;
    case XML_ERROR_UNDEFINED_ENTITY:
      return kXmlUndefinedEntity;
    case XML_ERROR_BAD_CHAR_REF:
      return kXmlBadCharReference;
    case XML_ERROR_DUPLICATE_ATTRIBUTE:
      return kXmlRepeatedAttribute;
    case XML_ERROR_JUNK_AFTER_DOC_ELEMENT:
      return kXmlAfterRoot;
    case XML_ERROR_MISPLACED_XML_PI:
      return kXmlMisplacedDeclaration;
    default:
      return Format("lỗi cú pháp (%s)", XML_ErrorString(code));
  }
}

// A namespace prefix ends at the first colon, when there is something on both
// sides. One pass over the name instead of a length and a search: this runs for
// every tag.
std::string_view localName(const XML_Char* name) {
  const char* colon = nullptr;
  const char* p = name;
  for (; *p != '\0'; ++p) {
    if (*p == ':' && colon == nullptr) colon = p;
  }
  if (colon == nullptr || colon == name || colon + 1 == p) {
    return std::string_view(name, static_cast<size_t>(p - name));
  }
  return std::string_view(colon + 1, static_cast<size_t>(p - colon - 1));
}

// expat salts its name hash tables against collision flooding, and without a
// salt of ours draws fresh entropy from the kernel for every parser: a system
// call per document, noticeable on the many small replies. One secret salt
// drawn once per process keeps the protection (an attacker cannot predict it)
// without that cost.
unsigned long processHashSalt() {
  static const unsigned long salt = [] {
    std::random_device entropy;
    unsigned long s = 0;
    while (s == 0) {
      s = (static_cast<unsigned long>(entropy()) << 32) ^ entropy();
    }
    return s;
  }();
  return salt;
}

class ExpatRun {
 public:
  ExpatRun(std::string_view doc, XmlHandler& handler)
      : doc_(doc), handler_(handler), parser_(XML_ParserCreate("UTF-8")) {
    if (parser_) XML_SetHashSalt(parser_.get(), processHashSalt());
  }

  Status Run();

 private:
  struct ParserFree {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
  };

  // Hands doc_[start, end) to expat. False when parsing cannot go on; status_
  // then says why (ok when the handler stopped).
  bool feed(size_t start, size_t end, bool is_final);
  bool feedText(std::string_view text, size_t doc_start, bool is_final);
  size_t docOffset(XML_Index fed_index) const;
  void fail(Error error);
  bool finishWithoutElement();
  // Installs the text callback only while the handler wants text: without one,
  // expat still checks the characters but makes no call.
  void updateTextHandler() {
    bool wanted = handler_.text_wanted();
    if (wanted != text_handler_set_) {
      XML_SetCharacterDataHandler(parser_.get(), wanted ? onText : nullptr);
      text_handler_set_ = wanted;
    }
  }

  static void XMLCALL onStart(void* self, const XML_Char* name,
                              const XML_Char** attributes);
  static void XMLCALL onEnd(void* self, const XML_Char* name);
  static void XMLCALL onText(void* self, const XML_Char* text, int length);
  static void XMLCALL onEntityDecl(void* self, const XML_Char* name, int is_pe,
                                   const XML_Char* value, int value_length,
                                   const XML_Char* base,
                                   const XML_Char* system_id,
                                   const XML_Char* public_id,
                                   const XML_Char* notation);
  static void XMLCALL onSkippedEntity(void* self, const XML_Char* name,
                                      int is_pe);

  std::string_view doc_;
  XmlHandler& handler_;
  std::unique_ptr<XML_ParserStruct, ParserFree> parser_;
  std::vector<FedPiece> pieces_;  // what expat has seen, in order
  size_t fed_ = 0;
  bool done_ =
      false;  // no more events: the handler stopped or an error was set
  bool text_handler_set_ = false;
  Status status_;
};

Status ExpatRun::Run() {
  if (!parser_) return Error("không tạo được bộ đọc XML (hết bộ nhớ)");
  XML_Parser p = parser_.get();
  XML_SetUserData(p, this);
  XML_SetElementHandler(p, onStart, onEnd);
  updateTextHandler();
  XML_SetEntityDeclHandler(p, onEntityDecl);
  XML_SetSkippedEntityHandler(p, onSkippedEntity);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);

  Result<PrologStart> start = startProlog(doc_);
  if (!start.ok()) return start.error();
  if (!feedText(kFedDeclaration, start->first_markup, false)) return status_;
  size_t pos = start->next;
  while (true) {
    pos = doc_.find('<', pos);
    if (pos == std::string_view::npos) {
      finishWithoutElement();
      return status_;
    }
    PrologPiece piece = prologPieceAt(doc_, pos);
    if (piece.part == PrologPart::kElement ||
        piece.end == std::string_view::npos) {
      // The first element (or markup expat will refuse), or input cut short
      // inside the prolog: the rest goes as it is, and expat says where it
      // fails.
      feed(pos, doc_.size(), true);
      return status_;
    }
    // Entity declarations in a DOCTYPE are refused by onEntityDecl.
    if (!feed(pos, piece.end, false)) return status_;
    pos = piece.end;
  }
}

bool ExpatRun::feed(size_t start, size_t end, bool is_final) {
  return feedText(doc_.substr(start, end - start), start, is_final);
}

bool ExpatRun::feedText(std::string_view text, size_t doc_start,
                        bool is_final) {
  pieces_.push_back({fed_, doc_start});
  fed_ += text.size();
  if (XML_Parse(parser_.get(), text.data(), static_cast<int>(text.size()),
                is_final) == XML_STATUS_OK) {
    return !done_;
  }
  if (done_) return false;  // stopped by the handler or by one of our checks
  XML_Error code = XML_GetErrorCode(parser_.get());
  status_ = syntaxError(doc_, docOffset(XML_GetCurrentByteIndex(parser_.get())),
                        describeExpatError(code));
  done_ = true;
  return false;
}

// Input that ends before any element is not an error of the tokenizer: the
// caller sees the end of input. Markup cut short still is.
bool ExpatRun::finishWithoutElement() {
  if (XML_Parse(parser_.get(), "", 0, true) == XML_STATUS_OK) return true;
  if (done_) return false;
  XML_Error code = XML_GetErrorCode(parser_.get());
  if (code == XML_ERROR_NO_ELEMENTS) return true;
  status_ = syntaxError(doc_, docOffset(XML_GetCurrentByteIndex(parser_.get())),
                        describeExpatError(code));
  done_ = true;
  return false;
}

size_t ExpatRun::docOffset(XML_Index fed_index) const {
  if (fed_index < 0) return doc_.size();
  return docOffsetOf(pieces_, static_cast<size_t>(fed_index), doc_.size());
}

void ExpatRun::fail(Error error) {
  status_ = std::move(error);
  done_ = true;
  XML_StopParser(parser_.get(), XML_FALSE);
}

void XMLCALL ExpatRun::onStart(void* self, const XML_Char* name,
                               const XML_Char** /*attributes*/) {
  auto* run = static_cast<ExpatRun*>(self);
  if (run->done_) return;
  if (!run->handler_.StartElement(localName(name))) {
    run->done_ = true;
    XML_StopParser(run->parser_.get(), XML_FALSE);
    return;
  }
  run->updateTextHandler();
}

void XMLCALL ExpatRun::onEnd(void* self, const XML_Char* name) {
  auto* run = static_cast<ExpatRun*>(self);
  if (run->done_) return;
  if (!run->handler_.EndElement(localName(name))) {
    run->done_ = true;
    XML_StopParser(run->parser_.get(), XML_FALSE);
    return;
  }
  run->updateTextHandler();
}

void XMLCALL ExpatRun::onText(void* self, const XML_Char* text, int length) {
  auto* run = static_cast<ExpatRun*>(self);
  if (run->done_) return;
  if (!run->handler_.Text(
          std::string_view(text, static_cast<size_t>(length)))) {
    run->done_ = true;
    XML_StopParser(run->parser_.get(), XML_FALSE);
  }
}

void XMLCALL ExpatRun::onEntityDecl(void* self, const XML_Char* name,
                                    int /*is_pe*/, const XML_Char* /*value*/,
                                    int /*value_length*/,
                                    const XML_Char* /*base*/,
                                    const XML_Char* /*system_id*/,
                                    const XML_Char* /*public_id*/,
                                    const XML_Char* /*notation*/) {
  auto* run = static_cast<ExpatRun*>(self);
  if (run->done_) return;
  // expat stands inside the declaration (at its literal); point at its start.
  size_t at = run->docOffset(XML_GetCurrentByteIndex(run->parser_.get()));
  size_t decl = run->doc_.rfind("<!ENTITY", at);
  if (decl != std::string_view::npos) at = decl;
  run->fail(entityDeclarationError(run->doc_, at, name));
}

void XMLCALL ExpatRun::onSkippedEntity(void* self, const XML_Char* name,
                                       int /*is_pe*/) {
  auto* run = static_cast<ExpatRun*>(self);
  if (run->done_) return;
  size_t at = run->docOffset(XML_GetCurrentByteIndex(run->parser_.get()));
  run->fail(syntaxError(run->doc_, at,
                        Format("thực thể không xác định \"%s\"", name)));
}

}  // namespace

Status TokenizeXml(std::string_view bytes, XmlHandler& handler) {
  // expat takes the length as an int.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
    return Error("tài liệu XML quá lớn");
  }
  ExpatRun run(bytes, handler);
  return run.Run();
}

}  // namespace velmora
