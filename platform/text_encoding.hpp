// Text conversions between UTF-8 (everything inside the program) and what the system's
// narrow and wide APIs take. Identity on POSIX, where file names are UTF-8 bytes.
#pragma once

#include <filesystem>
#include <string>

// UTF-8 to the ANSI code page of the narrow (A) functions. Characters the code page lacks
// become '?', so paths and command lines go through utf8ToWide and the W functions instead.
std::string utf8ToNative(const std::string& utf8);
// The reverse: system narrow text (paths, program output) to UTF-8.
std::string nativeToUtf8(const std::string& native);
// UTF-8 to UTF-16 (Win32 W functions); on POSIX a plain widening of code points.
std::wstring utf8ToWide(const std::string& utf8);
std::string wideToUtf8(const std::wstring& wide);

// Appends one code point (at most U+10FFFF) in UTF-8.
inline void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A path as UTF-8 text, for messages (std::filesystem::path::string() is the ANSI code page on
// Windows).
inline std::string pathToUtf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}
