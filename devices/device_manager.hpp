// DeviceManager: the bookkeeping of boards. Works out which ports are new and which are gone,
// has new ports queried (and reported to the new-board handler when automatic flashing is on), drops the facts of ports
// that vanished, and queries a port again after a flash.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct EspDeviceInfo;

struct DeviceManagerTimings {
    std::chrono::milliseconds recollectDelay{1000};  // = 1 s: after the request, before the query
};

namespace DeviceManager {

// The port list of the last report, in the detector's order, and whether a report came since
// the main window last looked (it clears the flag under the lock).
inline std::vector<std::string> knownPorts;
inline bool deviceListUpdated = false;
inline std::mutex knownPortsMutex;

// Ports whose query the manager started and whose collector entry it drops when they vanish.
// Taken before the collector's locks, busyPortsMutex and statusMutex.
inline std::set<std::string> trackedPorts;
inline std::mutex trackedPortsMutex;

// The detector's callback: the complete current port list. Detector thread (its first call on
// the thread that starts the detector), with the detector's lock held.
void onPortsChanged(const std::vector<std::string>& ports);

// The collector's callback (its lock held): reports the state of a query.
void onDeviceInfo(const std::string& port, const EspDeviceInfo& info);

// Body of the re-collection thread: after the delay, queries the port again unless a flash job
// holds it, and tracks it again.
void recollectAfterFlash(const std::string& port);

// setStatus's hook for "$COLLECT_ESP_INFO:<port>": untracks the port and starts the
// re-collection thread without waiting. A thread that can't be started is reported.
void requestRecollect(const std::string& port);

// Installs requestRecollect as setStatus's re-collection hook.
void installRecollectHook();

// Queries the ports that are known but untracked (the boards already connected when the
// detector made its first report, before the collector existed). Never flashes automatically.
// Main thread, once the collector's tools folder is set.
void collectKnownPorts();

// Called on a counted thread of its own for each newly plugged port whose query was started,
// while automatic flashing is on (the application runs the flashing workflow here). Without a
// handler nothing else happens to a new port.
using NewBoardHandler = std::function<void(const std::string& port)>;
void setNewBoardHandler(NewBoardHandler handler);

void setTimings(const DeviceManagerTimings& timings);

// Tests: empties the port lists, removes the handler and restores the timings.
void resetForTesting();

}  // namespace DeviceManager
