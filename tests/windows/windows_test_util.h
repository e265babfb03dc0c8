#ifndef VELMORA_TESTS_WINDOWS_WINDOWS_TEST_UTIL_H_
#define VELMORA_TESTS_WINDOWS_WINDOWS_TEST_UTIL_H_

#include <string>

#include "os/process.h"

namespace velmora::test {

// The folder of the running test executable, with a trailing backslash.
inline std::string OwnFolder() {
  std::string self = OwnExecutablePath();
  return self.substr(0, self.find_last_of("/\\") + 1);
}

// The stand-in tool built beside the tests (tool_double.cpp).
inline std::string ToolDouble() {
  return OwnFolder() + "velmora_tool_double.exe";
}

}  // namespace velmora::test

#endif  // VELMORA_TESTS_WINDOWS_WINDOWS_TEST_UTIL_H_
