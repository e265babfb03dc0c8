#include "xml/xml_declaration.h"

#include <cstdint>
#include <vector>

#include "base/text.h"

namespace velmora {

bool isXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isAsciiAlpha(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Position of `offset` in `doc` as a 1-based line and a 1-based column counted
// in characters, for error messages.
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
  return Format("dòng %d, cột %d", line, column);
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
  std::vector<Pseudo> seen;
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
    seen.push_back({name, decl.substr(i, close - i)});
    i = close + 1;
  }
  // version, then optionally encoding, then optionally standalone.
  size_t k = 0;
  i = 5;
  if (k == seen.size() || seen[k].name != "version")
    return bad("khai báo XML thiếu phiên bản");
  if (seen[k].value != "1.0") {
    return bad(Format("phiên bản XML \"%s\" không được hỗ trợ (chỉ đọc 1.0)",
                      seen[k].value));
  }
  ++k;
  if (k < seen.size() && seen[k].name == "encoding") {
    if (!EqualFoldAscii(seen[k].value, "UTF-8")) {
      return bad(Format("bảng mã \"%s\" không được hỗ trợ (chỉ đọc UTF-8)",
                        seen[k].value));
    }
    ++k;
  }
  if (k < seen.size() && seen[k].name == "standalone") {
    if (seen[k].value != "yes" && seen[k].value != "no")
      return bad("khai báo XML không hợp lệ");
    ++k;
  }
  if (k != seen.size()) return bad("khai báo XML không hợp lệ");
  return Status::Ok();
}

Error entityDeclarationError(std::string_view doc, size_t at,
                             std::string_view name) {
  return syntaxError(doc, at,
                     Format("khai báo thực thể \"%s\" không được chấp nhận",
                            std::string(name)));
}

namespace {

bool isDeclarationAt(std::string_view doc, size_t pos) {
  return doc.compare(pos, 5, "<?xml") == 0 && pos + 5 < doc.size() &&
         (isXmlSpace(doc[pos + 5]) || doc[pos + 5] == '?');
}

// One past the `close` that ends the piece opened at doc[pos] by `open`, or
// npos.
size_t endOf(std::string_view doc, size_t pos, std::string_view open,
             std::string_view close) {
  size_t at = doc.find(close, pos + open.size());
  return at == std::string_view::npos ? at : at + close.size();
}

// The name of the entity declared by the "<!ENTITY" at doc[at].
std::string entityNameAt(std::string_view doc, size_t at) {
  size_t p = at + 8;
  while (p < doc.size() && isXmlSpace(doc[p])) ++p;
  if (p < doc.size() && doc[p] == '%') {
    ++p;
    while (p < doc.size() && isXmlSpace(doc[p])) ++p;
  }
  size_t name_start = p;
  while (p < doc.size() && !isXmlSpace(doc[p]) && doc[p] != '"' &&
         doc[p] != '\'' && doc[p] != '>') {
    ++p;
  }
  return std::string(doc.substr(name_start, p - name_start));
}

// Fills in the end of the DOCTYPE declaration at doc[start] and the first
// entity declaration in its internal subset.
void scanDoctype(std::string_view doc, size_t start, PrologPiece& piece) {
  bool in_subset = false;
  size_t i = start + 9;  // after "<!DOCTYPE"
  while (i < doc.size()) {
    char c = doc[i];
    size_t skip_to = 0;
    if (c == '"' || c == '\'') {
      skip_to = doc.find(c, i + 1);
      if (skip_to != std::string_view::npos) ++skip_to;
    } else if (in_subset && doc.compare(i, 4, "<!--") == 0) {
      skip_to = endOf(doc, i, "<!--", "-->");
    } else if (in_subset && doc.compare(i, 2, "<?") == 0) {
      skip_to = endOf(doc, i, "<?", "?>");
    }
    if (skip_to == std::string_view::npos) return;  // cut short
    if (skip_to != 0) {
      i = skip_to;
      continue;
    }
    if (in_subset) {
      if (doc.compare(i, 8, "<!ENTITY") == 0 &&
          piece.entity_at == std::string_view::npos) {
        piece.entity_at = i;
        piece.entity_name = entityNameAt(doc, i);
      }
      if (c == ']') in_subset = false;
    } else if (c == '[') {
      in_subset = true;
    } else if (c == '>') {
      piece.end = i + 1;
      return;
    }
    ++i;
  }
}

}  // namespace

Result<PrologStart> startProlog(std::string_view doc) {
  PrologStart start;
  size_t pos = doc.find('<');
  start.first_markup = pos == std::string_view::npos ? 0 : pos;
  start.next = pos;
  if (pos != std::string_view::npos && isDeclarationAt(doc, pos)) {
    size_t close = doc.find("?>", pos + 5);
    if (close == std::string_view::npos) {
      return syntaxError(doc, doc.size(),
                         "dữ liệu kết thúc giữa chừng, khai báo XML chưa đóng");
    }
    if (Status s = checkDeclaration(doc, pos, close); !s.ok()) return s.error();
    start.next = close + 2;
  }
  return start;
}

PrologPiece prologPieceAt(std::string_view doc, size_t pos) {
  PrologPiece piece;
  if (doc.compare(pos, 4, "<!--") == 0) {
    piece.part = PrologPart::kComment;
    piece.end = endOf(doc, pos, "<!--", "-->");
  } else if (doc.compare(pos, 2, "<?") == 0) {
    piece.part = isDeclarationAt(doc, pos) ? PrologPart::kLateDeclaration
                                           : PrologPart::kInstruction;
    piece.end = endOf(doc, pos, "<?", "?>");
  } else if (doc.compare(pos, 9, "<!DOCTYPE") == 0) {
    piece.part = PrologPart::kDoctype;
    scanDoctype(doc, pos, piece);
  }
  return piece;
}

size_t docOffsetOf(const std::vector<FedPiece>& pieces, size_t fed_offset,
                   size_t doc_size) {
  if (pieces.empty()) return doc_size;
  const FedPiece* piece = &pieces.front();
  for (const FedPiece& p : pieces) {
    if (p.fed_start <= fed_offset) piece = &p;
  }
  if (piece == &pieces.front()) return piece->doc_start;
  return piece->doc_start + (fed_offset - piece->fed_start);
}

}  // namespace velmora
