// Win32 text conversions through MultiByteToWideChar / WideCharToMultiByte.
#include "platform/text_encoding.hpp"

#include <windows.h>

namespace {

// Converts in two passes. The first call, with a null buffer, returns the length needed in wchar_t
// units; the second fills a buffer of exactly that size. Empty input and a failed size query both
// give an empty string.
std::wstring toWide(const std::string& text, UINT codePage) {
    if (text.empty())
        return {};
    const int n = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0)
        return {};
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// Uses the same two passes in the other direction. The null default-character arguments leave the
// choice of substitute to the system.
std::string fromWide(const std::wstring& wide, UINT codePage) {
    if (wide.empty())
        return {};
    const int n = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
    if (n <= 0)
        return {};
    std::string text(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr,
                        nullptr);
    return text;
}

}  // namespace

// Each Win32 call converts only between one code page and UTF-16, so both narrow conversions pass
// through UTF-16.
std::string utf8ToNative(const std::string& utf8) {
    return fromWide(toWide(utf8, CP_UTF8), CP_ACP);
}

std::string nativeToUtf8(const std::string& native) {
    return fromWide(toWide(native, CP_ACP), CP_UTF8);
}

std::wstring utf8ToWide(const std::string& utf8) {
    return toWide(utf8, CP_UTF8);
}

std::string wideToUtf8(const std::wstring& wide) {
    return fromWide(wide, CP_UTF8);
}
