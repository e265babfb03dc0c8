#ifndef VELMORA_NET_HTTP_MESSAGE_H_
#define VELMORA_NET_HTTP_MESSAGE_H_

#include <string>
#include <string_view>

namespace velmora {

// True when `text` is one HTTP token (a header name, a method): at least one
// byte, each a letter, a digit or one of !#$%&'*+-.^_`|~.
bool IsHttpToken(std::string_view text);

// True when `value` may stand in a header line as it is: no control byte other
// than tab, no DEL. A line feed in a value would start a header line of the
// sender's choosing.
bool IsHttpHeaderValue(std::string_view value);

// The token of an "Authorization" header of the form "Bearer <token>" (scheme
// matched without regard to case, white space around both trimmed); "" for any
// other form.
std::string BearerToken(std::string_view authorization);

}  // namespace velmora

#endif  // VELMORA_NET_HTTP_MESSAGE_H_
