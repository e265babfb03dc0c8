#ifndef VELMORA_BASE_TEXT_H_
#define VELMORA_BASE_TEXT_H_

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Removes leading and trailing Unicode white space (the White_Space property:
// tab, line feed, vertical tab, form feed, carriage return, space, U+0085,
// U+00A0 and the other Unicode space and line separators). Bytes that are not
// valid UTF-8 are never white space. The result views `text`.
std::string_view TrimSpace(std::string_view text);
// True when nothing is left after trimming.
bool IsBlank(std::string_view text);
// True for a code point of the White_Space property.
bool IsUnicodeSpace(char32_t c);

// Simple Unicode case mappings, code point by code point; bytes that are not
// valid UTF-8 are kept as they are.
std::string ToUpper(std::string_view text);
std::string ToLower(std::string_view text);
// Compares without regard to letter case (Unicode simple case folding).
bool EqualFold(std::string_view a, std::string_view b);
// True when `text` begins with `prefix` without regard to ASCII or Unicode
// case.
bool HasPrefixFold(std::string_view text, std::string_view prefix);
// Equal without regard to ASCII letter case: A to Z match a to z, and every
// other byte matches only itself. For protocol words (header names, encoding
// names, origins), where EqualFold would let a non-ASCII letter such as U+017F
// (long s, folds to s) or U+212A (Kelvin sign, folds to k) pass for an ASCII
// one.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// The first of `texts` that is not blank, trimmed; "" when all are blank.
std::string firstNonEmptyStr(std::initializer_list<std::string_view> texts);

// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string Base64Encode(std::string_view octets);
// Strict decoding: only the standard alphabet, length a multiple of four,
// padding only at the end. Returns nullopt on any violation; "" decodes to "".
std::optional<std::string> Base64DecodeStrict(std::string_view text);

// True when `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);
// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view text);
// Decodes one code point at `text[pos]`; returns the code point and advances
// `pos` by its length. An ill-formed sequence yields nullopt and advances `pos`
// by one.
std::optional<char32_t> DecodeUtf8(std::string_view text, size_t& pos);
// Appends the UTF-8 encoding of `c`.
void AppendUtf8(std::string& out, char32_t c);

}  // namespace velmora

#endif  // VELMORA_BASE_TEXT_H_
