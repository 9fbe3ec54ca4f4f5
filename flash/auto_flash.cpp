// Automatic flashing workflow.
#include "flash/auto_flash.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <filesystem>
#include <thread>

#include "devices/detached_thread.hpp"
#include "devices/esp_info_collector.hpp"
#include "flash/esp_flasher.hpp"
#include "nvs/device_config_image.hpp"
#include "platform/text_encoding.hpp"

namespace {

// The firmware file looked for in AppState::tempDir; when it exists the job becomes two-stage,
// with this image written first at kFirmwareAddress and the configuration image second.
constexpr const char kFirmwareFileName[] = "C3.bin";
constexpr const char kFirmwareAddress[] = "0x0";

// Returns false only when a hooks.sleep is set and returns false; the plain sleep always lets the
// workflow go on.
bool waitFor(const AutoFlashHooks& hooks, std::chrono::milliseconds pause) {
    if (hooks.sleep)
        return hooks.sleep(pause);
    std::this_thread::sleep_for(pause);
    return true;
}

// An empty MAC and the collector's texts for an unknown or failed fact all count as no MAC.
bool isUsableMac(const std::string& mac) {
    return !mac.empty() && mac != kUnknownFactText && mac != kErrorFactText;
}

// Boards that found every slot taken, first come first served. A leaf lock apart from
// statusMutex.
std::mutex waitingMutex;
// Holds each port at most once; entries leave only through startNextWaitingBoard or
// clearWaitingBoards.
std::deque<std::string> waitingPorts;

// Puts `port` in line (at the front when it lost its turn to a newer board); returns its place.
std::size_t enqueueBoard(const std::string& port, bool front) {
    std::lock_guard<std::mutex> lock(waitingMutex);
    // A port already in line keeps its place, and the place returned is then that existing place,
    // not the requested end.
    if (std::find(waitingPorts.begin(), waitingPorts.end(), port) == waitingPorts.end()) {
        if (front)
            waitingPorts.push_front(port);
        else
            waitingPorts.push_back(port);
    }
    // The place is one-based: the port at the front gets 1.
    return static_cast<std::size_t>(
        std::find(waitingPorts.begin(), waitingPorts.end(), port) - waitingPorts.begin() + 1);
}

// From the facts to a started job; every decision is reported. `fromQueue`: the board waited for
// a slot and its facts were read long ago. Exceptions reach the caller.
void prepareAndStart(const std::string& port, const AutoFlashTimings& timings, const AutoFlashHooks& hooks,
                     bool fromQueue) {
    // Behind the update prompt nothing is written; the operator must update first.
    if (AppState::updateRequired.load()) {
        setStatus("当前版本需要更新，跳过端口 " + port + " 的自动烧录");
        return;
    }
    // The window waits for running jobs before it closes; it must not get new ones.
    if (AppState::closing.load()) {
        setStatus("程序正在关闭，跳过端口 " + port + " 的自动烧录");
        return;
    }
    EspInfoCollector* collector = AppState::infoCollector.load();
    if (collector == nullptr) {
        setStatus("ESP信息采集器未初始化，自动烧录已跳过");
        return;
    }
    auto devices = collector->getAllDevices();
    auto found = devices.find(port);
    if (found == devices.end()) {
        setStatus("未找到端口 " + port + " 的设备信息，自动烧录已跳过");
        return;
    }
    // Only one more look is taken: if the collector is still at work after secondLookWait, or the
    // board has vanished by then, the workflow ends instead of waiting again.
    if (found->second.isCollecting) {
        setStatus("端口 " + port + " 仍在采集设备信息，自动烧录可能会延迟");
        if (!waitFor(hooks, timings.secondLookWait))
            return;
        // The collector is loaded afresh after the wait, since it may have been cleared during the
        // pause.
        collector = AppState::infoCollector.load();
        if (collector == nullptr)
            return;  // shut down meanwhile
        devices = collector->getAllDevices();
        found = devices.find(port);
        if (found == devices.end() || found->second.isCollecting) {
            setStatus("采集端口 " + port + " 信息超时，自动烧录取消");
            return;
        }
    }
    // A copy, so the facts stay fixed while the collector goes on updating its own map.
    const EspDeviceInfo info = found->second;
    EspFlasher* flasher = AppState::flasher.load();
    if (flasher == nullptr) {
        setStatus("错误: 烧录器未初始化，无法执行自动烧录");
        return;
    }
    // With several jobs at once their messages interleave: each names its port.
    const bool parallel = flasher->parallelLimit() > 1;
    // Captures port and parallel by reference; it is used only within this call.
    auto say = [&](const std::string& message) {
        setStatus(parallel ? "[" + port + "] " + message : message);
    };

    const std::string mac = info.mac;
    if (!isUsableMac(mac)) {
        setStatus("无法获取设备 " + port + " 的有效MAC地址，自动烧录已跳过");
        return;
    }
    say("获取设备MAC地址成功: " + mac);

    const std::string board = "设备 " + port + " (" + mac + ")";
    // A queued board skips the check because it already passed it on arrival; had that check
    // returned Expired, its entry was set to now, so checking again within the interval would
    // return Recent and drop it.
    switch (fromQueue ? ReburnCheck::New : checkReburn(mac, hooks.now(), timings.reburnInterval)) {
    case ReburnCheck::Recent:
        setStatus(board + " 最近已烧录，跳过自动烧录");
        return;
    case ReburnCheck::Expired:
        setStatus(board + " 超过重烧时间限制，可以重新烧录");
        break;
    case ReburnCheck::New:
        setStatus(board + " 之前未烧录，继续烧录流程");
        break;
    }
    setStatus("正在为新设备 " + port + " 自动烧录...");

    // Held until the function returns, across the busy check, the image generation and the start
    // call, so the image file cannot be rewritten by another preparation in between.
    std::lock_guard<std::mutex> preparation(flashPreparationMutex);
    // With one job at a time, a busy flasher means the board is skipped, not queued; only parallel
    // mode keeps a waiting line.
    if (!parallel && flasher->isBurning()) {
        setStatus("另一个烧录过程正在进行中，跳过当前自动烧录");
        return;
    }
    if (parallel && !flasher->hasFreeSlot()) {
        // fromQueue puts the board back at the front, so a board that already waited does not fall
        // behind newer arrivals.
        const std::size_t place = enqueueBoard(port, fromQueue);
        say("烧录通道已满（" + std::to_string(flasher->parallelLimit()) + "个），设备排队等待，第 " +
            std::to_string(place) + " 位");
        return;
    }

    const ChipChoice chip = chooseChipArg(info.chipType);
    say(chip.message);

    namespace fs = std::filesystem;
    const std::string imagePath = configImagePathFor(port, flasher->parallelLimit());
    const fs::path firmware = fs::path(AppState::tempDir) / kFirmwareFileName;
    say("尝试生成NVS分区...");
    if (!generateDeviceConfigImage(imagePath, AppState::nvsPartitionSize, std::string())) {
        say("NVS分区生成失败，自动烧录已中止");
        return;
    }
    say("NVS分区生成成功");
    // The time is recorded once the image exists and before the start call, so a start the flasher
    // then refuses still counts for the re-burn limit.
    noteBoardPrepared(mac, hooks.now());

    // The last board prepared is kept in AppState whether or not the flasher accepts the job.
    AppState::lastBurnPort = port;
    AppState::lastBurnMac = mac;
    AppState::lastBurnChipType = info.chipType;

    std::error_code error;
    // A failed existence check leaves exists false, so an unreadable tempDir falls back to the
    // single-stage NVS-only job.
    if (fs::exists(firmware, error)) {
        setStatus("找到C3.bin，准备两阶段烧录: " + port);
        // startJob consumes this entry on the very next start for the port, so it is set right
        // before each start call.
        flasher->setJobInfo(port, mac, info.chipType);
        say("开始烧录：第一阶段 C3.bin...");
        flasher->startTwoStageFlash(port, pathToUtf8(firmware), imagePath, chip.chipArg, kFirmwareAddress,
                                    AppState::nvsPartitionOffset, JobOrigin::Automatic);
    } else {
        setStatus("未找到C3.bin，准备单阶段烧录NVS分区: " + port);
        flasher->setJobInfo(port, mac, info.chipType);
        say("开始烧录：仅NVS分区...");
        flasher->startFlash(port, imagePath, chip.chipArg, AppState::nvsPartitionOffset,
                            JobOrigin::Automatic);
    }
}

// Catches everything a workflow body throws; a std::exception's text goes to the status line, and
// an exception from that setStatus is swallowed as well.
void runGuarded(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        try {
            setStatus(std::string("启动烧录过程异常: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
        // The promise not to throw stands.
    }
}

}  // namespace

void noteBoardPrepared(const std::string& mac, std::int64_t nowNs) {
    std::lock_guard<std::mutex> lock(recentBurnTimesMutex);
    recentBurnTimes[mac] = nowNs;
}

// Example: prepared at 10 s and asked at 50 s with a 60 s interval gives 40 s < 60 s, so Recent;
// asked at 75 s gives 65 s, so Expired and the entry becomes 75 s. New leaves the map unchanged.
ReburnCheck checkReburn(const std::string& mac, std::int64_t nowNs, std::chrono::nanoseconds interval) {
    std::lock_guard<std::mutex> lock(recentBurnTimesMutex);
    const auto found = recentBurnTimes.find(mac);
    if (found == recentBurnTimes.end())
        return ReburnCheck::New;
    if (nowNs - found->second < interval.count())
        return ReburnCheck::Recent;
    found->second = nowNs;
    return ReburnCheck::Expired;
}

// The tests run in this order on substrings, so "ESP32-C3 (QFN32)" gives esp32c3, while any other
// text, lower-case "esp32-c3" included, gives esp32.
ChipChoice chooseChipArg(const std::string& chipType) {
    if (chipType.empty())
        return {"esp32", "警告: 芯片类型未知，默认使用ESP32"};
    if (chipType.find("ESP32-C3") != std::string::npos)
        return {"esp32c3", "检测到ESP32-C3设备"};
    if (chipType.find("ESP32-S3") != std::string::npos)
        return {"esp32s3", "检测到ESP32-S3设备"};
    if (chipType.find("ESP32-S2") != std::string::npos)
        return {"esp32s2", "检测到ESP32-S2设备"};
    return {"esp32", "检测到ESP32设备"};
}

// Example: "COM3" has no slash, so find_last_of returns npos, npos + 1 wraps to 0 and the whole
// name stays, giving tmpdata-COM3.bin; "/dev/ttyUSB0" gives tmpdata-ttyUSB0.bin.
std::string configImagePathFor(const std::string& port, int parallelLimit) {
    namespace fs = std::filesystem;
    if (parallelLimit <= 1)
        return pathToUtf8(fs::path(AppState::tempDir) / AppState::nvsImageFileName);
    // "COM3" stays as it is; "/dev/ttyUSB0" gives its last component.
    const std::string name = port.substr(port.find_last_of("/\\") + 1);
    return pathToUtf8(fs::path(AppState::tempDir) / ("tmpdata-" + name + ".bin"));
}

std::vector<std::string> waitingBoards() {
    std::lock_guard<std::mutex> lock(waitingMutex);
    // A copy taken under the lock, so callers can read it while the line changes.
    return std::vector<std::string>(waitingPorts.begin(), waitingPorts.end());
}

void clearWaitingBoards() {
    std::lock_guard<std::mutex> lock(waitingMutex);
    waitingPorts.clear();
}

// The port leaves the line before its thread starts; if no thread can be started, the board is
// reported and not put back.
void startNextWaitingBoard(const AutoFlashTimings& timings, const AutoFlashHooks& hooks) {
    std::string port;
    {
        std::lock_guard<std::mutex> lock(waitingMutex);
        if (waitingPorts.empty())
            return;
        port = waitingPorts.front();
        waitingPorts.pop_front();
    }
    try {
        // The port, timings and hooks are copied into the thread, which may outlive the caller's
        // arguments; runGuarded keeps any exception inside the detached thread.
        startDetachedThread([port, timings, hooks] {
            runGuarded([&] { prepareAndStart(port, timings, hooks, true); });
        });
    } catch (const std::exception& e) {
        setStatus("[" + port + "] 启动排队烧录失败: " + e.what());
    }
}

// collectWait gives the collector time to read the new board's facts before prepareAndStart looks
// them up; a false wait ends the workflow without any status message.
void runAutoFlash(const std::string& port, const AutoFlashTimings& timings, const AutoFlashHooks& hooks) {
    runGuarded([&] {
        if (!waitFor(hooks, timings.collectWait))
            return;  // shutting down
        prepareAndStart(port, timings, hooks, false);
    });
}
