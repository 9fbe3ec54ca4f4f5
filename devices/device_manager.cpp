// Device manager: port bookkeeping, queries of new ports, new-board reports and re-collection.
#include "devices/device_manager.hpp"

#include <algorithm>
#include <exception>

#include "state/app_state.hpp"
#include "config/app_config.hpp"
#include "devices/detached_thread.hpp"
#include "devices/esp_info_collector.hpp"

namespace {

// Guards the handler and the timings; a leaf lock.
std::mutex settingsMutex;
// Empty until setNewBoardHandler is called, and emptied again by resetForTesting. While it is
// empty, startNewBoardThread returns without starting a thread, so new ports are only queried.
DeviceManager::NewBoardHandler newBoardHandler;
// Default-constructed, so recollectDelay is 1 s until setTimings changes it; resetForTesting
// restores that value.
DeviceManagerTimings managerTimings;

// Returns a copy taken under settingsMutex. The caller can run the handler after the lock is
// released, and a concurrent setNewBoardHandler cannot swap the handler out mid-call.
DeviceManager::NewBoardHandler currentHandler() {
    std::lock_guard<std::mutex> lock(settingsMutex);
    return newBoardHandler;
}

std::chrono::milliseconds recollectDelay() {
    std::lock_guard<std::mutex> lock(settingsMutex);
    return managerTimings.recollectDelay;
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Takes busyPortsMutex only briefly. Callers may hold trackedPortsMutex, which the header orders
// before busyPortsMutex.
bool isHeldByFlashJob(const std::string& port) {
    std::lock_guard<std::mutex> lock(busyPortsMutex);
    return busyPorts.count(port) != 0;
}

// Hands a new port to the handler on a thread of its own. trackedPortsMutex held.
void startNewBoardThread(const std::string& port) {
    // The copy is moved into the thread's lambda, so the thread keeps this handler even if it is
    // replaced or reset while the thread runs.
    DeviceManager::NewBoardHandler handler = currentHandler();
    if (!handler)
        return;
    try {
        // false only during shutdown, when nothing is flashed any more.
        startDetachedThread([handler = std::move(handler), port] { handler(port); });
    } catch (const std::exception& e) {
        // The failure is reported on the status line, not rethrown, so onPortsChanged goes on with
        // the remaining added ports.
        setStatus(std::string("启动自动烧录线程失败: ") + e.what());
    }
}

// Drops the collector's entries of tracked ports missing from `report`. trackedPortsMutex held.
void cleanUpLocked(EspInfoCollector& collector, const std::vector<std::string>& report) {
    // Names are gathered first and erased after the loop, because erasing from trackedPorts while
    // range-iterating over it would invalidate the iterator.
    std::vector<std::string> gone;
    for (const std::string& port : DeviceManager::trackedPorts) {
        if (!contains(report, port)) {
            collector.removeDevice(port);
            gone.push_back(port);
        }
    }
    for (const std::string& port : gone)
        DeviceManager::trackedPorts.erase(port);
}

// Tracks `port` and asks the collector for its facts, unless a flash job holds the port.
// trackedPortsMutex held. True when the query was started.
bool startQueryLocked(EspInfoCollector& collector, const std::string& port) {
    // Returning false also makes onPortsChanged skip the new-board handler for this port.
    if (isHeldByFlashJob(port)) {
        setStatus("端口 " + port + " 正在烧录中，跳过设备信息采集");
        return false;
    }
    // Tracked before collect is called. collect may still ignore the port (a query is running, or
    // its last query failed), yet the port stays tracked, so a later report without it still drops
    // its entry.
    DeviceManager::trackedPorts.insert(port);
    collector.collect(port);
    setStatus("开始采集端口 " + port + " 的ESP信息");
    return true;
}

}  // namespace

// Diffs the report against the previous one. With knownPorts {COM3, COM4} and ports {COM4, COM5},
// added is {COM5} and removed is true. The mixed status line is shown, COM5 is queried, and COM3's
// collector entry is dropped if COM3 was tracked.
void DeviceManager::onPortsChanged(const std::vector<std::string>& ports) {
    std::vector<std::string> added;
    bool removed = false;
    {
        std::lock_guard<std::mutex> lock(knownPortsMutex);
        for (const std::string& port : ports) {
            if (!contains(knownPorts, port))
                added.push_back(port);
        }
        for (const std::string& port : knownPorts) {
            if (!contains(ports, port)) {
                removed = true;
                break;
            }
        }
        // Replaced as a whole, in the detector's order; the flag tells the main window that a new
        // list is waiting.
        knownPorts = ports;
        deviceListUpdated = true;
    }

    if (!added.empty() && !removed) {
        setStatus("新设备已连接");
        for (const std::string& port : added)
            setStatus("检测到新端口: " + port);
    } else if (!added.empty()) {
        setStatus("设备已更新（有设备连接和断开）");
    } else if (removed) {
        setStatus("设备已断开连接");
    }

    // Before the collector exists, ports are only recorded in knownPorts; collectKnownPorts
    // queries them later.
    EspInfoCollector* collector = AppState::infoCollector.load();
    if (collector == nullptr)
        return;  // known, but neither tracked nor queried

    if (added.empty()) {
        if (removed) {
            std::lock_guard<std::mutex> lock(trackedPortsMutex);
            cleanUpLocked(*collector, ports);
        }
        return;
    }

    // autoBurn is read again for each port below, so a switch flipped during the loop applies to
    // the ports not yet handled.
    setStatus(std::string("自动烧录状态: 开关=") + (AppConfig::autoBurn.load() ? "开启" : "关闭"));
    // Held across the whole loop and the clean-up, so requestRecollect and collectKnownPorts
    // cannot change tracking in the middle of this report.
    std::lock_guard<std::mutex> lock(trackedPortsMutex);
    for (const std::string& port : added) {
        if (!startQueryLocked(*collector, port))
            continue;
        if (AppConfig::autoBurn.load()) {
            setStatus("尝试为端口 " + port + " 启动自动烧录...");
            startNewBoardThread(port);
        }
    }
    // Runs after the queries, so ports that vanished in this same report lose their entries too.
    cleanUpLocked(*collector, ports);
}

void DeviceManager::onDeviceInfo(const std::string& port, const EspDeviceInfo& info) {
    if (info.isCollecting)
        setStatus("正在从 " + port + " 获取ESP信息...");
    else if (info.isValid)
        setStatus("成功获取 " + port + " 的ESP信息");
    else
        setStatus("无法获取 " + port + " 的ESP信息");
}

void DeviceManager::recollectAfterFlash(const std::string& port) {
    // pauseUnlessStopping returns false when shutdown ends the wait; no query is started then.
    if (!pauseUnlessStopping(recollectDelay()))
        return;  // shutting down
    if (isHeldByFlashJob(port)) {
        setStatus("端口 " + port + " 正在被占用，推迟设备信息采集");
        return;
    }
    EspInfoCollector* collector = AppState::infoCollector.load();
    if (collector == nullptr)
        return;
    // The port is tracked again only after collect is called. Until then a report or
    // collectKnownPorts sees it as untracked.
    collector->collect(port);
    setStatus("烧录后重新采集端口 " + port + " 的ESP信息");
    std::lock_guard<std::mutex> lock(trackedPortsMutex);
    trackedPorts.insert(port);
}

// Untracking before the delay means cleanUpLocked leaves the port's collector entry alone until
// recollectAfterFlash tracks it again.
void DeviceManager::requestRecollect(const std::string& port) {
    {
        std::lock_guard<std::mutex> lock(trackedPortsMutex);
        trackedPorts.erase(port);
    }
    try {
        // The lambda holds its own copy of the port, since the caller's string need not outlive
        // the detached thread.
        startDetachedThread([port] { recollectAfterFlash(port); });
    } catch (const std::exception& e) {
        setStatus(std::string("启动重新采集线程失败: ") + e.what());
    }
}

void DeviceManager::installRecollectHook() {
    setRecollectHook(&requestRecollect);
}

// knownPorts is copied and its lock released before trackedPortsMutex is taken, so the two locks
// are never held together here.
void DeviceManager::collectKnownPorts() {
    EspInfoCollector* collector = AppState::infoCollector.load();
    if (collector == nullptr)
        return;
    std::vector<std::string> ports;
    {
        std::lock_guard<std::mutex> lock(knownPortsMutex);
        ports = knownPorts;
    }
    std::lock_guard<std::mutex> lock(trackedPortsMutex);
    for (const std::string& port : ports) {
        if (trackedPorts.count(port) != 0)
            continue;  // a report since start-up has handled it already
        startQueryLocked(*collector, port);
    }
}

void DeviceManager::setNewBoardHandler(NewBoardHandler handler) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    newBoardHandler = std::move(handler);
}

void DeviceManager::setTimings(const DeviceManagerTimings& timings) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    managerTimings = timings;
}

// Each lock is taken and released in turn, never nested.
void DeviceManager::resetForTesting() {
    {
        std::lock_guard<std::mutex> lock(knownPortsMutex);
        knownPorts.clear();
        deviceListUpdated = false;
    }
    {
        std::lock_guard<std::mutex> lock(trackedPortsMutex);
        trackedPorts.clear();
    }
    std::lock_guard<std::mutex> lock(settingsMutex);
    newBoardHandler = nullptr;
    managerTimings = DeviceManagerTimings{};
}
