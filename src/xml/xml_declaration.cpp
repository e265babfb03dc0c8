#include "xml/xml_declaration.h"

#include <cstdint>

#include "base/text.h"
#include "xml/xml_chars.h"

namespace velmora {
namespace {

bool isXmlSpace(char c) {
  return xmlByteIs(static_cast<unsigned char>(c), kXmlSpace);
}

bool isAsciiAlpha(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// Position of `offset` in `doc` as the offset itself, a 1-based line and a
// 1-based column counted in characters, for error messages. Only errors pay for
// the line count.
std::string describePosition(std::string_view doc, size_t offset) {
  if (offset > doc.size()) offset = doc.size();
  int64_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (doc[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  int64_t column = 1;
  for (size_t i = line_start; i < offset; ++i) {
    // Continuation bytes do not start a character.
    if ((static_cast<unsigned char>(doc[i]) & 0xC0) != 0x80) ++column;
  }
  return Format("byte %d, dòng %d, cột %d", static_cast<int64_t>(offset), line,
                column);
}

Error syntaxError(std::string_view doc, size_t offset, std::string_view what) {
  return Error(
      Format("XML không hợp lệ (%s): %s", describePosition(doc, offset), what));
}

// Checks an XML declaration `<?xml ...?>`: version is required and must be 1.0;
// an encoding, if given, must be UTF-8; standalone, if given, yes or no. The
// grammar is the one of XML 1.0 (attributes in this order, quoted either way).
Status checkDeclaration(std::string_view doc, size_t start, size_t end) {
  std::string_view decl = doc.substr(start, end - start);  // without "?>"
  size_t i = 5;                                            // after "<?xml"
  auto bad = [&](std::string_view what) {
    return Status(syntaxError(doc, start + i, what));
  };
  struct Pseudo {
    std::string_view name;
    std::string_view value;
  };
  // At most three are valid (version, encoding, standalone); any further one
  // is only counted, and refused at the end like one out of order.
  Pseudo seen[3];
  size_t count = 0;
  while (true) {
    size_t spaces = i;
    while (i < decl.size() && isXmlSpace(decl[i])) ++i;
    if (i == decl.size()) break;
    if (i == spaces) return bad("khai báo XML không hợp lệ");
    size_t name_start = i;
    while (i < decl.size() && isAsciiAlpha(decl[i])) ++i;
    std::string_view name = decl.substr(name_start, i - name_start);
    while (i < decl.size() && isXmlSpace(decl[i])) ++i;
    if (i == decl.size() || decl[i] != '=')
      return bad("khai báo XML không hợp lệ");
    ++i;
    while (i < decl.size() && isXmlSpace(decl[i])) ++i;
    if (i == decl.size() || (decl[i] != '"' && decl[i] != '\''))
      return bad("khai báo XML không hợp lệ");
    char quote = decl[i++];
    size_t close = decl.find(quote, i);
    if (close == std::string_view::npos)
      return bad("khai báo XML không hợp lệ");
    if (count < 3) seen[count] = {name, decl.substr(i, close - i)};
    ++count;
    i = close + 1;
  }
  // version, then optionally encoding, then optionally standalone.
  size_t k = 0;
  i = 5;
  if (k == count || seen[k].name != "version")
    return bad("khai báo XML thiếu phiên bản");
  if (seen[k].value != "1.0") {
    return bad(Format("phiên bản XML \"%s\" không được hỗ trợ (chỉ đọc 1.0)",
                      seen[k].value));
  }
  ++k;
  if (k < count && seen[k].name == "encoding") {
    if (!EqualFoldAscii(seen[k].value, "UTF-8")) {
      return bad(Format("bảng mã \"%s\" không được hỗ trợ (chỉ đọc UTF-8)",
                        seen[k].value));
    }
    ++k;
  }
  if (k < count && seen[k].name == "standalone") {
    if (seen[k].value != "yes" && seen[k].value != "no")
      return bad("khai báo XML không hợp lệ");
    ++k;
  }
  if (k != count) return bad("khai báo XML không hợp lệ");
  return Status::Ok();
}

Error entityDeclarationError(std::string_view doc, size_t at,
                             std::string_view name) {
  return syntaxError(doc, at,
                     Format("khai báo thực thể \"%s\" không được chấp nhận",
                            std::string(name)));
}

}  // namespace velmora
