// The flasher: one child per write, its output read line by line into stages and a percentage,
// and the single-stage and two-stage jobs around those runs.
#include "flash/esp_flasher.hpp"

#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "state/app_state.hpp"
#include "platform/child_process.hpp"
#include "platform/system_names.hpp"

namespace {

constexpr const char kBusyText[] = "已有烧录进程正在进行...";
constexpr int kSecondStageAttempts = 3;
constexpr std::size_t kReadSize = 1023;

std::filesystem::path pathFromUtf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8FromPath(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// An unquoted token must stay one argument on a rendered Windows command line too.
bool isPlainToken(const std::string& text) {
    return !text.empty() && isSafeCommandToken(text) && text.find(' ') == std::string::npos &&
           text.find('\t') == std::string::npos;
}

}  // namespace

EspFlasher::EspFlasher(FlashTimings timings) : flashTimings(timings) {}

// Worker and completion threads are detached but counted; waiting for the count here keeps
// every one of them from touching a destroyed flasher. A running child is never stopped: a
// half-written board is worse than a late exit. Only the re-collection pause is cut short.
EspFlasher::~EspFlasher() {
    std::unique_lock<std::mutex> lock(lifetimeMutex);
    stopping = true;
    lifetimeChanged.notify_all();
    lifetimeChanged.wait(lock, [this] { return runningThreads == 0; });
}

void EspFlasher::setToolsDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(stateMutex);
    toolsDirectory = directory;
}

bool EspFlasher::isBurning() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return burning;
}

int EspFlasher::getPercent() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return progress.percent;
}

int EspFlasher::getStage() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return progress.stage;
}

std::string EspFlasher::getOutputText() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return progress.outputText;
}

std::string EspFlasher::getResultMessage() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return progress.resultMessage;
}

BurnProgress EspFlasher::getProgress() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return progress;
}

void EspFlasher::setProgress(int percent, BurnStage stage, const std::string& text) {
    std::lock_guard<std::mutex> lock(stateMutex);
    progress.percent = percent;
    progress.stage = static_cast<int>(stage);
    if (!text.empty())
        progress.outputText = text;
}

void EspFlasher::setResultMessage(const std::string& text) {
    std::lock_guard<std::mutex> lock(stateMutex);
    progress.resultMessage = text;
}

bool EspFlasher::isPortBusy(const std::string& port) const {
    std::lock_guard<std::mutex> lock(busyPortsMutex);
    return busyPorts.count(port) != 0;
}

void EspFlasher::setJobInfo(const std::string& port, const std::string& mac,
                            const std::string& chipType) {
    std::lock_guard<std::mutex> lock(stateMutex);
    pendingJobInfo = JobIdentity{port, mac, chipType};
    jobInfoPending = true;
}

void EspFlasher::setCompletionCallback(CompletionCallback callback) {
    std::lock_guard<std::mutex> lock(callbackMutex);
    completionCallback = std::move(callback);
}

void EspFlasher::notifyCompletion(const std::string& port, bool success,
                                  const std::string& message) {
    JobIdentity job;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        job = JobIdentity{port, jobMac, jobChipType};
    }
    deliverCompletion(job, success, message);
}

void EspFlasher::deliverCompletion(const JobIdentity& job, bool success,
                                   const std::string& message) {
    CompletionCallback callback;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        callback = completionCallback;
    }
    if (callback)
        callback(job.port, job.mac, job.chipType, success, message);
}

void EspFlasher::interpretOutputLine(const std::string& rawLine) {
    const std::string line = stripAnsiCsi(rawLine);
    if (line.empty())
        return;  // a line of nothing but cursor movements
    setStatus("烧录输出: " + line);
    const std::optional<OutputLineRule> rule = matchOutputLine(line);

    std::lock_guard<std::mutex> lock(stateMutex);
    progress.outputText = line;
    if (!rule)
        return;
    if (progress.stage == static_cast<int>(BurnStage::SecondStage)) {
        progress.percent = 50 + (rule->nominal * 50) / 100;
    } else if (twoStage) {
        progress.percent = (rule->nominal * 50) / 100;
        progress.stage = static_cast<int>(rule->stage);
    } else {
        progress.percent = rule->nominal;
        progress.stage = static_cast<int>(rule->stage);
    }
}

void EspFlasher::freePortLocked(const std::string& port) {
    std::lock_guard<std::mutex> lock(busyPortsMutex);
    busyPorts.erase(port);
}

std::thread EspFlasher::makeTrackedThread(std::function<void()> body) {
    {
        std::lock_guard<std::mutex> lock(lifetimeMutex);
        ++runningThreads;
    }
    try {
        return std::thread([this, body = std::move(body)] {
            try {
                body();
            } catch (...) {
                // Bodies report their own failures; nothing may leave a thread's entry.
            }
            std::lock_guard<std::mutex> lock(lifetimeMutex);
            --runningThreads;
            lifetimeChanged.notify_all();  // under the lock: the flasher may be gone right after
        });
    } catch (...) {
        std::lock_guard<std::mutex> lock(lifetimeMutex);
        --runningThreads;
        lifetimeChanged.notify_all();
        throw;
    }
}

bool EspFlasher::pauseUnlessStopping(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(lifetimeMutex);
    return !lifetimeChanged.wait_for(lock, pause, [this] { return stopping; });
}

void EspFlasher::startCompletionThread(const JobIdentity& job, bool success,
                                       const std::string& message, bool requestRecollect,
                                       const char* failurePrefix) {
    try {
        makeTrackedThread([this, job, success, message, requestRecollect, failurePrefix] {
            try {
                deliverCompletion(job, success, message);
                // At shutdown nobody collects any more; skip the request instead of waiting.
                if (requestRecollect && pauseUnlessStopping(flashTimings.recollectPause)) {
                    setStatus("烧录完成，正在重新采集设备信息...");
                    setStatus(std::string(kCollectControlPrefix) + job.port);
                }
            } catch (const std::exception& e) {
                setStatus(failurePrefix + std::string(e.what()));
            }
        }).detach();
    } catch (const std::exception& e) {
        setStatus(failurePrefix + std::string(e.what()));
    }
}

bool EspFlasher::acceptJobLocked(const std::string& port, const std::string& chipArg,
                                 bool isTwoStage) {
    // setJobInfo's values belong to the very next start only, and only for the same port.
    const bool infoForThisJob = jobInfoPending && pendingJobInfo.port == port;
    jobInfoPending = false;
    if (burning)
        return false;
    {
        std::lock_guard<std::mutex> lock(busyPortsMutex);
        busyPorts.insert(port);
    }
    burning = true;
    twoStage = isTwoStage;
    progress.percent = 0;
    progress.resultMessage.clear();
    jobPort = port;
    jobChipType = chipArg;
    jobMac = infoForThisJob ? pendingJobInfo.mac : std::string();
    return true;
}

void EspFlasher::startFlash(const std::string& port, const std::string& imagePath,
                            const std::string& chipArg, const std::string& address) {
    std::unique_lock<std::mutex> lock(stateMutex);
    if (!acceptJobLocked(port, chipArg, false)) {
        lock.unlock();
        setStatus(kBusyText);
        return;
    }
    try {
        worker = makeTrackedThread([this, port, imagePath, chipArg, address] {
            flashImage(port, imagePath, chipArg, address);
        });
        worker.detach();
    } catch (const std::exception& e) {
        setStatus(std::string("启动烧录线程失败: ") + e.what());
        burning = false;
        freePortLocked(port);
    }
}

void EspFlasher::startTwoStageFlash(const std::string& port, const std::string& firstImagePath,
                                    const std::string& secondImagePath,
                                    const std::string& chipArg, const std::string& firstAddress,
                                    const std::string& secondAddress) {
    std::unique_lock<std::mutex> lock(stateMutex);
    if (!acceptJobLocked(port, chipArg, true)) {
        lock.unlock();
        setStatus(kBusyText);
        return;
    }
    try {
        worker = makeTrackedThread([=, this] {
            runTwoStageFlash(port, firstImagePath, secondImagePath, chipArg, firstAddress,
                             secondAddress);
        });
        worker.detach();
    } catch (const std::exception& e) {
        setStatus(std::string("启动两阶段烧录线程失败: ") + e.what());
        burning = false;
        freePortLocked(port);
    }
}

void EspFlasher::endRunFailedEarly(const std::string& port, const std::string& message) {
    setStatus(message);
    std::lock_guard<std::mutex> lock(stateMutex);
    progress.percent = 0;
    progress.stage = static_cast<int>(BurnStage::Failed);
    progress.outputText = message;
    progress.resultMessage = message;
    if (!twoStage) {
        burning = false;
        freePortLocked(port);
    }
}

void EspFlasher::endRunWithException(const std::string& port, const std::string& message) {
    setStatus(message);
    setProgress(0, BurnStage::Failed, message);
    setResultMessage(message);
    std::lock_guard<std::mutex> lock(stateMutex);
    if (twoStage)
        return;  // the two-stage sequence sees Failed and goes on
    burning = false;
    freePortLocked(port);
    startCompletionThread(JobIdentity{jobPort, jobMac, jobChipType}, false, message, false,
                          "异常回调异常: ");
}

void EspFlasher::flashImage(const std::string& port, const std::string& imagePath,
                            const std::string& chipArg, const std::string& address) {
    try {
        runOnce(port, imagePath, chipArg, address);
    } catch (const std::exception& e) {
        try {
            endRunWithException(port, std::string("烧录过程异常: ") + e.what());
        } catch (...) {
            // Nothing is left to report with; the promise not to throw stands.
        }
    }
}

void EspFlasher::runOnce(const std::string& port, const std::string& imagePath,
                         const std::string& chipArg, const std::string& address) {
    namespace fs = std::filesystem;

    // Outside input must never change what the command does: check every token first.
    if (!isValidPortName(port))
        return endRunFailedEarly(port, "错误: 无效的端口名称: " + port);
    if (!isPlainToken(chipArg))
        return endRunFailedEarly(port, "错误: 无效的芯片名称: " + chipArg);
    if (!isPlainToken(address))
        return endRunFailedEarly(port, "错误: 无效的烧录地址: " + address);
    if (imagePath.empty() || !isSafeCommandToken(imagePath))
        return endRunFailedEarly(port, "错误: 无效的文件路径: " + imagePath);

    std::string toolsText;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        toolsText = toolsDirectory;
    }
    const fs::path tools = toolsText.empty() ? fs::current_path() / "tools" : pathFromUtf8(toolsText);
    const fs::path esptool = tools / esptoolFileName();
    std::error_code error;
    if (!fs::exists(esptool, error))
        return endRunFailedEarly(port, std::string("错误: 找不到") + esptoolFileName());
    const std::string esptoolPath = utf8FromPath(esptool);
    if (!isSafeCommandToken(esptoolPath))
        return endRunFailedEarly(port, "错误: 无效的文件路径: " + esptoolPath);
    if (!fs::exists(pathFromUtf8(imagePath), error))
        return endRunFailedEarly(port, "错误: 找不到固件文件: " + imagePath);

    const CommandLine command = {
        {esptoolPath, true}, {"--chip"},          {chipArg},        {"--port"},
        {port},              {"--baud"},          {"921600"},       {"--before"},
        {"default_reset"},   {"--after"},         {"hard_reset"},   {"write_flash"},
        {"--flash_mode"},    {"dio"},             {"--flash_size"}, {"detect"},
        {"--flash_freq"},    {"40m"},             {address},        {imagePath, true},
    };
    setStatus("执行: " + renderCommandLine(command));

    // v5 colours and rewrites its lines when TERM looks like a terminal, even into a pipe.
    ChildEnvironment environment;
    environment.set.emplace_back("NO_COLOR", "1");
    environment.unset.emplace_back("TERM");

    ChildProcess child;
    const ChildStartError startError = child.start(command, environment);
    if (startError != ChildStartError::None) {
        const std::string message =
            startError == ChildStartError::Pipe ? "创建管道失败" : "创建烧录进程失败";
        setStatus(message);
        setProgress(0, BurnStage::Failed, message);
        setResultMessage(message);
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!twoStage) {
            burning = false;
            freePortLocked(port);
        }
        return;
    }

    try {
        OutputLineSplitter splitter;
        char buffer[kReadSize + 1];
        std::string line;
        for (;;) {
            const std::size_t count = child.read(buffer, kReadSize);
            if (count == 0)
                break;
            splitter.append(buffer, count);
            while (splitter.nextLine(line))
                interpretOutputLine(line);
        }
        const std::string rest = splitter.takeRest();
        if (!rest.empty())
            interpretOutputLine(rest);
    } catch (const std::exception& e) {
        // The rest of the output is dropped; the exit code still decides the result.
        setStatus(std::string("读取进程输出异常: ") + e.what());
    }
    child.closeOutput();
    const std::uint32_t exitCode = child.wait();

    const bool success = exitCode == 0;
    const std::string message = success
                                    ? imagePath + " 烧录成功"
                                    : imagePath + " 烧录失败，错误代码: " + std::to_string(exitCode);
    setProgress(success ? 100 : 0, success ? BurnStage::Done : BurnStage::Failed, message);
    setResultMessage(message);

    std::lock_guard<std::mutex> lock(stateMutex);
    if (twoStage)
        return;  // the two-stage sequence reads the stage and ends the job itself
    burning = false;
    freePortLocked(port);
    startCompletionThread(JobIdentity{jobPort, jobMac, jobChipType}, success, message, false,
                          "回调异常: ");
}

void EspFlasher::runTwoStageFlash(const std::string& port, const std::string& firstImagePath,
                                  const std::string& secondImagePath, const std::string& chipArg,
                                  const std::string& firstAddress,
                                  const std::string& secondAddress) {
    try {
        setStatus("开始第一阶段：烧录 " + firstImagePath + "...");
        flashImage(port, firstImagePath, chipArg, firstAddress);
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (progress.stage != static_cast<int>(BurnStage::Done)) {
                progress.resultMessage = "烧录失败：第一阶段未能完成";
                burning = false;
                freePortLocked(port);
                return;
            }
        }

        setStatus("第一阶段完成. 等待设备重启后开始第二阶段：烧录 " + secondImagePath + "...");
        setProgress(50, BurnStage::SecondStage, "等待设备重启...");
        std::this_thread::sleep_for(flashTimings.restartPause);
        setStatus("开始第二阶段烧录: " + secondImagePath);
        setProgress(50, BurnStage::SecondStage, "开始第二阶段...");

        int attempt = 0;
        bool success = false;
        while (!success && attempt < kSecondStageAttempts) {
            if (attempt > 0) {
                setStatus("第二阶段烧录失败，尝试重试 #" + std::to_string(attempt) + "...");
                std::this_thread::sleep_for(flashTimings.retryPause);
            }
            flashImage(port, secondImagePath, chipArg, secondAddress);
            {
                std::lock_guard<std::mutex> lock(stateMutex);
                success = progress.stage == static_cast<int>(BurnStage::Done);
            }
            if (!success)
                ++attempt;
        }

        const std::string message =
            success ? std::string("烧录成功")
                    : "烧录失败：第二阶段烧录重试" + std::to_string(attempt) + "次后仍失败";
        std::lock_guard<std::mutex> lock(stateMutex);
        progress.resultMessage = message;
        burning = false;
        freePortLocked(port);
        startCompletionThread(JobIdentity{jobPort, jobMac, jobChipType}, success, message, success,
                              "回调异常: ");
    } catch (const std::exception& e) {
        const std::string message = std::string("两阶段烧录异常: ") + e.what();
        setStatus(message);
        std::lock_guard<std::mutex> lock(stateMutex);
        progress.stage = static_cast<int>(BurnStage::Failed);
        progress.percent = 0;
        progress.resultMessage = message;
        burning = false;
        freePortLocked(port);
    }
}
