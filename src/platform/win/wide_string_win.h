// UTF-8 <-> UTF-16 conversion at the border of the Windows layer: texts are
// UTF-8 inside the program and UTF-16 in every Win32 call.
#ifndef ZQ_PLATFORM_WIN_WIDE_STRING_WIN_H_
#define ZQ_PLATFORM_WIN_WIDE_STRING_WIN_H_

#include <string>
#include <string_view>

namespace zq::platform {

// |text| (UTF-8) as UTF-16. Embedded NULs are kept; each invalid UTF-8
// sequence becomes U+FFFD. Empty for empty input or input longer than
// INT_MAX bytes.
std::wstring Utf8ToWide(std::string_view text);

// |text| (UTF-16) as UTF-8. Embedded NULs are kept; an unpaired surrogate
// becomes U+FFFD. Empty for empty input or input longer than INT_MAX units.
std::string WideToUtf8(std::wstring_view text);

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_WIN_WIDE_STRING_WIN_H_
