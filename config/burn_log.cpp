// The burn log: CSV rows appended durably, with rows waiting in memory while the file is held.
#include "config/burn_log.hpp"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "config/app_config.hpp"
#include "platform/durable_file.hpp"
#include "platform/text_encoding.hpp"
#include "state/app_state.hpp"

namespace {

// Held across each durable append, so rows reach the file in the order they were queued; setStatus
// is called while it is held.
std::mutex logMutex;
std::deque<std::string> waitingRows;  // guarded by logMutex
// Set by each failed append and cleared only by a successful flush or by saving to a pending file,
// so the "resumed" message follows only a "locked" one.
bool reportedLocked = false;          // guarded by logMutex: the status line said "locked"
bool stopRetry = false;               // guarded by logMutex
std::condition_variable retryWake;    // with logMutex

std::thread retryThread;  // main thread only

constexpr const char* kEol = "\r\n";

std::filesystem::path logPath() {
    return workingFilePath(kBurnLogFileName);
}

// RFC 4180 quoting: `x,y` becomes `"x,y"`, `a"b` becomes `"a""b"`; a field with none of the four
// bytes is written as it is.
void appendField(std::string& out, const std::string& field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        out += field;
        return;
    }
    out += '"';
    for (const char c : field) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

// Fixed notation with one decimal, so 12.345 gives "12.3"; a value too long for the 64-byte buffer
// gives an empty field.
std::string secondsText(double seconds) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 1);
    if (result.ec != std::errc())
        return {};
    return std::string(buffer, result.ptr);
}

// Appends every waiting row in one durable write. Caller holds logMutex.
bool flushWaitingLocked() {
    if (waitingRows.empty())
        return true;
    // All waiting rows go into one append; the queue is cleared only after it succeeds, so a
    // failed write keeps every row for the next try.
    std::string rows;
    for (const std::string& row : waitingRows)
        rows += row;
    // The header is passed so it is written only when the file is new or empty.
    if (!appendFileDurably(logPath(), rows, nullptr, burnLogHeader()))
        return false;
    const std::size_t written = waitingRows.size();
    waitingRows.clear();
    if (reportedLocked) {
        reportedLocked = false;
        setStatus(std::string("烧录日志 ") + kBurnLogFileName + " 已恢复写入，暂存的 " +
                  std::to_string(written) + " 条记录已写入");
    }
    return true;
}

// Called on every failed append, so the status line shows the current count each time.
void reportLockedLocked() {
    reportedLocked = true;
    setStatus(std::string("烧录日志 ") + kBurnLogFileName + " 被占用，" +
              std::to_string(waitingRows.size()) + " 条记录暂存内存，稍后自动写入");
}

}  // namespace

std::string burnLogHeader() {
    return "\xEF\xBB\xBF时间,端口,MAC地址,芯片类型,结果,消息,固件SHA-256,配置镜像SHA-256,耗时(秒),版本\r\n";
}

std::string formatBurnLogRow(const BurnLogEntry& e) {
    const std::string fields[] = {
        e.time,   e.port,           e.mac,           e.chipType,
        e.success ? "成功" : "失败", e.message, e.firmwareSha256, e.imageSha256,
        secondsText(e.durationSeconds), e.version,
    };
    std::string row;
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        if (i > 0)
            row += ',';
        appendField(row, fields[i]);
    }
    row += kEol;
    return row;
}

bool appendBurnLog(const BurnLogEntry& entry) {
    // Formatted before taking the lock; the row is queued first so it lands after any rows already
    // waiting.
    std::string row = formatBurnLogRow(entry);
    std::lock_guard<std::mutex> lock(logMutex);
    waitingRows.push_back(std::move(row));
    if (flushWaitingLocked())
        return true;
    reportLockedLocked();
    return false;
}

std::size_t pendingBurnLogRows() {
    std::lock_guard<std::mutex> lock(logMutex);
    return waitingRows.size();
}

std::string burnLogPath() {
    std::error_code error;
    const std::filesystem::path path = logPath();
    // Falls back to the relative path when it cannot be made absolute.
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return pathToUtf8(error ? path : absolute);
}

void startBurnLogRetry(std::chrono::milliseconds interval) {
    // Stopping first keeps at most one retry thread; stopRetry is reset under the lock before the
    // new thread reads it.
    stopBurnLogRetry();
    {
        std::lock_guard<std::mutex> lock(logMutex);
        stopRetry = false;
    }
    retryThread = std::thread([interval] {
        std::unique_lock<std::mutex> lock(logMutex);
        // The predicate makes wait_for return true once stopRetry is set, which ends the loop; a
        // timeout returns false and triggers a retry, whose failure stays silent.
        while (!retryWake.wait_for(lock, interval, [] { return stopRetry; })) {
            if (!waitingRows.empty())
                flushWaitingLocked();
        }
    });
}

void stopBurnLogRetry() {
    if (!retryThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(logMutex);
        // Set under the lock before the notify, so the thread cannot miss the wake-up.
        stopRetry = true;
    }
    retryWake.notify_all();
    retryThread.join();
}

void closeBurnLog() {
    stopBurnLogRetry();
    std::lock_guard<std::mutex> lock(logMutex);
    if (flushWaitingLocked())
        return;
    std::string rows;
    for (const std::string& row : waitingRows)
        rows += row;
    const std::filesystem::path folder = logPath().parent_path();
    const std::string base = "burn-log.pending-" + localTimeText("%Y%m%d-%H%M%S");
    std::string name = base + ".csv";
    std::error_code error;
    // Tries "-2" up to "-999"; an error from exists ends the search with the current name.
    for (int n = 2; std::filesystem::exists(folder / name, error) && n < 1000; ++n)
        name = base + "-" + std::to_string(n) + ".csv";
    // Appending never replaces a file, so even a name taken meanwhile loses nothing.
    std::string why;
    // On failure the rows stay queued and reportedLocked stays set, so a later appendBurnLog still
    // writes them first.
    if (appendFileDurably(folder / name, rows, &why, burnLogHeader())) {
        setStatus(std::string("烧录日志 ") + kBurnLogFileName + " 仍被占用，" +
                  std::to_string(waitingRows.size()) + " 条暂存记录已另存为 " + name);
        waitingRows.clear();
        reportedLocked = false;
    } else {
        setStatus(std::string("烧录日志 ") + kBurnLogFileName + " 仍被占用，" +
                  std::to_string(waitingRows.size()) + " 条暂存记录无法另存：" + why);
    }
}
