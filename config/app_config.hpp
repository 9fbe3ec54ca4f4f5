// The operator's settings and the burn history, and the "config.json" that holds them.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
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

// Written on the main thread only; read from workers.
inline std::atomic<bool> autoBurn{false};

inline std::vector<BurnRecord> records;  // newest first; guarded by recordsMutex
inline std::mutex recordsMutex;
inline std::mutex configMutex;           // held for a whole file write; taken before recordsMutex

// The prefix is written on the main thread and read by workers building images, so it sits
// behind a leaf lock of its own.
std::string getBluetoothPrefix();
void setBluetoothPrefix(const std::string& prefix);

}  // namespace AppConfig

// Reads "config.json" with the tolerant reader; a missing file keeps the defaults. Main thread,
// once at start-up. Silent in every case.
void loadConfig();

// Writes the whole file (CR LF line breaks, no trailing break) through a temporary file that
// replaces "config.json" only when complete. Silent on failure. The caller holds neither lock.
void saveConfig();

// Adds a record at the front, keeps the newest 100, saves, and reports both steps.
void addBurnRecord(const std::string& port, const std::string& mac, const std::string& chipType,
                   bool success, const std::string& message);

// Empties the history in memory only; the next save writes it.
void clearRecords();

// Pure helpers behind the reader and writer, exposed for tests.
std::string serializeConfig(bool autoBurn, const std::string& prefix,
                            const std::vector<BurnRecord>& records);
std::string cleanBluetoothPrefix(const std::string& raw);  // cut to 8 bytes, then keep [A-Za-z0-9_]

// Working directory override for tests: the file is `directory`/config.json. Empty = cwd.
void setConfigDirectoryForTesting(const std::string& directory);
