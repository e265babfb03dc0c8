#ifndef VELMORA_BASE_WINDOWS_TEXT_H_
#define VELMORA_BASE_WINDOWS_TEXT_H_

// Text conversions that the Windows backends of src/base share: Windows
// functions take UTF-16, the program's texts are UTF-8. Internal to src/base;
// only *_windows.cpp files include it.

#include <string>
#include <string_view>

namespace velmora {

// UTF-8 to UTF-16; ill-formed UTF-8 becomes U+FFFD.
std::wstring WidenUtf8(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string NarrowUtf16(std::wstring_view text);
// The system's message for a Windows error code, without the trailing period
// and line break ("The system cannot find the file specified"); "error N"
// when the system has none.
std::string WindowsErrorText(unsigned long code);
// The message for `code` in the message table of the loaded module `module`
// (such as L"winhttp.dll"), trimmed the same way; "" when it has none.
std::string WindowsModuleErrorText(const wchar_t* module, unsigned long code);

}  // namespace velmora

#endif  // VELMORA_BASE_WINDOWS_TEXT_H_
