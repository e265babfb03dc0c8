#ifndef VELMORA_BASE_TEXT_CASE_H_
#define VELMORA_BASE_TEXT_CASE_H_

// The Unicode case data behind text.h, one code point at a time: utf8proc on
// POSIX hosts, the system's NLS functions on Windows. Internal to src/base.

namespace velmora {

// The simple (one-to-one) upper- and lower-case mappings; a code point without
// one, or whose full mapping has several code points, maps to itself.
char32_t SimpleUpperCase(char32_t c);
char32_t SimpleLowerCase(char32_t c);

// A code point's simple case folding as far as comparisons need it: two code
// points are equal without regard to case when their folds are equal.
inline char32_t SimpleCaseFold(char32_t c) {
  return SimpleLowerCase(SimpleUpperCase(c));
}

}  // namespace velmora

#endif  // VELMORA_BASE_TEXT_CASE_H_
