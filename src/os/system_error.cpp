/*
 * Looks numbers up in the generic category, so they must be errno values, not GetLastError codes.
 */
#include "os/system_error.h"

#include <system_error>

namespace velmora {

std::string SystemErrorText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

Error SystemError(std::string_view what, int err) {
  return Error(std::string(what) + ": " + SystemErrorText(err));
}

}  // namespace velmora
