#include "base/error.h"

namespace velmora {

// Only the last "%w" is the placeholder: every message format of the program
// puts the cause last, and the text before it may already hold values filled in
// by Format (a server address typed by the user) that happen to contain "%w".
Error Error::Wrap(std::string_view format, const Error& cause) {
  std::string text(format);
  if (size_t at = text.rfind("%w"); at != std::string::npos) {
    text.replace(at, 2, cause.message());
  }
  Error wrapped(std::move(text));
  wrapped.cause_ = std::make_shared<const Error>(cause);
  return wrapped;
}

bool Error::Is(std::string_view message) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->message() == message) return true;
  }
  return false;
}

namespace detail {

std::string FormatWith(std::string_view format,
                       std::initializer_list<std::string> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      char verb = format[i + 1];
      if (verb == '%') {
        out += '%';
        ++i;
        continue;
      }
      if ((verb == 'd' || verb == 's' || verb == 'v') && next != args.end()) {
        out += *next++;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace detail

}  // namespace velmora
