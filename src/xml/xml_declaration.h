#ifndef VELMORA_XML_XML_DECLARATION_H_
#define VELMORA_XML_XML_DECLARATION_H_

// Pieces of the XML tokenizer that do not depend on the parser underneath
// (expat or XmlLite): the walk over the prolog and the checks made there
// before a document reaches the parser, and the form and texts of its error
// messages. For the tokenizer backends only.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora {

// XML white space: space, tab, line feed, carriage return.
bool isXmlSpace(char c);
bool isAsciiAlpha(char c);
// "dòng L, cột C": 1-based line and column (in characters) of `offset` in
// `doc`.
std::string describePosition(std::string_view doc, size_t offset);
// "XML không hợp lệ (dòng L, cột C): what".
Error syntaxError(std::string_view doc, size_t offset, std::string_view what);
// Checks the XML declaration doc[start, end) ("<?xml" up to, without, "?>"):
// version 1.0 required, encoding UTF-8 if given, standalone yes or no if given,
// in that order.
Status checkDeclaration(std::string_view doc, size_t start, size_t end);

// What the parser is given in place of the document's own declaration: a
// fixed one that says standalone="yes", so that an undefined entity is an
// error also in a document that names an external DTD (as every Apple plist
// does).
inline constexpr std::string_view kFedDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

// The texts of the faults that both backends report.
inline constexpr const char* kXmlUnclosed =
    "dữ liệu kết thúc giữa chừng, còn phần tử hoặc thẻ chưa đóng";
inline constexpr const char* kXmlBadCharacter =
    "ký tự không hợp lệ (UTF-8 hỏng, ký tự ngoài phạm vi XML hoặc cú pháp sai)";
inline constexpr const char* kXmlTagMismatch = "thẻ đóng không khớp với thẻ mở";
inline constexpr const char* kXmlUndefinedEntity = "thực thể không xác định";
inline constexpr const char* kXmlBadCharReference =
    "tham chiếu ký tự không hợp lệ";
inline constexpr const char* kXmlRepeatedAttribute = "thuộc tính lặp lại";
inline constexpr const char* kXmlAfterRoot = "có nội dung sau phần tử gốc";
inline constexpr const char* kXmlMisplacedDeclaration =
    "khai báo XML không nằm ở đầu tài liệu";

// "khai báo thực thể "NAME" không được chấp nhận" at `at`: no entity is ever
// declared.
Error entityDeclarationError(std::string_view doc, size_t at,
                             std::string_view name);

// Where the walk over the prolog begins.
struct PrologStart {
  // The document's first '<'; 0 when there is none. The fed declaration
  // stands for the document from here.
  size_t first_markup = 0;
  // Where the walk goes on: past the XML declaration when the document has
  // one, else at the first '<' (npos when there is none).
  size_t next = std::string_view::npos;
};

// Skips text ahead of the first markup and, when that is the XML declaration,
// checks it. Fails when the declaration breaks the rules or is not closed.
Result<PrologStart> startProlog(std::string_view doc);

enum class PrologPart {
  kComment,          // <!-- ... -->
  kInstruction,      // <?target ...?>
  kLateDeclaration,  // <?xml ...?> after the start
  kDoctype,          // <!DOCTYPE ... [...]>
  kElement,          // anything else: the first element, where the body starts
};

struct PrologPiece {
  PrologPart part = PrologPart::kElement;
  // One past the piece; npos when the input ends inside it, and for kElement.
  size_t end = std::string_view::npos;
  // With kDoctype: where the first entity declaration of its internal subset
  // starts ("<!ENTITY"), npos when there is none, and the entity's name.
  size_t entity_at = std::string_view::npos;
  std::string entity_name;
};

// The piece of the prolog that starts with the '<' at doc[pos]. In a DOCTYPE,
// quoted literals and the comments and processing instructions of the
// internal subset may hold '>' and ']'.
PrologPiece prologPieceAt(std::string_view doc, size_t pos);

// One run of bytes given to the parser and where it comes from.
struct FedPiece {
  size_t fed_start;  // offset in the bytes the parser reads
  size_t doc_start;  // where they come from in the document
};

// The document offset of `fed_offset`, an offset in the bytes the parser read,
// given the pieces in the order they were fed. The first piece is the fed
// declaration: any position in it stands for the place it replaces. The
// document's size when nothing was fed.
size_t docOffsetOf(const std::vector<FedPiece>& pieces, size_t fed_offset,
                   size_t doc_size);

}  // namespace velmora

#endif  // VELMORA_XML_XML_DECLARATION_H_
