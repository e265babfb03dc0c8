#include "net/http_message.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

TEST(HttpTokenTest, NamesAndValues) {
  struct Case {
    std::string text;
    bool token;
    bool value;
  };
  const Case cases[] = {
      {"Content-Type", true, true},
      {"x!#$%&'*+-.^_`|~9", true, true},
      {"", false, true},
      {"two words", false, true},
      {"a:b", false, true},
      {"tab\there", false, true},
      {"line\r\nX-Injected: 1", false, false},
      {"nul" + std::string(1, '\0'), false, false},
      {"del\x7f", false, false},
      {"caf\xc3\xa9", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsHttpToken(c.text), c.token) << c.text;
    EXPECT_EQ(IsHttpHeaderValue(c.text), c.value) << c.text;
  }
}

TEST(HttpTokenTest, BearerToken) {
  struct Case {
    std::string header;
    std::string token;
  };
  const Case cases[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"  BEARER   abc  ", "abc"},
      {"Bearer ", ""},
      {"Bearer", ""},
      {"Basic dXNlcjpwdw==", ""},
      {"Bearerabc", ""},
      {"", ""},
      {"Bearer a b", "a b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BearerToken(c.header), c.token) << "[" << c.header << "]";
  }
}

}  // namespace
}  // namespace velmora
