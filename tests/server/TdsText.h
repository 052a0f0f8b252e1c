// Text helpers of the test server: UTF-8/UTF-16 and code page 1252.
// The server shares no code with the driver on purpose, so it has its own.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tds {

std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);
// 8-bit text in code page 1252 (the default collation's code page); characters
// without a 1252 form become '?'.
std::string Utf16ToCp1252(std::u16string_view s);
std::u16string Cp1252ToUtf16(std::string_view s);

std::string ToUpperAscii(std::string_view s);
std::string ToLowerAscii(std::string_view s);
bool EqualsNoCase(std::string_view a, std::string_view b);
// A T-SQL name in brackets: [a]]b].
std::string Bracketed(std::string_view name);

}  // namespace tds
