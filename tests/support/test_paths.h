#ifndef VELMORA_TESTS_SUPPORT_TEST_PATHS_H_
#define VELMORA_TESTS_SUPPORT_TEST_PATHS_H_

#include <string>

namespace velmora::test {

// Absolute path of a file under the source tree, e.g. "tests/fixtures/x.xml".
inline std::string SourcePath(const std::string& relative) {
  return std::string(VELMORA_SOURCE_DIR) + "/" + relative;
}
// Absolute path of a file under the build tree, e.g. "src/main/velmora-pc".
inline std::string BuildPath(const std::string& relative) {
  return std::string(VELMORA_BINARY_DIR) + "/" + relative;
}

}  // namespace velmora::test

#endif  // VELMORA_TESTS_SUPPORT_TEST_PATHS_H_
