/*
 * Tests the text conversions between UTF-8 and wide strings and between UTF-8 and the native
 * encoding. Valid text, including CJK characters and an emoji outside the basic plane, which takes
 * two units where wchar_t is 16 bits, must convert both ways and round-trip unchanged. Malformed
 * UTF-8 must turn into a replacement character without producing a zero character, and the text
 * after the broken bytes must survive. ASCII paths and options must pass through the native
 * conversions unchanged.
 */
#include "platform/text_encoding.hpp"

#include <gtest/gtest.h>

TEST(TextEncoding, WideRoundTripKeepsEveryCharacter) {
    const struct {
        const char* utf8;
        const wchar_t* wide;
    } cases[] = {
        {"", L""},
        {"esptool.exe --port COM5", L"esptool.exe --port COM5"},
        {"烧录成功", L"烧录成功"},
        {"D:\\固件\\C3.bin", L"D:\\固件\\C3.bin"},
        {"MAC地址: 58:cf:79", L"MAC地址: 58:cf:79"},
        {"emoji 😀 outside the basic plane", L"emoji 😀 outside the basic plane"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(utf8ToWide(c.utf8), std::wstring(c.wide));
        EXPECT_EQ(wideToUtf8(c.wide), std::string(c.utf8));
        EXPECT_EQ(wideToUtf8(utf8ToWide(c.utf8)), std::string(c.utf8));
    }
}

TEST(TextEncoding, MalformedUtf8BecomesReplacementCharacters) {
    const struct {
        const char* name;
        std::string utf8;
    } cases[] = {
        {"stray byte", "a\xFF" "b"},
        {"cut-off sequence", "a\xE7\x83"},
        {"overlong NUL", "a\xC0\x80" "b"},
        {"lead byte followed by ASCII", "a\xE7" "bc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring wide = utf8ToWide(c.utf8);
        // Every malformed case begins with 'a' followed by the broken bytes, so the first two
        // units must be 'a' and U+FFFD.
        EXPECT_EQ(wide.substr(0, 2), L"a\uFFFD");
        // Guards against the overlong pair C0 80 being decoded as a real NUL.
        EXPECT_EQ(wide.find(L'\0'), std::wstring::npos);
        // Whatever follows the broken sequence survives.
        if (c.utf8.back() == 'b' || c.utf8.back() == 'c')
            EXPECT_EQ(wide.back(), static_cast<wchar_t>(c.utf8.back()));
    }
}

TEST(TextEncoding, NativeRoundTripKeepsAsciiPaths) {
    for (const char* text : {"", "tools\\esptool.exe", "tmpdata/C3.bin", "--flash_size detect"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(utf8ToNative(text), text);
        EXPECT_EQ(nativeToUtf8(text), text);
    }
}
