#include "base/error.h"

namespace velmora {

Error Error::Wrap(std::string_view format, const Error& cause) {
  std::string text;
  text.reserve(format.size() + cause.message().size());
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'w') {
      text += cause.message();
      ++i;
    } else {
      text += format[i];
    }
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
