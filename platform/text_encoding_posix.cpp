// POSIX text conversions: file names and program output are UTF-8 already.
#include "platform/text_encoding.hpp"

// Native narrow text on POSIX is taken to be UTF-8, so this and nativeToUtf8 return their argument
// unchanged: nothing is checked, and malformed bytes pass through as they are.
std::string utf8ToNative(const std::string& utf8) {
    return utf8;
}

std::string nativeToUtf8(const std::string& native) {
    return native;
}

namespace {

// U+FFFD. It is written for each malformed sequence when decoding and for each non-scalar wchar_t
// when encoding.
constexpr wchar_t replacement = 0xFFFD;

// Rejects the surrogates U+D800..U+DFFF and anything above U+10FFFF, none of which UTF-8 may
// carry.
bool isScalarValue(char32_t cp) {
    return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

}  // namespace

// Malformed input (a stray byte, a cut-off or overlong sequence, a surrogate) becomes U+FFFD.
std::wstring utf8ToWide(const std::string& utf8) {
    std::wstring wide;
    for (std::size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        std::size_t extra = 0;
        char32_t cp = 0;
        // The lowest code point that needs this many bytes. Anything below it is an overlong form:
        // C0 80 decodes to 0, which is below 0x80, so it is replaced.
        char32_t smallest = 0;
        if (c < 0x80) {
            wide += static_cast<wchar_t>(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
            smallest = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
            smallest = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
            smallest = 0x10000;
        } else {
            // A lone continuation byte (10xxxxxx) or F8..FF cannot start a sequence, so it is
            // replaced by itself.
            wide += replacement;
            ++i;
            continue;
        }
        std::size_t k = 1;
        // Stops at the end of the input or at the first byte that is not a continuation byte. k
        // then counts the bytes looked at, the lead byte included.
        for (; k <= extra && i + k < utf8.size(); ++k) {
            const unsigned char next = static_cast<unsigned char>(utf8[i + k]);
            if ((next & 0xC0) != 0x80)
                break;
            cp = (cp << 6) | (next & 0x3F);
        }
        // k <= extra means the sequence was cut short. For E2 82 41 the loop breaks with k = 2, so
        // one U+FFFD is written and decoding goes on at 41.
        if (k <= extra || cp < smallest || !isScalarValue(cp)) {
            wide += replacement;
            i += k;  // resynchronise on the byte that broke the sequence
            continue;
        }
        wide += static_cast<wchar_t>(cp);
        i += extra + 1;
    }
    return wide;
}

std::string wideToUtf8(const std::wstring& wide) {
    std::string out;
    // Each wchar_t is taken as a whole code point. Surrogates and values above U+10FFFF become
    // U+FFFD, which also keeps appendUtf8 within its limit.
    for (const wchar_t w : wide) {
        char32_t cp = static_cast<char32_t>(w);
        if (!isScalarValue(cp))
            cp = replacement;
        appendUtf8(out, cp);
    }
    return out;
}
