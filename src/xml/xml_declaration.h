#ifndef VELMORA_XML_XML_DECLARATION_H_
#define VELMORA_XML_XML_DECLARATION_H_

// The XML declaration rules and the form and texts of the tokenizer's error
// messages. For src/xml only.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora {

// "byte B, dòng L, cột C": the 0-based byte offset of `offset` in `doc` and
// its 1-based line and column (in characters).
std::string describePosition(std::string_view doc, size_t offset);
// "XML không hợp lệ (byte B, dòng L, cột C): what".
Error syntaxError(std::string_view doc, size_t offset, std::string_view what);
// Checks the XML declaration doc[start, end) ("<?xml" up to, without, "?>"):
// version 1.0 required, encoding UTF-8 if given, standalone yes or no if given,
// in that order.
Status checkDeclaration(std::string_view doc, size_t start, size_t end);

// The texts of the tokenizer's faults.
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

}  // namespace velmora

#endif  // VELMORA_XML_XML_DECLARATION_H_
