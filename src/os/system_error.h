#ifndef VELMORA_OS_SYSTEM_ERROR_H_
#define VELMORA_OS_SYSTEM_ERROR_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora {

// The system's text for an error number (errno, or a Winsock stand-in that uses
// the same numbers), such as "No such file or directory". The one place where
// error numbers become texts.
std::string SystemErrorText(int err);

// "WHAT: TEXT" for `err`, as an Error without a cause.
Error SystemError(std::string_view what, int err);

}  // namespace velmora

#endif  // VELMORA_OS_SYSTEM_ERROR_H_
