// "config.json": a fixed layout written by hand and read back tolerantly (see the header for
// the escaping and for what "read in full" means).
#include "config/app_config.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <system_error>

#include "platform/durable_file.hpp"
#include "platform/text_encoding.hpp"
#include "state/app_state.hpp"

namespace {

// Guards bluetoothPrefix only. saveConfig takes it last, through getBluetoothPrefix, while it
// already holds configMutex and recordsMutex, so no other lock may be taken while this one is
// held.
std::mutex prefixMutex;  // leaf lock
// Replaced only through setBluetoothPrefix; loadConfig passes in the prefix from the file after
// cleanBluetoothPrefix has filtered it.
std::string bluetoothPrefix = AppConfig::kDefaultBluetoothPrefix;

std::mutex directoryMutex;  // leaf lock
// Empty means files are named relative to the current directory (see workingFilePath).
std::string configDirectory;

// Set by a load that did not read the file in full; the next save moves the file aside first.
bool setAsideBeforeSave = false;  // guarded by AppConfig::configMutex

// The file format is CR LF on every platform.
constexpr const char* kEol = "\r\n";

// One raw byte and the six-character code that stands for it inside a quoted value.
struct Escape {
    char raw;
    std::string_view code;
};
// The five codes are distinct and all the same length, so at most one entry matches at a given
// position. Each raw byte also appears once, so escapeConfigString emits exactly one code per
// special byte.
constexpr Escape kEscapes[] = {
    {'"', "\\u0022"}, {'\\', "\\u005c"}, {'\r', "\\u000d"}, {'\n', "\\u000a"}, {'\0', "\\u0000"},
};

// The escape sequence starting at text[at], if any.
const Escape* escapeAt(std::string_view text, std::size_t at) {
    // substr clamps at the end of the text, so a code cut off near the end simply does not match.
    // `at` must not pass text.size(); callers pass an index inside the text.
    for (const Escape& e : kEscapes)
        if (text.substr(at, e.code.size()) == e.code)
            return &e;
    return nullptr;
}

std::filesystem::path configPath() {
    // Resolved on every call, so a directory set by setConfigDirectoryForTesting applies to the
    // next load or save.
    return workingFilePath(AppState::configFileName);
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

// Writes one `key: "value"` line. The value is escaped, so a quote or line break inside it cannot
// end the string or the line early; `comma` is false only for the last member of an object.
void appendString(std::string& out, const char* indentAndKey, const std::string& value,
                  bool comma) {
    out += indentAndKey;
    out += '"';
    out += escapeConfigString(value);
    out += '"';
    if (comma)
        out += ',';
    out += kEol;
}

// Writes the six record keys in a fixed order; success is written as a bare word. Only the last
// record omits the comma after its closing brace, which keeps the list valid for LayoutScanner.
void appendRecord(std::string& out, const BurnRecord& r, bool last) {
    out += "    {";
    out += kEol;
    appendString(out, "      \"timestamp\": ", r.timestamp, true);
    appendString(out, "      \"port\": ", r.port, true);
    appendString(out, "      \"mac\": ", r.mac, true);
    appendString(out, "      \"chipType\": ", r.chipType, true);
    out += std::string("      \"success\": ") + boolText(r.success) + ",";
    out += kEol;
    appendString(out, "      \"message\": ", r.message, false);
    out += last ? "    }" : "    },";
    out += kEol;
}

// Value between the first two double quotes after `from`, unescaped; empty when either quote
// is missing.
std::string quotedValueAfter(std::string_view text, std::size_t from) {
    // No backslash handling is needed here: escapeConfigString never leaves a raw quote inside a
    // value, so the next raw quote is always the closing one.
    const std::size_t open = text.find('"', from);
    if (open == std::string_view::npos)
        return {};
    const std::size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos)
        return {};
    return unescapeConfigString(text.substr(open + 1, close - open - 1));
}

// Text from the end of `key` to the next comma (or brace when no comma follows), blanks
// removed; nothing when the key or both ends are missing.
std::optional<std::string> bareValueAfter(std::string_view text, std::string_view key) {
    // Takes the first occurrence of `key` anywhere in the text. Example: `"autoBurn": true,` gives
    // " true" up to the comma, and the blanks are dropped, leaving "true". `"parallelJobs": 4`
    // followed by CR LF and `}` has no comma, so it ends at the brace and gives "4".
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::size_t start = at + key.size();
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos)
        end = text.find('}', start);
    if (end == std::string_view::npos)
        return std::nullopt;
    std::string value;
    for (std::size_t i = start; i < end; ++i)
        if (!std::isspace(static_cast<unsigned char>(text[i])))
            value += text[i];
    return value;
}

// Each field comes from the first occurrence of its key inside this one record's text. A key that
// is missing leaves the field at BurnRecord's default, so a partial record still yields what it
// has.
BurnRecord parseRecord(std::string_view text) {
    BurnRecord record;
    // A table of member pointers lets one loop fill all five string fields.
    const struct {
        std::string_view key;
        std::string BurnRecord::*field;
    } fields[] = {
        {"\"timestamp\":", &BurnRecord::timestamp}, {"\"port\":", &BurnRecord::port},
        {"\"mac\":", &BurnRecord::mac},             {"\"chipType\":", &BurnRecord::chipType},
        {"\"message\":", &BurnRecord::message},
    };
    for (const auto& f : fields) {
        const std::size_t at = text.find(f.key);
        if (at != std::string_view::npos)
            record.*f.field = quotedValueAfter(text, at + f.key.size());
    }
    constexpr std::string_view successKey = "\"success\":";
    const std::size_t at = text.find(successKey);
    if (at != std::string_view::npos) {
        // Only the next 5 bytes are looked at, so one blank at most may precede true.
        const std::string_view window = text.substr(at + successKey.size(), 5);
        // Any value other than a `true` found within the window leaves success false.
        record.success = window.find("true") != std::string_view::npos;
    }
    return record;
}

// A byte order mark, or NUL bytes as often as ASCII text in UTF-16 has them. A stray NUL in a
// value (the writer before escaping kept it raw) is not enough.
bool looksLikeUtf16(std::string_view text) {
    // Either UTF-16 byte order mark decides at once, whatever the content.
    if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF"))
        return true;
    const auto nuls = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\0'));
    // ASCII stored as UTF-16 is about half NUL bytes, and the threshold is a quarter. Example:
    // `{}` in UTF-16LE without a mark is 4 bytes with 2 NULs; 2*4 >= 4 holds, so the file counts
    // as UTF-16. A 100-byte file with one stray NUL gives 4 < 100, so it does not.
    return nuls > 0 && nuls * 4 >= text.size();
}

// An editor's "save as Unicode": decoded so its values can still be shown. Without a byte
// order mark the order is guessed from where the NUL bytes of ASCII text fall.
std::string decodeUtf16(std::string_view bytes) {
    // Little-endian is assumed unless a big-endian mark or the NUL count says otherwise; a
    // recognised mark is stripped before decoding.
    bool bigEndian = false;
    if (bytes.starts_with("\xFF\xFE")) {
        bytes.remove_prefix(2);
    } else if (bytes.starts_with("\xFE\xFF")) {
        bigEndian = true;
        bytes.remove_prefix(2);
    } else {
        std::size_t evenNuls = 0;
        std::size_t oddNuls = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i)
            if (bytes[i] == '\0')
                ++(i % 2 == 0 ? evenNuls : oddNuls);
        // In big-endian ASCII the zero high byte comes first, at even offsets. Example: "A" is 00
        // 41, a NUL at index 0, so the text is read as big-endian.
        bigEndian = evenNuls > oddNuls;
    }
    // Builds one 16-bit unit from the byte pair at i in the chosen order; callers guarantee i + 1
    // is in range.
    auto unitAt = [&](std::size_t i) -> std::uint32_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return bigEndian ? (a << 8 | b) : (b << 8 | a);
    };
    std::string out;
    // A trailing odd byte is dropped, because the loop needs a full pair.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        std::uint32_t unit = unitAt(i);
        // A high surrogate followed by a low one forms one code point. Example: D83D then DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra unit is skipped.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
            const std::uint32_t low = unitAt(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        // A surrogate left unpaired becomes U+FFFD, so the output never holds a lone surrogate.
        if (unit >= 0xD800 && unit < 0xE000)
            unit = 0xFFFD;
        appendUtf8(out, unit);
    }
    return out;
}

// Follows the layout the file holds: objects, lists, strings that end at the next double
// quote (backslashes are plain bytes) and bare words.
class LayoutScanner {
public:
    // End means the text ran out inside the layout, which parseConfigText reports as CutShort. Bad
    // means a byte that does not fit, reported as BadLayout.
    enum class Result { Ok, End, Bad };

    explicit LayoutScanner(std::string_view text) : text(text) {}

    // The whole text is one object with nothing but blanks after it.
    Result wholeObject() {
        // Empty or all-blank text yields End, so an empty file counts as cut short rather than as
        // malformed.
        skipBlanks();
        if (atEnd())
            return Result::End;
        if (text[at] != '{')
            return Result::Bad;
        const Result r = object(0);
        if (r != Result::Ok)
            return r;
        skipBlanks();
        return atEnd() ? Result::Ok : Result::Bad;
    }

private:
    // Deeper than the file ever is; stops hostile nesting from using up the stack.
    static constexpr int kMaxDepth = 8;

    bool atEnd() const { return at >= text.size(); }
    void skipBlanks() {
        while (!atEnd() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' ||
                            text[at] == '\n'))
            ++at;
    }
    // Covers the bare words the file holds, such as true, false and numbers like 4 or -1.5e+3.
    static bool isBare(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
               c == '+' || c == '_';
    }
    // Expects `at` on the opening quote and skips to the next quote, with no escape handling; a
    // string with no closing quote yields End.
    Result string() {
        const std::size_t close = text.find('"', at + 1);
        if (close == std::string_view::npos)
            return Result::End;
        at = close + 1;
        return Result::Ok;
    }
    // A bare word is taken as the longest run of bare characters; any other byte, for example ':'
    // or ']', is Bad.
    Result value(int depth) {
        skipBlanks();
        if (atEnd())
            return Result::End;
        const char c = text[at];
        if (c == '"')
            return string();
        if (c == '{')
            return object(depth + 1);
        if (c == '[')
            return list(depth + 1);
        if (!isBare(c))
            return Result::Bad;
        while (!atEnd() && isBare(text[at]))
            ++at;
        return Result::Ok;
    }
    // Shared by objects and lists: elements separated by commas up to `close`.
    template <typename Element>
    Result sequence(int depth, char close, Element element) {
        // The top object is depth 0; a record inside the record list would be depth 2. Depth 9 or
        // more is rejected.
        if (depth > kMaxDepth)
            return Result::Bad;
        // Steps over the opening bracket, which the caller has already checked.
        ++at;
        skipBlanks();
        if (atEnd())
            return Result::End;
        // An empty container such as `{}` or `[]` is accepted.
        if (text[at] == close) {
            ++at;
            return Result::Ok;
        }
        // A trailing comma is rejected. In `[1,]`, after the comma value() finds ']', which is not
        // a bare character, so the result is Bad.
        for (;;) {
            const Result r = element();
            if (r != Result::Ok)
                return r;
            skipBlanks();
            if (atEnd())
                return Result::End;
            if (text[at] == close) {
                ++at;
                return Result::Ok;
            }
            if (text[at] != ',')
                return Result::Bad;
            ++at;
        }
    }
    // Each member must be a quoted key, then a colon, then a value; members are separated by
    // commas.
    Result object(int depth) {
        return sequence(depth, '}', [&] {
            skipBlanks();
            if (atEnd())
                return Result::End;
            if (text[at] != '"')
                return Result::Bad;
            Result r = string();
            if (r != Result::Ok)
                return r;
            skipBlanks();
            if (atEnd())
                return Result::End;
            if (text[at] != ':')
                return Result::Bad;
            ++at;
            return value(depth);
        });
    }
    // List elements are plain values, which may nest further.
    Result list(int depth) {
        return sequence(depth, ']', [&] { return value(depth); });
    }

    std::string_view text;
    std::size_t at = 0;
};

// Reads the record list that starts after `open` (the index of its '['). Each record runs from
// its '{' to the first '}' outside a string, and is kept only when it parses as an object.
void readRecordList(std::string_view text, std::size_t open, ParsedConfig& parsed) {
    // Stops at the first ']' between records. It records only the first problem, except that
    // RecordListUnclosed overwrites whatever was noted before.
    std::size_t at = open + 1;
    for (;;) {
        // Commas and blanks between records are skipped together, so doubled or leading commas
        // such as `[,,{...}]` raise no problem.
        while (at < text.size() && (std::isspace(static_cast<unsigned char>(text[at])) ||
                                    text[at] == ','))
            ++at;
        // Text ended before ']' was found.
        if (at >= text.size()) {
            parsed.problem = ConfigProblem::RecordListUnclosed;
            return;
        }
        if (text[at] == ']')
            return;
        if (text[at] != '{') {
            // Something else in the list: note it, step over it (a string as a whole).
            if (parsed.problem == ConfigProblem::None)
                parsed.problem = ConfigProblem::BadRecord;
            if (text[at] == '"') {
                const std::size_t close = text.find('"', at + 1);
                if (close == std::string_view::npos) {
                    parsed.problem = ConfigProblem::RecordListUnclosed;
                    return;
                }
                // Moving to the closing quote and then stepping once places `at` just past the
                // whole string.
                at = close;
            }
            ++at;
            continue;
        }
        // Scans for the record's end and jumps over quoted text, so a '}' inside a value does not
        // end the record.
        std::size_t end = at + 1;
        while (end < text.size() && text[end] != '}') {
            if (text[end] == '"') {
                // Once the closing quote is found, the ++end below steps past it. If the quote is
                // never closed, find gives npos and the loop stops.
                end = text.find('"', end + 1);
                if (end == std::string_view::npos)
                    break;
            }
            ++end;
        }
        // Covers both an unclosed quote (npos) and a record that has no '}' before the end of the
        // text.
        if (end == std::string_view::npos || end >= text.size()) {
            parsed.problem = ConfigProblem::RecordListUnclosed;  // cut inside a record
            return;
        }
        const std::string_view recordText = text.substr(at, end - at + 1);
        // The record is checked on its own as a whole text, so its depth count starts again at 0.
        // A record that fails is dropped, but the list is still read on.
        if (LayoutScanner(recordText).wholeObject() == LayoutScanner::Result::Ok) {
            parsed.records.push_back(parseRecord(recordText));
        } else if (parsed.problem == ConfigProblem::None) {
            parsed.problem = ConfigProblem::BadRecord;
        }
        // Continues after the record's closing brace.
        at = end + 1;
    }
}

// Accepts only one or two digits, with no sign or blanks left. Example: "4" gives 4 and "04" gives
// 4, but "100", "-1" or a missing key give 1. A number outside the configured range also gives 1.
int parseParallelJobs(const std::optional<std::string>& value) {
    if (!value || value->empty() || value->size() > 2)
        return 1;
    int n = 0;
    for (const char c : *value) {
        if (c < '0' || c > '9')
            return 1;
        n = n * 10 + (c - '0');
    }
    return n >= AppConfig::kMinParallelJobs && n <= AppConfig::kMaxParallelJobs ? n : 1;
}

// Appends the file to `text`, which should be empty on entry. It fails when the path is not a
// regular file, when the read errors, or when the bytes read differ from the size taken
// beforehand, as happens when the file changes during the read.
bool readWholeFile(const std::filesystem::path& path, std::string& text) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return false;
    const auto size = std::filesystem::file_size(path, error);
    if (error)
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    char buffer[65536];
    // The last partial chunk makes read() return false but leaves gcount() above zero, so it is
    // still appended; the loop ends when a read yields nothing.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    return !in.bad() && text.size() == size;
}

// Moves an incomplete file aside under a name no other file has. Caller holds configMutex.
bool moveAside(const std::filesystem::path& file, std::string& shownName) {
    // The name is the file name, then ".bad-", then the local time. Further tries add "-2", "-3"
    // and so on, up to 999 names in all.
    const std::string base = file.filename().string() + ".bad-" + localTimeText("%Y%m%d-%H%M%S");
    std::error_code error;
    for (int n = 1; n < 1000; ++n) {
        const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
        const std::filesystem::path aside = file.parent_path() / name;
        // A name whose check fails with an error is treated as taken.
        if (std::filesystem::exists(aside, error) || error)
            continue;
        shownName = name;
        std::filesystem::rename(file, aside, error);
        return !error;
    }
    // When every candidate is taken, the base name is still returned so the status message can
    // name it.
    shownName = base;
    return false;
}

}  // namespace

// Uses the thread-safe local time calls of each platform. strftime returns 0 when the result does
// not fit in 64 bytes, and the function then returns an empty string.
std::string localTimeText(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, n);
}

std::string AppConfig::getBluetoothPrefix() {
    std::lock_guard<std::mutex> lock(prefixMutex);
    return bluetoothPrefix;
}

void AppConfig::setBluetoothPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(prefixMutex);
    bluetoothPrefix = prefix;
}

// Clearing the set-aside flag keeps an incomplete load from another directory from moving a file
// in the new one. configMutex is released before directoryMutex is taken, so the two are never
// held together here.
void setConfigDirectoryForTesting(const std::string& directory) {
    {
        std::lock_guard<std::mutex> lock(AppConfig::configMutex);
        setAsideBeforeSave = false;
    }
    std::lock_guard<std::mutex> lock(directoryMutex);
    configDirectory = directory;
}

std::filesystem::path workingFilePath(const std::string& fileName) {
    std::lock_guard<std::mutex> lock(directoryMutex);
    if (configDirectory.empty())
        return std::filesystem::path(fileName);
    return std::filesystem::path(configDirectory) / fileName;
}

std::string escapeConfigString(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // A backslash is escaped only where a reader would otherwise decode it.
        const bool special = c == '\\' ? escapeAt(raw, i) != nullptr
                                       : c == '"' || c == '\r' || c == '\n' || c == '\0';
        if (!special) {
            out += c;
            continue;
        }
        for (const Escape& e : kEscapes)
            if (e.raw == c)
                out += e.code;
    }
    return out;
}

// Decodes only the five codes; any other backslash is copied as a plain byte.
std::string unescapeConfigString(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const Escape* e = text[i] == '\\' ? escapeAt(text, i) : nullptr;
        if (e == nullptr) {
            out += text[i];
            continue;
        }
        out += e->raw;
        // Together with the loop's ++i, this skips all six characters of the code.
        i += e->code.size() - 1;
    }
    return out;
}

// The comma is written before each optional key, so the last line never ends with one.
// parallelJobs is omitted when it is 1, and reading a file without the key also gives 1.
// burnRecords is omitted when empty; loadConfig then finds no list and leaves the records in
// memory as they are.
std::string serializeConfig(bool autoBurn, const std::string& prefix,
                            const std::vector<BurnRecord>& records, int parallelJobs) {
    std::string out = "{";
    out += kEol;
    out += std::string("  \"autoBurn\": ") + boolText(autoBurn) + ",";
    out += kEol;
    out += "  \"bluetoothPrefix\": \"" + escapeConfigString(prefix) + "\"";
    if (parallelJobs != 1) {
        out += ",";
        out += kEol;
        out += "  \"parallelJobs\": " + std::to_string(parallelJobs);
    }
    if (!records.empty()) {
        out += ",";
        out += kEol;
        out += "  \"burnRecords\": [";
        out += kEol;
        for (std::size_t i = 0; i < records.size(); ++i)
            appendRecord(out, records[i], i + 1 == records.size());
        out += "  ]";
    }
    out += kEol;
    out += "}";
    return out;
}

std::string cleanBluetoothPrefix(const std::string& raw) {
    // The text is cut to the maximum length before filtering, so the result is never longer.
    // Example: "AB-c_1" plus a non-ASCII letter gives "ABc_1"; the dash is dropped and so is every
    // byte at or above 0x80.
    const std::string cut = raw.substr(0, AppConfig::kMaxPrefixLength);
    std::string clean;
    for (const char c : cut) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x80 && (std::isalnum(u) || c == '_'))
            clean += c;
    }
    return clean;
}

// Gives the text shown in loadConfig's status message; None gives an empty string.
std::string configProblemText(ConfigProblem problem) {
    switch (problem) {
    case ConfigProblem::None:
        return {};
    case ConfigProblem::Unreadable:
        return "无法读取";
    case ConfigProblem::Utf16:
        return "文件为 UTF-16 编码";
    case ConfigProblem::CutShort:
        return "内容不完整";
    case ConfigProblem::RecordListUnclosed:
        return "烧录记录列表未结束";
    case ConfigProblem::BadRecord:
        return "含有无法解析的烧录记录";
    case ConfigProblem::BadLayout:
        return "格式错误";
    }
    return {};
}

// Each setting is found by searching for its key, independent of the layout, so a damaged file
// still yields whatever values can be read. The layout is checked only when no problem has been
// found yet. Utf16 replaces any other problem at the end.
ParsedConfig parseConfigText(std::string_view raw) {
    ParsedConfig parsed;
    std::string decoded;
    std::string_view text = raw;
    const bool utf16 = looksLikeUtf16(raw);
    if (utf16) {
        decoded = decodeUtf16(raw);
        text = decoded;
    }
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);  // an editor's UTF-8 byte order mark changes nothing

    // A missing key leaves autoBurn unset; any value other than "true" reads as false.
    if (const auto value = bareValueAfter(text, "\"autoBurn\":"))
        parsed.autoBurn = *value == "true";

    constexpr std::string_view prefixKey = "\"bluetoothPrefix\":";
    std::size_t at = text.find(prefixKey);
    if (at != std::string_view::npos) {
        // The prefix is the raw text between the next two quotes, unescaped and then cleaned.
        const std::size_t open = text.find('"', at + prefixKey.size());
        const std::size_t close =
            open == std::string_view::npos ? open : text.find('"', open + 1);
        if (close != std::string_view::npos)
            parsed.bluetoothPrefix = cleanBluetoothPrefix(
                unescapeConfigString(text.substr(open + 1, close - open - 1)));
    }

    // Always set, and 1 when the key is missing or invalid.
    parsed.parallelJobs = parseParallelJobs(bareValueAfter(text, "\"parallelJobs\":"));

    constexpr std::string_view recordsKey = "\"burnRecords\":";
    at = text.find(recordsKey);
    // A key with no '[' after it counts as an unclosed list, and hasRecordList stays false.
    if (at != std::string_view::npos) {
        const std::size_t open = text.find('[', at + recordsKey.size());
        if (open == std::string_view::npos) {
            parsed.problem = ConfigProblem::RecordListUnclosed;
        } else {
            parsed.hasRecordList = true;
            readRecordList(text, open, parsed);
        }
    }

    if (parsed.problem == ConfigProblem::None) {
        switch (LayoutScanner(text).wholeObject()) {
        case LayoutScanner::Result::Ok:
            break;
        case LayoutScanner::Result::End:
            parsed.problem = ConfigProblem::CutShort;
            break;
        case LayoutScanner::Result::Bad:
            parsed.problem = ConfigProblem::BadLayout;
            break;
        }
    }
    if (utf16)
        parsed.problem = ConfigProblem::Utf16;
    return parsed;
}

// A missing file returns the default result and leaves every setting untouched.
ConfigLoadResult loadConfig() {
    const std::filesystem::path path = configPath();
    std::error_code error;
    if (!std::filesystem::exists(path, error))
        return {};

    ParsedConfig parsed;
    std::string text;
    if (readWholeFile(path, text))
        parsed = parseConfigText(text);
    else
        parsed.problem = ConfigProblem::Unreadable;

    // Only the values that were found overwrite the current ones. parallelJobs is always
    // overwritten, and records are replaced only when a list was found.
    if (parsed.autoBurn)
        AppConfig::autoBurn = *parsed.autoBurn;
    if (parsed.bluetoothPrefix)
        AppConfig::setBluetoothPrefix(*parsed.bluetoothPrefix);
    AppConfig::parallelJobs = parsed.parallelJobs;
    if (parsed.hasRecordList) {
        std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
        AppConfig::records = std::move(parsed.records);
    }

    {
        std::lock_guard<std::mutex> lock(AppConfig::configMutex);
        // Stored under configMutex because saveConfig reads and clears it under the same lock.
        setAsideBeforeSave = !parsed.complete();
    }
    if (parsed.complete())
        return {ConfigFileState::Complete, ConfigProblem::None};
    setStatus(AppState::configFileName + " 无法完整读取（" + configProblemText(parsed.problem) +
              "），已载入可读取的设置和记录，保存前将原文件另存备份");
    return {ConfigFileState::Incomplete, parsed.problem};
}

void saveConfig() {
    // Lock order: configMutex, then recordsMutex, then prefixMutex inside getBluetoothPrefix.
    // Holding configMutex for the whole save also keeps two saves from interleaving.
    std::lock_guard<std::mutex> configLock(AppConfig::configMutex);
    std::string text;
    {
        std::lock_guard<std::mutex> recordsLock(AppConfig::recordsMutex);
        text = serializeConfig(AppConfig::autoBurn.load(), AppConfig::getBluetoothPrefix(),
                               AppConfig::records, AppConfig::parallelJobs.load());
    }
    const std::filesystem::path target = configPath();
    // The file is moved aside at most once after an incomplete load. The flag stays set when the
    // move fails, and is cleared only once the file has been moved or no longer exists.
    if (setAsideBeforeSave) {
        std::error_code error;
        if (std::filesystem::exists(target, error)) {
            std::string asideName;
            if (!moveAside(target, asideName)) {
                setStatus(AppState::configFileName + " 无法完整读取，且无法另存为 " + asideName +
                          "，本次未保存");
                return;  // never overwrite it; the next save tries again
            }
            setStatus(AppState::configFileName + " 无法完整读取，已另存为 " + asideName +
                      "，将写入新文件");
        }
        setAsideBeforeSave = false;
    }
    // Unwritable: silently keep the old file.
    writeFileDurably(target, text, nullptr);
}

// Newest records come first; the oldest beyond kMaxRecords are dropped. The count is taken under
// the lock, and recordsMutex is released before saveConfig, which takes configMutex first and then
// recordsMutex itself.
void addBurnRecord(const std::string& port, const std::string& mac, const std::string& chipType,
                   bool success, const std::string& message) {
    setStatus("添加烧录记录 - 端口:" + port + ", MAC:" + mac + ", 芯片:" + chipType +
              ", 成功:" + (success ? "是" : "否") + ", 信息:" + message);
    BurnRecord record{localTimeText("%Y-%m-%d %H:%M:%S"), port, mac, chipType, success, message};
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
        AppConfig::records.insert(AppConfig::records.begin(), std::move(record));
        if (AppConfig::records.size() > AppConfig::kMaxRecords)
            AppConfig::records.resize(AppConfig::kMaxRecords);
        count = AppConfig::records.size();
    }
    saveConfig();
    setStatus("烧录记录已添加并保存，当前记录数: " + std::to_string(count));
}

// Clears the records in memory only; nothing is written until the next save.
void clearRecords() {
    std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
    AppConfig::records.clear();
}
