#ifndef VELMORA_BASE_XML_DECLARATION_H_
#define VELMORA_BASE_XML_DECLARATION_H_

// Pieces of the XML tokenizer that do not depend on the parser underneath
// (expat or XmlLite): the checks made before a document reaches it, and the
// form of its error messages. For the tokenizer backends only.

#include <cstddef>
#include <string>
#include <string_view>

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

}  // namespace velmora

#endif  // VELMORA_BASE_XML_DECLARATION_H_
