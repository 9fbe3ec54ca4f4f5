// The operator's settings and the burn history, and the "config.json" that holds them.
//
// File layout: a fixed layout written by hand with CR LF line breaks and no trailing break.
// Strings are written byte for byte except for the few bytes that would end or break them:
//   "  -> \u0022     CR -> \u000d     LF -> \u000a     NUL -> \u0000
//   \  -> \u005c, only when the bytes after it would otherwise read as one of these five
//         sequences; every other backslash stays plain (paths such as tmpdata\new.bin).
// The reader turns exactly these five sequences back and leaves every other backslash alone,
// so files written before escaping existed (plain backslashes, never an escape) load as they
// always did, and a value without such bytes is written exactly as it always was. A string
// ends at its closing quote: no value can end a record or the record list early.
//
// "Read in full": the file could be read, is not UTF-16 (byte order mark or many NUL bytes), holds
// one object whose end is found, its record list is closed and every record in it parses.
// A file that exists but is not read in full keeps what could be read loaded and is moved
// aside as "config.json.bad-YYYYMMDD-HHMMSS" before the next save writes a new one.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct BurnRecord {
    std::string timestamp;  // local time, "%Y-%m-%d %H:%M:%S"
    std::string port;
    std::string mac;
    std::string chipType;
    bool success = false;
    std::string message;
};

namespace AppConfig {

inline constexpr std::size_t kMaxRecords = 100;
inline constexpr std::size_t kMaxPrefixLength = 8;
inline const std::string kDefaultBluetoothPrefix = "Yolt_";
inline constexpr int kMinParallelJobs = 1;
inline constexpr int kMaxParallelJobs = 8;

// Written on the main thread only; read from workers.
inline std::atomic<bool> autoBurn{false};
// Boards flashed at once ("同时烧录数"), 1..8, default 1. Main thread writes, workers read.
inline std::atomic<int> parallelJobs{1};

inline std::vector<BurnRecord> records;  // newest first; guarded by recordsMutex
inline std::mutex recordsMutex;
inline std::mutex configMutex;           // held for a whole file write; taken before recordsMutex

// The prefix is written on the main thread and read by workers building images, so it sits
// behind a leaf lock of its own.
std::string getBluetoothPrefix();
void setBluetoothPrefix(const std::string& prefix);

}  // namespace AppConfig

// Why a file was not read in full.
enum class ConfigProblem {
    None,
    Unreadable,          // exists but could not be opened or read (a folder, no access, I/O error)
    Utf16,               // byte order mark FF FE / FE FF, or NUL bytes in every 4th byte or more
    CutShort,            // the text ends before the object does
    RecordListUnclosed,  // the record list's closing bracket is not found
    BadRecord,           // a record in the list does not parse
    BadLayout,           // anything else that is not the object of members this file holds
};

// Short Chinese reason for the status line ("内容不完整" ...); empty for None.
std::string configProblemText(ConfigProblem problem);

// What the reader got out of a text. Settings missing from the text are empty optionals.
struct ParsedConfig {
    std::optional<bool> autoBurn;
    std::optional<std::string> bluetoothPrefix;  // already cut and cleaned
    int parallelJobs = 1;                        // 1 when missing, out of range or not a number
    bool hasRecordList = false;                  // false: the loaded history stays as it is
    std::vector<BurnRecord> records;             // the records that parsed, in file order
    ConfigProblem problem = ConfigProblem::None;
    bool complete() const { return problem == ConfigProblem::None; }
};

// The tolerant reader on a text, without files: settings by searching for their keys (first
// occurrence), records by following the list. UTF-16 text is decoded so its values still load,
// but is never complete. Pure; any thread.
ParsedConfig parseConfigText(std::string_view text);

enum class ConfigFileState {
    Missing,     // no file: defaults kept
    Complete,    // read in full
    Incomplete,  // what could be read is loaded; the file is moved aside before the next save
};

struct ConfigLoadResult {
    ConfigFileState state = ConfigFileState::Missing;
    ConfigProblem problem = ConfigProblem::None;
};

// Reads "config.json" into AppConfig; a missing file keeps the defaults. Main thread, once at
// start-up, before any save. Silent unless the file is not read in full: then the status line
// says so (and the next saveConfig moves the file aside and says where).
ConfigLoadResult loadConfig();

// Writes the whole file through writeFileDurably (flushed to disk, then renamed over the old
// one). When the last load found the file incomplete, the file is first renamed to
// "config.json.bad-YYYYMMDD-HHMMSS" (with "-2", "-3"... if that name exists) and the status
// line names it; if that rename fails nothing is written (status line says so) and the next
// save tries again. A failed write is silent and keeps the old file. The caller holds neither
// lock.
void saveConfig();

// Adds a record at the front, keeps the newest 100, saves, and reports both steps.
void addBurnRecord(const std::string& port, const std::string& mac, const std::string& chipType,
                   bool success, const std::string& message);

// Empties the history in memory only; the next save writes it.
void clearRecords();

// Pure helpers behind the reader and writer, exposed for tests.
// `parallelJobs` adds its line only when it is not 1.
std::string serializeConfig(bool autoBurn, const std::string& prefix,
                            const std::vector<BurnRecord>& records, int parallelJobs = 1);
std::string cleanBluetoothPrefix(const std::string& raw);  // cut to 8 bytes, then keep [A-Za-z0-9_]
std::string escapeConfigString(std::string_view raw);      // the escaping described above
std::string unescapeConfigString(std::string_view text);   // its reverse; plain `\` stays

// Working directory override for tests: the file is `directory`/config.json. Empty = cwd.
// Also forgets a pending move-aside from an earlier load.
void setConfigDirectoryForTesting(const std::string& directory);

// The local wall-clock time now, formatted by strftime (record times, names of kept files).
std::string localTimeText(const char* format);

// `fileName` in the working directory, or in the test override above ("burn-log.csv" uses it).
std::filesystem::path workingFilePath(const std::string& fileName);
