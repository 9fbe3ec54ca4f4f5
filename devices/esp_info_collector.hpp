// EspInfoCollector: asks the flasher what board sits on a port ("flash_id") on a worker thread
// per query and keeps the latest facts of every port in a table.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "devices/console_runner.hpp"
#include "devices/flash_id_parser.hpp"
#include "platform/child_process.hpp"

// The validity rule: a chip type and a MAC that are neither empty nor "未知".
bool hasValidFacts(const EspDeviceInfo& info);

class EspInfoCollector {
public:
    using Callback = std::function<void(const std::string& port, const EspDeviceInfo& info)>;

    EspInfoCollector() = default;
    // Cancels the queries (cancelQueries) and waits until every query thread has ended
    // (checking every 10 ms), which then takes no longer than killing and reaping the children.
    ~EspInfoCollector();
    EspInfoCollector(const EspInfoCollector&) = delete;
    EspInfoCollector& operator=(const EspInfoCollector&) = delete;

    // The listener, called with the collector's lock held: it must only record and report, and
    // never call back into the collector. Set once, before the first collect.
    void setCallback(Callback callback);

    // Folder of the flasher program (UTF-8); "tools" until set. Queries started later use it.
    void setToolsDir(const std::string& dir);

    // Starts a query of `port` on a worker thread and returns at once. Ignored while a query of
    // the port runs and for a port whose last query failed (until removeDevice). Any thread.
    // A worker that cannot be started is reported on the status line; nothing is thrown.
    void collect(const std::string& port);

    // Shutdown: kills the children of the running queries at once and refuses new queries.
    // A cancelled query reports nothing and marks nothing failed; its entry stops collecting
    // quietly. Returns without waiting. Any thread; harmless when repeated.
    void cancelQueries();

    // Drops the port's entry and its failed mark; a running query's result is then dropped.
    void removeDevice(const std::string& port);

    // A copy of the table, ordered by port name (byte order). Any thread.
    std::map<std::string, EspDeviceInfo> getAllDevices() const;

    // The query command: quoted program path, "--port", the port, "flash_id".
    CommandLine buildQueryCommand(const std::string& port) const;

    // Query threads started and not yet finished.
    int activeQueries() const { return activeWorkers.load(); }

private:
    void queryPort(const std::string& port);
    void finishQuery(const std::string& port, const EspDeviceInfo& facts);

    mutable std::mutex lock;  // guards devices, toolsDir and every call of the callback
    std::map<std::string, EspDeviceInfo> devices;
    std::mutex failedLock;  // guards failedPorts; never held together with `lock`
    std::set<std::string> failedPorts;
    std::string toolsDir = "tools";
    Callback callback;
    std::atomic<int> activeWorkers{0};
    ConsoleCancel queryCancel;  // shared by every query's console command
};
