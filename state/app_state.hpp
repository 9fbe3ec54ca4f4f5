// Process-wide state shared by the components and the panels, and setStatus,
// the one function through which everything reports to the operator.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

class UsbDetector;
class EspInfoCollector;
class EspFlasher;

namespace AppState {

inline const std::string appVersion = "1.1.0";
inline std::string serverVersion;         // written by the version check before the first frame
inline std::atomic<bool> updateRequired{false};

const std::string& serviceBaseUrl();      // KORVEL_SERVICE_URL, without a trailing slash
inline const std::string versionUrl = serviceBaseUrl() + "/burn/ver";
inline const std::string firmwareUrl = serviceBaseUrl() + "/data/C3.bin";

inline const std::string tempDir = "tmpdata";
inline const std::string nvsImageFileName = "tmpdata.bin";
inline const std::string nvsPartitionSize = "0x5000";
inline const std::string nvsPartitionOffset = "0x9000";
inline const std::string configFileName = "config.json";

// Guards statusText, statusTime and statusAlert; a leaf lock: nothing else is taken while it is held.
inline std::mutex statusMutex;
inline std::string statusText = "等待设备连接...";
inline std::int64_t statusTime = 0;       // steady-clock ns; set to process start before main
inline bool statusAlert = false;          // the text reports a failure the operator must see

// Identity of the last flash job started (written by its starter, read by the completion handler).
inline std::string lastBurnPort;
inline std::string lastBurnMac;
inline std::string lastBurnChipType;

// Non-owning; set after construction and cleared before shutdown by the entry function.
inline std::atomic<UsbDetector*> usbDetector{nullptr};
inline std::atomic<EspInfoCollector*> infoCollector{nullptr};
inline std::atomic<EspFlasher*> flasher{nullptr};

// Set by the main thread once the window was asked to close; from then on no new job starts.
inline std::atomic<bool> closing{false};

}  // namespace AppState

// Ports held by flash jobs, process-wide: the flasher writes it, the device manager leaves those
// ports alone. A leaf lock apart from statusMutex; taken after the flasher's stateMutex.
inline std::set<std::string> busyPorts;
inline std::mutex busyPortsMutex;

// Prefix of the control message that asks for a re-collection of a port's facts.
inline constexpr const char kCollectControlPrefix[] = "$COLLECT_ESP_INFO:";

// Shows `message` on the status line, or, for "$COLLECT_ESP_INFO:<port>", routes the
// re-collection request to the device manager through the hook below.
// Any thread, any time. Throws std::system_error only if the hook cannot start its thread.
void setStatus(const std::string& message);

// Shows `message` like setStatus, marked as a failure (drawn in red until the next message).
void setStatusAlert(const std::string& message);

// Called by setStatus for a control message with a non-empty port while a collector exists.
// The device manager installs it; it must erase the port from its tracked set and start the
// re-collection thread without waiting. Without a hook a control message does nothing.
using RecollectHook = void (*)(const std::string& port);
void setRecollectHook(RecollectHook hook);

// Observer of every message shown on the status line (not control messages), called in order
// under statusMutex: it must only record. Tests and diagnostics use it. Null removes it.
using StatusListener = void (*)(const std::string& message);
void setStatusListener(StatusListener listener);

// The only place that reads the steady clock for status and re-burn times.
std::int64_t steadyNowNs();

// The status line is shown while less than 5 s have passed since it was set.
inline constexpr std::int64_t kStatusVisibleNs = 5'000'000'000;
bool isStatusVisible(std::int64_t lastSetNs, std::int64_t nowNs);

struct StatusSnapshot {
    std::string text;
    bool visible = false;
    bool alert = false;
};
// Copies the status line under statusMutex and applies the display rule for `nowNs`.
StatusSnapshot readStatus(std::int64_t nowNs);
