// Device information collector: flash_id queries on worker threads and the table of facts.
#include "devices/esp_info_collector.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "state/app_state.hpp"
#include "devices/console_runner.hpp"
#include "devices/detached_thread.hpp"
#include "platform/system_names.hpp"

namespace {

constexpr auto kDestructionPoll = std::chrono::milliseconds(10);
constexpr const char kWorkerStartFailedText[] = "启动ESP信息采集线程失败: ";

std::filesystem::path pathFromUtf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8FromPath(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

bool hasValidFacts(const EspDeviceInfo& info) {
    return !info.chipType.empty() && info.chipType != kUnknownFactText && !info.mac.empty() &&
           info.mac != kUnknownFactText;
}

EspInfoCollector::~EspInfoCollector() {
    cancelQueries();
    while (activeWorkers.load() != 0)
        std::this_thread::sleep_for(kDestructionPoll);
}

void EspInfoCollector::setCallback(Callback newCallback) {
    std::lock_guard<std::mutex> guard(lock);
    callback = std::move(newCallback);
}

void EspInfoCollector::setToolsDir(const std::string& dir) {
    // Queries may already run when start-up sets the folder, so it is read under the lock.
    std::lock_guard<std::mutex> guard(lock);
    toolsDir = dir;
}

void EspInfoCollector::cancelQueries() {
    queryCancel.cancel();
}

void EspInfoCollector::collect(const std::string& port) {
    if (queryCancel.isCancelled())
        return;
    {
        std::lock_guard<std::mutex> guard(failedLock);
        if (failedPorts.count(port) != 0)
            return;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = devices.find(port);
        if (found != devices.end() && found->second.isCollecting)
            return;
        EspDeviceInfo& entry = devices[port];
        entry.isCollecting = true;
        entry.isValid = false;
        if (callback)
            callback(port, entry);
    }

    activeWorkers.fetch_add(1);
    std::string failure;
    try {
        if (startDetachedThread([this, port] {
                queryPort(port);
                activeWorkers.fetch_sub(1);  // last touch of the collector
            }))
            return;
        failure = "shutting down";
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // No worker runs: lower the count and clear the flag, or destruction and later requests
    // would wait for a query that never ends.
    activeWorkers.fetch_sub(1);
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = devices.find(port);
        if (found != devices.end()) {
            found->second.isCollecting = false;
            if (callback)
                callback(port, found->second);
        }
    }
    setStatus(kWorkerStartFailedText + failure);
}

void EspInfoCollector::removeDevice(const std::string& port) {
    {
        std::lock_guard<std::mutex> guard(lock);
        devices.erase(port);
    }
    std::lock_guard<std::mutex> guard(failedLock);
    failedPorts.erase(port);
}

std::map<std::string, EspDeviceInfo> EspInfoCollector::getAllDevices() const {
    std::lock_guard<std::mutex> guard(lock);
    return devices;
}

CommandLine EspInfoCollector::buildQueryCommand(const std::string& port) const {
    // Outside input must never change what the command does.
    if (!isValidPortName(port))
        throw std::runtime_error("Invalid port name");
    std::string tools;
    {
        std::lock_guard<std::mutex> guard(lock);
        tools = toolsDir;
    }
    const std::string program = utf8FromPath(pathFromUtf8(tools) / esptoolFileName());
    if (!isSafeCommandToken(program))
        throw std::runtime_error("Invalid tools directory");
    return {{program, true}, {"--port"}, {port}, {"flash_id"}};
}

void EspInfoCollector::queryPort(const std::string& port) {
    bool succeeded = false;
    try {
        // The same environment as the flasher's writes: v5 colours its text for a terminal.
        ChildEnvironment environment;
        environment.set.emplace_back("NO_COLOR", "1");
        environment.unset.emplace_back("TERM");
        const std::string output =
            runConsoleCommand(buildQueryCommand(port), environment, kConsoleExitWait, &queryCancel);
        EspDeviceInfo facts = parseFlashIdOutput(output);
        facts.isValid = hasValidFacts(facts);
        facts.isCollecting = false;
        succeeded = facts.isValid;
        finishQuery(port, facts);
    } catch (const ConsoleCancelled&) {
        // Shutdown: the board is fine, only its query was cut short.
        try {
            std::lock_guard<std::mutex> guard(lock);
            auto found = devices.find(port);
            if (found != devices.end())
                found->second.isCollecting = false;
        } catch (...) {
        }
        return;
    } catch (const std::exception&) {
        succeeded = false;
        try {
            EspDeviceInfo facts;
            facts.chipType = facts.mac = facts.flashSize = kErrorFactText;
            finishQuery(port, facts);
        } catch (...) {
            // Nothing left to report with.
        }
    } catch (...) {
        succeeded = false;
    }
    if (!succeeded) {
        try {
            std::lock_guard<std::mutex> guard(failedLock);
            failedPorts.insert(port);
        } catch (...) {
        }
    }
}

void EspInfoCollector::finishQuery(const std::string& port, const EspDeviceInfo& facts) {
    std::lock_guard<std::mutex> guard(lock);
    auto found = devices.find(port);
    if (found == devices.end())
        return;  // removed while the query ran: the result is dropped
    found->second = facts;
    if (callback)
        callback(port, found->second);
}
