#ifndef VELMORA_READER_TOOL_RUNNERS_H_
#define VELMORA_READER_TOOL_RUNNERS_H_

#include <string>
#include <string_view>

namespace velmora {

// The path of a libimobiledevice tool's executable: the search path first, then the
// folder of the program's own executable and the usual install folders; "" when none
// holds it. On Windows ".exe" is appended unless the name already ends with it.
std::string findToolBinary(std::string_view name);

}  // namespace velmora

#endif  // VELMORA_READER_TOOL_RUNNERS_H_
