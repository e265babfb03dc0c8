#ifndef VELMORA_MAIN_PAGE_H_
#define VELMORA_MAIN_PAGE_H_

#include <string_view>

namespace velmora {

// The page document, built into the program; served unchanged for "/" and
// "/index.html".
std::string_view IndexPage();

}  // namespace velmora

#endif  // VELMORA_MAIN_PAGE_H_
