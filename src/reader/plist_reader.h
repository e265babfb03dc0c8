#ifndef VELMORA_READER_PLIST_READER_H_
#define VELMORA_READER_PLIST_READER_H_

#include <string_view>

#include "base/any_value.h"
#include "base/error.h"

namespace velmora {

// Parses one XML property list held in memory. Everything before the root
// element that is not an element (a declaration, a DOCTYPE line, comments, a
// line of text a tool printed ahead of its XML) is skipped, and so are <plist>
// wrappers; the first other element is the root. A dict root is returned as the
// map itself; any other root as {"value": root}. Nothing after the root element
// is read. On malformed XML fails with the tokenizer's message, which gives the
// line and column (mismatched or unclosed tags, an undefined entity, an entity
// declaration, invalid UTF-8, a declared encoding other than UTF-8 or version
// other than 1.0; see xml/xml_tokenizer.h); with "plist lồng quá sâu (vượt 512
// cấp)" when elements nest deeper than 512 levels; and with "không tìm thấy
// phần tử gốc trong XML plist" when there is no root element. Value problems
// never fail (see the element table in the .cpp). Thread-safe.
Result<AnyMap> ParsePlistBytes(std::string_view bytes);

}  // namespace velmora

#endif  // VELMORA_READER_PLIST_READER_H_
