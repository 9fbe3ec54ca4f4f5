// Completion handler of flash jobs.
#include "flash/flash_completion.hpp"

#include <deque>
#include <mutex>

#include "config/app_config.hpp"
#include "config/burn_log.hpp"
#include "flash/esp_flasher.hpp"
#include "platform/system_alert.hpp"
#include "state/app_state.hpp"

namespace {

// Ten minutes in steady-clock nanoseconds (600e9), which fits easily in int64.
constexpr std::int64_t kRateWindowNs = 10LL * 60 * 1'000'000'000;

// Guards the counts; a leaf lock.
std::mutex countsMutex;
int succeededJobs = 0;
int failedJobs = 0;
std::deque<std::int64_t> recentSuccesses;  // steady ns, oldest first, within the rate window

// Pops from the front while the oldest entry is at least one window old, so a success exactly ten
// minutes old no longer counts; this relies on entries being pushed in non-decreasing time order.
void dropOldSuccesses(std::int64_t nowNs) {
    while (!recentSuccesses.empty() && nowNs - recentSuccesses.front() >= kRateWindowNs)
        recentSuccesses.pop_front();
}

}  // namespace

void onFlashComplete(const std::string& port, const std::string& mac, const std::string& chipType,
                     bool success, const std::string& message) {
    // Each empty field falls back to the matching AppState last-burn value, and an empty message
    // falls back to the outcome text.
    const std::string recordMac = mac.empty() ? AppState::lastBurnMac : mac;
    const std::string recordChip = chipType.empty() ? AppState::lastBurnChipType : chipType;
    const std::string recordPort = port.empty() ? AppState::lastBurnPort : port;
    const std::string outcome = success ? "烧录成功" : "烧录失败";
    const std::string recordMessage = message.empty() ? outcome : message;

    addBurnRecord(recordPort, recordMac, recordChip, success, recordMessage);
    setStatus(outcome + "，已添加记录：" + recordPort + " " + recordMac);
}

void onJobComplete(const FlashJobSummary& summary) {
    // The count is taken first; the log line is then written to disk before onFlashComplete adds
    // the visible record and status.
    countJobEnd(summary.success, steadyNowNs());
    // On disk in the complete log before the record shows in the window.
    BurnLogEntry entry;
    entry.time = localTimeText("%Y-%m-%d %H:%M:%S");
    entry.port = summary.port.empty() ? AppState::lastBurnPort : summary.port;
    entry.mac = summary.mac.empty() ? AppState::lastBurnMac : summary.mac;
    entry.chipType = summary.chipType.empty() ? AppState::lastBurnChipType : summary.chipType;
    entry.success = summary.success;
    entry.message = summary.message.empty() ? (summary.success ? "烧录成功" : "烧录失败") : summary.message;
    entry.firmwareSha256 = summary.firmwareSha256;
    entry.imageSha256 = summary.imageSha256;
    entry.durationSeconds = summary.durationSeconds;
    entry.version = AppState::appVersion;
    appendBurnLog(entry);
    onFlashComplete(summary.port, summary.mac, summary.chipType, summary.success, summary.message);
    EspFlasher* flasher = AppState::flasher.load();
    // The alert and sound only fire for failures while more than one job may run, and only if a
    // flasher is registered.
    if (!summary.success && flasher != nullptr && flasher->parallelLimit() > 1) {
        setStatusAlert("[" + summary.port + "] 烧录失败: " + summary.message);
        soundSystemAlert();
    }
}

void countJobEnd(bool success, std::int64_t nowNs) {
    std::lock_guard<std::mutex> lock(countsMutex);
    if (success) {
        ++succeededJobs;
        recentSuccesses.push_back(nowNs);
    } else {
        ++failedJobs;
    }
    // Pruning on every count keeps the deque bounded by the successes of one window, even if
    // jobCounts is never called.
    dropOldSuccesses(nowNs);
}

JobCounts jobCounts(std::int64_t nowNs) {
    std::lock_guard<std::mutex> lock(countsMutex);
    dropOldSuccesses(nowNs);
    // Scales the window count to an hour, so each recent success counts as 6 per hour; for
    // example, 5 successes in the last ten minutes give 30.0.
    const double perHour = static_cast<double>(recentSuccesses.size()) * 3600e9 / kRateWindowNs;
    return JobCounts{succeededJobs, failedJobs, perHour};
}

void resetJobCountsForTesting() {
    std::lock_guard<std::mutex> lock(countsMutex);
    succeededJobs = 0;
    failedJobs = 0;
    recentSuccesses.clear();
}
