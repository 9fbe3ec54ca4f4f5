// The complete burn log "burn-log.csv" beside "config.json": one row per finished job, appended
// and flushed to disk, never rewritten, truncated or deleted. UTF-8 with a byte order mark
// (written only into a new or empty file), CR LF, fields quoted by RFC 4180, a Chinese header.
//
// While the file cannot be opened for appending (a spreadsheet holds it), rows wait in memory
// in order and are appended as soon as it can be written: at the next append and on the retry
// thread. At shutdown the rows still waiting go to "burn-log.pending-YYYYMMDD-HHMMSS.csv".
//
// Threads and locks: appendBurnLog, pendingBurnLogRows and burnLogPath from any thread;
// startBurnLogRetry, stopBurnLogRetry and closeBurnLog from the main thread only. One internal
// lock guards the waiting rows and the retry thread's stop flag, and is held across each file
// append so rows reach the file in the order they were added; setStatus is called under it
// (statusMutex is innermost). The caller of appendBurnLog holds no config lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

inline constexpr const char kBurnLogFileName[] = "burn-log.csv";

struct BurnLogEntry {
    std::string time;            // local time, as in the job's BurnRecord
    std::string port;
    std::string mac;
    std::string chipType;
    bool success = false;        // written as "成功" / "失败"
    std::string message;
    std::string firmwareSha256;  // of the file written at 0x0; empty for a single-stage job
    std::string imageSha256;     // of the configuration image
    double durationSeconds = 0;  // written with one decimal
    std::string version;         // Korvel's version
};

// The byte order mark and the header row, CR LF included.
std::string burnLogHeader();

// One row, CR LF included. A field holding a comma, a double quote, CR or LF is quoted, with
// its double quotes doubled. Pure.
std::string formatBurnLogRow(const BurnLogEntry& entry);

// Appends the row, after any rows still waiting, and flushes it to disk. True: the row is on
// disk. False: the file cannot be written now; the row waits in memory and the status line
// says so. After rows waited, the status line says when they were written. Any thread.
bool appendBurnLog(const BurnLogEntry& entry);

// Rows waiting in memory.
std::size_t pendingBurnLogRows();

// Absolute path of the log as UTF-8, for the history header.
std::string burnLogPath();

// Starts the thread that retries waiting rows every `interval`. Stops one already running
// first. Main thread.
void startBurnLogRetry(std::chrono::milliseconds interval = std::chrono::seconds(5));

// Stops and joins the retry thread, if any. Main thread.
void stopBurnLogRetry();

// Shutdown: stops the retry thread, tries the waiting rows once more, and writes those that
// still cannot go into "burn-log.csv" to "burn-log.pending-YYYYMMDD-HHMMSS.csv" beside it
// (header included; "-2", "-3"... when the name exists), and says so on the status line. Main
// thread. Appending afterwards still works.
void closeBurnLog();
