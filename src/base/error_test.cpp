/*
 * Checks the error helpers: Error::Wrap and its cause chain, the small printf-like Format, and the
 * Result and Status types that carry a value or an error. Format and Wrap are meant to work in
 * sequence, so the tests pin what each leaves alone: Format keeps "%w" for Wrap, and Wrap keeps
 * the other verbs.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace velmora {
namespace {

TEST(ErrorTest, WrapPutsTheCauseTextWherePercentWStandsAndKeepsTheCause) {
  struct Case {
    const char* name;
    const char* format;
    const char* want;
  };
  // Wrap replaces the last "%w" only, so "%w / %w" with cause EOF becomes "%w / EOF". Rows without
  // a placeholder keep their text, yet the loop still expects the cause to be attached.
  const Case cases[] = {
      {"at the end", "không đọc được header usbmux: %w",
       "không đọc được header usbmux: EOF"},
      {"in the middle", "lỗi (%w) khi đọc", "lỗi (EOF) khi đọc"},
      {"alone", "%w", "EOF"},
      {"only the last one: earlier text may be a filled-in value", "%w / %w",
       "%w / EOF"},
      {"a server address holding %w", "máy chủ http://h/%wx: %w",
       "máy chủ http://h/%wx: EOF"},
      {"without placeholder", "phản hồi không hợp lệ", "phản hồi không hợp lệ"},
      {"other verbs untouched", "%d%s %v: %w", "%d%s %v: EOF"},
      {"percent at the end", "100%", "100%"},
  };
  Error cause("EOF");
  for (const Case& c : cases) {
    Error e = Error::Wrap(c.format, cause);
    EXPECT_EQ(e.message(), c.want) << c.name;
    ASSERT_NE(e.cause(), nullptr) << c.name;
    EXPECT_EQ(e.cause()->message(), "EOF") << c.name;
  }
}

TEST(ErrorTest, CauseChainIsKeptAndSearchedByIs) {
  Error root("connection refused");
  // The "%s" stays in the text because Wrap fills no verb but "%w".
  Error mid = Error::Wrap("không kết nối được tới máy chủ %s: %w", root);
  Error top = Error::Wrap("tra khóa trực tuyến lỗi: %w", mid);
  EXPECT_EQ(top.message(),
            "tra khóa trực tuyến lỗi: không kết nối được tới máy chủ %s: "
            "connection refused");
  ASSERT_NE(top.cause(), nullptr);
  ASSERT_NE(top.cause()->cause(), nullptr);
  EXPECT_EQ(top.cause()->cause()->message(), "connection refused");
  EXPECT_EQ(top.cause()->cause()->cause(), nullptr);
  EXPECT_TRUE(top.Is("connection refused"));
  EXPECT_TRUE(top.Is(mid.message()));
  EXPECT_TRUE(top.Is(top.message()));
  // Is compares whole messages, so a prefix does not match.
  EXPECT_FALSE(top.Is("connection"));
  EXPECT_FALSE(root.Is("tra khóa trực tuyến lỗi: %w"));

  // Copies share the chain; the original may go away first.
  auto holder = std::make_unique<Error>(Error::Wrap("a: %w", root));
  // The copy holds its own reference to the cause, so the chain outlives the error destroyed on
  // the next line.
  Error copy = *holder;
  holder.reset();
  ASSERT_NE(copy.cause(), nullptr);
  EXPECT_EQ(copy.cause()->message(), "connection refused");

  EXPECT_EQ(Error().message(), "");
  EXPECT_EQ(Error().cause(), nullptr);
}

TEST(FormatTest, FillsDecimalTextAndValueVerbsInOrder) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // Arguments are used up strictly in order, and only by a verb that Format knows: in "%x %d" with
  // 3, "%x" takes nothing and "%d" gets the 3. Inserted text is not scanned again, so "%s %d" with
  // "%d" and 2 gives "%d 2". A verb left without an argument stays as written.
  const Case cases[] = {
      {"decimal", Format("phản hồi (HTTP %d)", 500), "phản hồi (HTTP 500)"},
      {"negative and 64-bit",
       Format("%d %d", -1, int64_t{-9223372036854775807 - 1}),
       "-1 -9223372036854775808"},
      {"unsigned", Format("%d", uint64_t{18446744073709551615u}),
       "18446744073709551615"},
      {"text", Format("máy chủ %s", std::string("https://a.example")),
       "máy chủ https://a.example"},
      {"text view and literal", Format("%s-%s", std::string_view("a"), "b"),
       "a-b"},
      {"value verb", Format("%v|%v|%v", 7, true, "x"), "7|true|x"},
      {"bool false", Format("%v", false), "false"},
      {"error value", Format("Lỗi HTTP server: %v", Error("bind: in use")),
       "Lỗi HTTP server: bind: in use"},
      {"percent escape", Format("100%% xong %d%%", 5), "100% xong 5%"},
      {"wrap verb left", Format("gửi %s thất bại: %w", "x"),
       "gửi x thất bại: %w"},
      {"missing argument keeps the verb", Format("%d và %d", 1), "1 và %d"},
      {"extra argument ignored", Format("%d", 1, 2), "1"},
      {"unknown verb kept", Format("%x %d", 3), "%x 3"},
      {"trailing percent", Format("50%", 1), "50%"},
      {"argument is not rescanned", Format("%s %d", "%d", 2), "%d 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ResultTest, HoldsAValueOrAnError) {
  Result<std::string> good(std::string("abc"));
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(static_cast<bool>(good));
  EXPECT_EQ(good.value(), "abc");
  EXPECT_EQ(good->size(), 3u);
  EXPECT_EQ(*good, "abc");
  // Calling value() on an rvalue moves the string out instead of copying it; good still reports
  // ok() afterwards, but its content is no longer to be relied on.
  std::string moved = std::move(good).value();
  EXPECT_EQ(moved, "abc");

  Result<std::string> bad(Error("hỏng"));
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(static_cast<bool>(bad));
  EXPECT_EQ(bad.error().message(), "hỏng");

  // Move-only values are held too.
  Result<std::unique_ptr<int>> owned(std::make_unique<int>(5));
  ASSERT_TRUE(owned.ok());
  // The first * reaches the unique_ptr inside the Result, the second the int it owns.
  EXPECT_EQ(**owned, 5);

  Status ok = Status::Ok();
  EXPECT_TRUE(ok.ok());
  // An Error converts implicitly to a failed Status, which lets a function return either one
  // directly.
  Status failed = Error::Wrap("lỗi: %w", Error("x"));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "lỗi: x");
  // Success is a separate flag, not an empty message, so a default Status is ok.
  EXPECT_TRUE(Status().ok());
}

}  // namespace
}  // namespace velmora
