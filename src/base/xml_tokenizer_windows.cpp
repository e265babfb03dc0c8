#include <windows.h>
// After windows.h; initguid.h makes this file define IID_IXmlReader.
#include <initguid.h>
#include <objidl.h>
#include <shlwapi.h>
#include <xmllite.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/windows_text.h"
#include "base/xml_tokenizer.h"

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

constexpr std::string_view kFedDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

constexpr const char* kUnclosed =
    "dữ liệu kết thúc giữa chừng, còn phần tử hoặc thẻ chưa đóng";
constexpr const char* kBadCharacter =
    "ký tự không hợp lệ (UTF-8 hỏng, ký tự ngoài phạm vi XML hoặc cú pháp sai)";

bool isXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isAsciiAlpha(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool equalsAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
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
    if ((static_cast<unsigned char>(doc[i]) & 0xC0) != 0x80) ++column;
  }
  return Format("dòng %d, cột %d", line, column);
}

Error syntaxError(std::string_view doc, size_t offset, std::string_view what) {
  return Error(
      Format("XML không hợp lệ (%s): %s", describePosition(doc, offset), what));
}

// Checks an XML declaration `<?xml ...?>`: version is required and must be 1.0;
// an encoding, if given, must be UTF-8; standalone, if given, yes or no.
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
    if (!equalsAsciiFold(seen[k].value, "UTF-8")) {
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

// The end (one past '>') of the DOCTYPE declaration that starts at `start`, or
// npos when the input ends first. Refuses an entity declaration in the
// internal subset (`entity_at` and `entity_name` then say which).
size_t findDoctypeEnd(std::string_view doc, size_t start, size_t& entity_at,
                      std::string& entity_name) {
  bool in_subset = false;
  size_t i = start + 9;  // after "<!DOCTYPE"
  while (i < doc.size()) {
    char c = doc[i];
    if (c == '"' || c == '\'') {
      size_t close = doc.find(c, i + 1);
      if (close == std::string_view::npos) return close;
      i = close + 1;
      continue;
    }
    if (in_subset) {
      if (doc.compare(i, 4, "<!--") == 0) {
        size_t close = doc.find("-->", i + 4);
        if (close == std::string_view::npos) return close;
        i = close + 3;
        continue;
      }
      if (doc.compare(i, 2, "<?") == 0) {
        size_t close = doc.find("?>", i + 2);
        if (close == std::string_view::npos) return close;
        i = close + 2;
        continue;
      }
      if (doc.compare(i, 8, "<!ENTITY") == 0) {
        size_t p = i + 8;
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
        entity_at = i;
        entity_name.assign(doc.substr(name_start, p - name_start));
        return std::string_view::npos;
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

// The offset of the first byte in `text` that does not start a well-formed
// UTF-8 sequence of an XML character, or npos.
size_t firstBadCharacter(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x20 && c < 0x80) {
      ++pos;
      continue;
    }
    auto cp = DecodeUtf8(text, pos);
    bool ok = cp && (*cp == 0x9 || *cp == 0xA || *cp == 0xD ||
                     (*cp >= 0x20 && *cp <= 0xD7FF) ||
                     (*cp >= 0xE000 && *cp <= 0xFFFD) || *cp >= 0x10000);
    if (!ok) return start;
  }
  return std::string_view::npos;
}

class XmlLiteRun {
 public:
  XmlLiteRun(std::string_view doc, XmlHandler& handler)
      : doc_(doc), handler_(handler) {}
  Status Run();

 private:
  struct Piece {
    size_t fed_start;  // offset in the bytes XmlLite reads
    size_t doc_start;  // where they come from in the document
  };
  // Appends doc_[start, end) to the fed bytes; false when a bad character cut
  // it (nothing more is fed then).
  bool feed(size_t start, size_t end);
  Status prepare();
  Status read();
  size_t docOffset(size_t fed_offset) const;
  size_t fedOffsetOf(UINT line, UINT column) const;
  Error unclosedError() const;
  Error readerError(HRESULT hr, IXmlReader* reader) const;

  std::string_view doc_;
  XmlHandler& handler_;
  std::string fed_;
  std::vector<Piece> pieces_;
  size_t bad_at_ = std::string_view::npos;  // document offset of the cut
};

bool XmlLiteRun::feed(size_t start, size_t end) {
  std::string_view part = doc_.substr(start, end - start);
  size_t bad = firstBadCharacter(part);
  if (bad != std::string_view::npos) {
    part = part.substr(0, bad);
    bad_at_ = start + bad;
  }
  pieces_.push_back({fed_.size(), start});
  fed_.append(part);
  return bad == std::string_view::npos;
}

Status XmlLiteRun::prepare() {
  size_t pos = doc_.find('<');
  pieces_.push_back({0, pos == std::string_view::npos ? 0 : pos});
  fed_.append(kFedDeclaration);
  if (pos != std::string_view::npos && doc_.compare(pos, 5, "<?xml") == 0 &&
      pos + 5 < doc_.size() &&
      (isXmlSpace(doc_[pos + 5]) || doc_[pos + 5] == '?')) {
    size_t close = doc_.find("?>", pos + 5);
    if (close == std::string_view::npos) {
      return syntaxError(doc_, doc_.size(),
                         "dữ liệu kết thúc giữa chừng, khai báo XML chưa đóng");
    }
    if (Status s = checkDeclaration(doc_, pos, close); !s.ok()) return s;
    pos = close + 2;
  }
  while (true) {
    pos = doc_.find('<', pos);
    if (pos == std::string_view::npos) return Status::Ok();
    size_t end = std::string_view::npos;
    if (doc_.compare(pos, 4, "<!--") == 0) {
      end = doc_.find("-->", pos + 4);
      if (end != std::string_view::npos) end += 3;
    } else if (doc_.compare(pos, 5, "<?xml") == 0 && pos + 5 < doc_.size() &&
               (isXmlSpace(doc_[pos + 5]) || doc_[pos + 5] == '?')) {
      return syntaxError(doc_, pos, "khai báo XML không nằm ở đầu tài liệu");
    } else if (doc_.compare(pos, 2, "<?") == 0) {
      end = doc_.find("?>", pos + 2);
      if (end != std::string_view::npos) end += 2;
    } else if (doc_.compare(pos, 9, "<!DOCTYPE") == 0) {
      size_t entity_at = std::string_view::npos;
      std::string entity_name;
      end = findDoctypeEnd(doc_, pos, entity_at, entity_name);
      if (entity_at != std::string_view::npos) {
        return syntaxError(
            doc_, entity_at,
            Format("khai báo thực thể \"%s\" không được chấp nhận",
                   entity_name));
      }
    } else {
      // The first element: the rest goes as it is.
      feed(pos, doc_.size());
      return Status::Ok();
    }
    if (end == std::string_view::npos) {
      // Cut short inside the prolog.
      feed(pos, doc_.size());
      return Status::Ok();
    }
    if (!feed(pos, end)) return Status::Ok();
    pos = end;
  }
}

size_t XmlLiteRun::docOffset(size_t fed_offset) const {
  if (pieces_.empty()) return doc_.size();
  const Piece* piece = &pieces_.front();
  for (const Piece& p : pieces_) {
    if (p.fed_start <= fed_offset) piece = &p;
  }
  // The declaration XmlLite saw is ours; positions in it point at the start.
  if (piece == &pieces_.front()) return piece->doc_start;
  return piece->doc_start + (fed_offset - piece->fed_start);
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

// Input that ends inside markup is reported where that markup starts; input
// that ends between tags, at its end.
Error XmlLiteRun::unclosedError() const {
  std::string_view seen =
      doc_.substr(0, bad_at_ == std::string_view::npos ? doc_.size() : bad_at_);
  size_t open = seen.rfind('<');
  size_t close = seen.rfind('>');
  size_t at = seen.size();
  if (open != std::string_view::npos &&
      (close == std::string_view::npos || close < open)) {
    at = open;
  }
  return syntaxError(doc_, at, kUnclosed);
}

Error XmlLiteRun::readerError(HRESULT hr, IXmlReader* reader) const {
  UINT line = 0, column = 0;
  reader->GetLineNumber(&line);
  reader->GetLinePosition(&column);
  size_t at = docOffset(fedOffsetOf(line, column));
  if (bad_at_ != std::string_view::npos) {
    // The reader met the cut before the bad character (or the markup that the
    // cut left unfinished): the bad character is the fault.
    size_t markup = doc_.rfind('<', bad_at_);
    if (markup == std::string_view::npos || at >= markup) {
      return syntaxError(doc_, bad_at_, kBadCharacter);
    }
  }
  switch (hr) {
    case kInputEnd:
      return unclosedError();
    case kElementMatch:
      return syntaxError(doc_, at, "thẻ đóng không khớp với thẻ mở");
    case kUndeclaredEntity:
    case kNoExternalEntityRef:
      return syntaxError(doc_, at, "thực thể không xác định");
    case kDigit:
    case kHexDigit:
    case kInvalidDecimal:
    case kInvalidHexadecimal:
    case kInvalidUnicode:
      return syntaxError(doc_, at, "tham chiếu ký tự không hợp lệ");
    case kXmlCharacter:
    case kEncoding:
    case kEncodingSwitch:
    case kInvalidEncoding:
      return syntaxError(doc_, at, kBadCharacter);
    case kUniqueAttribute:
      return syntaxError(doc_, at, "thuộc tính lặp lại");
    case kMoreData:
      return syntaxError(doc_, at, "có nội dung sau phần tử gốc");
    case kLeadingXml:
    case kXmlDecl:
      return syntaxError(doc_, at, "khai báo XML không nằm ở đầu tài liệu");
    default:
      return syntaxError(doc_, at, Format("lỗi cú pháp (XmlLite 0x%s)", [&] {
                           char buf[16];
                           std::snprintf(buf, sizeof buf, "%08lX",
                                         static_cast<unsigned long>(hr));
                           return std::string(buf);
                         }()));
  }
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

Status XmlLiteRun::read() {
  ComPtr<IStream> stream;
  *stream.out() = SHCreateMemStream(reinterpret_cast<const BYTE*>(fed_.data()),
                                    static_cast<UINT>(fed_.size()));
  ComPtr<IXmlReader> reader;
  if (stream.get() == nullptr ||
      FAILED(CreateXmlReader(
          IID_IXmlReader, reinterpret_cast<void**>(reader.out()), nullptr)) ||
      FAILED(reader->SetProperty(XmlReaderProperty_DtdProcessing,
                                 DtdProcessing_Parse)) ||
      FAILED(reader->SetProperty(XmlReaderProperty_XmlResolver, 0)) ||
      FAILED(reader->SetInput(stream.get()))) {
    return Error("không tạo được bộ đọc XML (XmlLite)");
  }
  int64_t depth = 0;
  for (;;) {
    XmlNodeType type = XmlNodeType_None;
    HRESULT hr = reader->Read(&type);
    if (hr == S_FALSE) break;  // end of input
    if (FAILED(hr)) return readerError(hr, reader.get());
    const wchar_t* value = nullptr;
    UINT length = 0;
    switch (type) {
      case XmlNodeType_Element: {
        if (FAILED(reader->GetLocalName(&value, &length))) {
          return readerError(E_FAIL, reader.get());
        }
        std::string name = NarrowUtf16(std::wstring_view(value, length));
        bool empty = reader->IsEmptyElement() != FALSE;
        if (!handler_.StartElement(name)) return Status::Ok();
        if (empty) {
          if (!handler_.EndElement(name)) return Status::Ok();
        } else {
          ++depth;
        }
        break;
      }
      case XmlNodeType_EndElement: {
        if (FAILED(reader->GetLocalName(&value, &length))) {
          return readerError(E_FAIL, reader.get());
        }
        --depth;
        if (!handler_.EndElement(
                NarrowUtf16(std::wstring_view(value, length)))) {
          return Status::Ok();
        }
        break;
      }
      case XmlNodeType_Text:
      case XmlNodeType_CDATA:
      case XmlNodeType_Whitespace: {
        if (depth == 0) break;
        if (FAILED(reader->GetValue(&value, &length))) {
          return readerError(E_FAIL, reader.get());
        }
        if (length > 0 &&
            !handler_.Text(NarrowUtf16(std::wstring_view(value, length)))) {
          return Status::Ok();
        }
        break;
      }
      default:
        break;  // declaration, DOCTYPE, comments, processing instructions
    }
  }
  if (bad_at_ != std::string_view::npos) {
    return syntaxError(doc_, bad_at_, kBadCharacter);
  }
  if (depth > 0) return unclosedError();
  return Status::Ok();
}

}  // namespace

Status TokenizeXml(std::string_view bytes, XmlHandler& handler) {
  XmlLiteRun run(bytes, handler);
  return run.Run();
}

}  // namespace velmora
