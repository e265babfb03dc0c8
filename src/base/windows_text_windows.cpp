/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into UTF-8 messages. Each
 * conversion calls the system twice, first for the length and then to fill a string of that size.
 * Both error functions go through formatMessage, which narrows and trims the system's text.
 */
#include <windows.h>

#include "base/error.h"
#include "base/windows_text.h"

namespace velmora {

std::wstring WidenUtf8(std::string_view text) {
  // The system call treats a length of 0 as an error, so empty text is answered first.
  if (text.empty()) return {};
  // Passing an explicit length keeps a terminating NUL out of the count n.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(),
                              static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      out.data(), n);
  return out;
}

std::string NarrowUtf16(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                              static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

// FormatMessageW's text for `code` from `flags` and `source`, without the
// trailing period and line break; "" when there is none.
std::string formatMessage(DWORD flags, const void* source, DWORD code,
                          DWORD language) {
  // The system allocates this buffer and stores its address here, so LocalFree has to release it.
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
      source, code, language, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) text = NarrowUtf16(std::wstring_view(buf, n));
  if (buf != nullptr) LocalFree(buf);
  // Trailing dots, spaces and line breaks go in any order and number: "Wait...\r\n" becomes
  // "Wait".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' ||
                           text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

std::string WindowsErrorText(unsigned long code) {
  std::string text =
      formatMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code,
                    MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  // No English text installed: the system's own language, then the number.
  if (text.empty()) {
    text = formatMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0);
  }
  // Widening to 64 bits keeps high codes positive: 0x80070005 prints as 2147942405.
  if (text.empty()) text = Format("error %d", static_cast<int64_t>(code));
  return text;
}

std::string WindowsModuleErrorText(const wchar_t* module, unsigned long code) {
  // GetModuleHandleW finds only modules already loaded and takes no reference, so nothing is
  // released here.
  return formatMessage(FORMAT_MESSAGE_FROM_HMODULE, GetModuleHandleW(module),
                       code, 0);
}

}  // namespace velmora
