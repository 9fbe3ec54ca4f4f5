// The flasher: one child per write, its output read line by line into stages and a percentage,
// and the jobs around those runs. Every accepted job ends in finishJob, and only there.
#include "flash/esp_flasher.hpp"

#include <algorithm>
#include <fstream>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "net/sha256.hpp"
#include "platform/child_process.hpp"
#include "platform/system_names.hpp"
#include "state/app_state.hpp"

namespace {

// The status text when a job is refused because every slot is taken or its port already runs a
// job.
constexpr const char kBusyText[] = "已有烧录进程正在进行...";
constexpr const char kUpdateRequiredText[] = "当前版本需要更新，已禁止烧录";
// Total runs of the second stage, the first one included, so up to two retries.
constexpr int kSecondStageAttempts = 3;
// setParallelLimit clamps every request into 1..kMaxParallelJobs.
constexpr int kMaxParallelJobs = 8;
// Each read asks the child for at most this many bytes.
constexpr std::size_t kReadSize = 1023;

std::filesystem::path pathFromUtf8(const std::string& text) {
    // The UTF-8 bytes are copied one for one into a u8string, so non-ASCII path names survive the
    // conversion; utf8FromPath does the reverse.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8FromPath(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// An unquoted token must stay one argument on a rendered Windows command line too.
bool isPlainToken(const std::string& text) {
    // Rejects empty text, anything isSafeCommandToken refuses, and any text holding a space or a
    // tab.
    return !text.empty() && isSafeCommandToken(text) && text.find(' ') == std::string::npos &&
           text.find('\t') == std::string::npos;
}

// Hex SHA-256 of a file's bytes; empty when it can't be read.
std::string fileSha256Hex(const std::string& path) {
    // The stream opens the path built from UTF-8, so non-ASCII file names open as well.
    std::ifstream file(pathFromUtf8(path), std::ios::binary);
    if (!file)
        return std::string();
    Sha256 hasher;
    char buffer[65536];
    // read fails on the last, short chunk but gcount still holds its size, so that chunk is hashed
    // too; the loop ends when a read yields no bytes.
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0)
        hasher.update(buffer, static_cast<std::size_t>(file.gcount()));
    // bad tells a read error apart from the normal end of file, which sets only eof and fail.
    if (file.bad())
        return std::string();
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t byte : hasher.finish()) {
        // High nibble first, so each byte gives two lower-case hex digits.
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0f];
    }
    return hex;
}

// The firmware is the same file for every board: hash it once per version of the file, not once
// per job (eight jobs starting together would otherwise each hash it before their first write).
std::string firmwareSha256Hex(const std::string& path) {
    struct Cached {
        std::uintmax_t size = 0;
        std::filesystem::file_time_type modified;
        std::string hex;
    };
    static std::mutex cacheMutex;  // a leaf lock
    // Keyed by the path text and never pruned; an entry is reused only while both the file size
    // and the modification time still match.
    static std::map<std::string, Cached> cache;

    std::error_code error;
    const std::filesystem::path file = pathFromUtf8(path);
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    const auto modified = std::filesystem::last_write_time(file, error);
    // When the checked error is set, the cache is bypassed and the file is hashed afresh on every
    // call.
    if (error)
        return fileSha256Hex(path);
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        const auto found = cache.find(path);
        // Looked up under the lock, which is released for the hash so other jobs are not held
        // during the read; two jobs may hash the same new file at once, and the later store wins.
        if (found != cache.end() && found->second.size == size && found->second.modified == modified)
            return found->second.hex;
    }
    std::string hex = fileSha256Hex(path);
    // An empty result is not cached, so an unreadable file is tried again on the next call.
    if (!hex.empty()) {
        std::lock_guard<std::mutex> lock(cacheMutex);
        cache[path] = Cached{size, modified, hex};
    }
    return hex;
}

}  // namespace

struct EspFlasher::Job {
    // Fixed at acceptance.
    std::string port;
    std::string mac;
    std::string chipArg;
    std::string firstImagePath;  // empty for a single-stage job
    std::string firstAddress;
    std::string imagePath;
    std::string address;
    bool twoStage = false;
    JobOrigin origin = JobOrigin::Manual;
    bool tagged = false;  // status messages name the port (several jobs may speak at once)
    // Taken when startJob accepts the job; finishJob measures durationSeconds from it.
    std::chrono::steady_clock::time_point acceptedAt;

    // Worker thread only; set in finishJob.
    std::string firmwareSha256;
    std::string imageSha256;

    // Guarded by stateMutex.
    BurnProgress progress;
    bool running = false;
    bool success = false;
};

// focused starts as an empty, idle Job, so getProgress and focusedJob have something to read
// before any job is accepted.
EspFlasher::EspFlasher(FlashTimings timings)
    : focused(std::make_shared<Job>()), flashTimings(std::move(timings)) {}

// A running child is never stopped: a half-written board is worse than a late exit. Only the
// re-collection pause is cut short.
EspFlasher::~EspFlasher() {
    threads.stop();
}

void EspFlasher::setToolsDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(stateMutex);
    toolsDirectory = directory;
}

void EspFlasher::setParallelLimit(int newLimit) {
    std::lock_guard<std::mutex> lock(stateMutex);
    // Example: 0 becomes 1 and 12 becomes 8. A lower limit does not stop running jobs; startJob
    // refuses new ones until the running count falls below it.
    limit = std::clamp(newLimit, 1, kMaxParallelJobs);
}

int EspFlasher::parallelLimit() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return limit;
}

bool EspFlasher::isBurning() const {
    return runningJobCount() > 0;
}

// The caller holds stateMutex; counts the jobs in the map still marked running.
int EspFlasher::runningLocked() const {
    return static_cast<int>(std::count_if(jobs.begin(), jobs.end(),
                                          [](const auto& entry) { return entry.second->running; }));
}

int EspFlasher::runningJobCount() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return runningLocked();
}

bool EspFlasher::hasFreeSlot() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    // Unlike isBurning, this compares the running count with the limit.
    return runningLocked() < limit;
}

int EspFlasher::getPercent() const {
    return getProgress().percent;
}

int EspFlasher::getStage() const {
    return getProgress().stage;
}

std::string EspFlasher::getOutputText() const {
    return getProgress().outputText;
}

std::string EspFlasher::getResultMessage() const {
    return getProgress().resultMessage;
}

BurnProgress EspFlasher::getProgress() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    // The focused job is the last manual job, or the last job of any origin while the limit is 1;
    // automatic jobs accepted in parallel mode never replace it.
    return focused->progress;
}

FocusedJob EspFlasher::focusedJob() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    // focusedJobs grows by one each time startJob makes a job the focused one.
    return FocusedJob{focusedJobs, focused->running, focused->progress};
}

std::vector<FlashJobView> EspFlasher::jobViews() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    std::vector<FlashJobView> views;
    views.reserve(jobs.size());
    // One view per port: the map holds the latest job of each port, whether running or ended.
    for (const auto& [port, job] : jobs)
        views.push_back(FlashJobView{port, job->mac, job->running, job->success, job->progress});
    return views;
}

void EspFlasher::forgetEndedJobs(const std::vector<std::string>& present) {
    std::lock_guard<std::mutex> lock(stateMutex);
    for (auto it = jobs.begin(); it != jobs.end();) {
        const bool gone = std::find(present.begin(), present.end(), it->first) == present.end();
        // Only ended jobs whose port is no longer present are removed; a running job stays even
        // after its port has vanished.
        it = !it->second->running && gone ? jobs.erase(it) : std::next(it);
    }
}

void EspFlasher::setProgress(int percent, BurnStage stage, const std::string& text) {
    JobPtr job;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // The focused pointer is copied under the lock, which is released before setJobProgress
        // takes stateMutex itself.
        job = focused;
    }
    setJobProgress(job, percent, stage, text);
}

void EspFlasher::setResultMessage(const std::string& text) {
    std::lock_guard<std::mutex> lock(stateMutex);
    focused->progress.resultMessage = text;
}

void EspFlasher::setJobProgress(const JobPtr& job, int percent, BurnStage stage,
                                const std::string& text) {
    std::lock_guard<std::mutex> lock(stateMutex);
    job->progress.percent = percent;
    job->progress.stage = static_cast<int>(stage);
    // An empty text leaves the last output line in place.
    if (!text.empty())
        job->progress.outputText = text;
}

BurnProgress EspFlasher::progressOf(const JobPtr& job) const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return job->progress;
}

bool EspFlasher::isPortBusy(const std::string& port) const {
    // busyPorts has its own lock, so this query never waits for stateMutex; startJob and finishJob
    // take it nested inside stateMutex.
    std::lock_guard<std::mutex> lock(busyPortsMutex);
    return busyPorts.count(port) != 0;
}

void EspFlasher::setJobInfo(const std::string& port, const std::string& mac,
                            const std::string& chipType) {
    std::lock_guard<std::mutex> lock(stateMutex);
    // A later call for the same port overwrites the entry; startJob takes the MAC from it and
    // erases it.
    pendingJobInfo[port] = {mac, chipType};
}

void EspFlasher::setCompletionCallback(CompletionCallback callback) {
    std::lock_guard<std::mutex> lock(callbackMutex);
    completionCallback = std::move(callback);
}

void EspFlasher::setJobCompletionCallback(JobCompletionCallback callback) {
    std::lock_guard<std::mutex> lock(callbackMutex);
    jobCompletionCallback = std::move(callback);
}

void EspFlasher::setSlotFreedCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(callbackMutex);
    slotFreedCallback = std::move(callback);
}

void EspFlasher::say(const JobPtr& job, const std::string& message) {
    setStatus(job->tagged ? "[" + job->port + "] " + message : message);
}

void EspFlasher::pause(std::chrono::milliseconds duration) {
    if (flashTimings.sleep)
        flashTimings.sleep(duration);
    else
        std::this_thread::sleep_for(duration);
}

void EspFlasher::interpretOutputLine(const std::string& line) {
    JobPtr job;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        job = focused;
    }
    // The line is applied to the focused job, whichever job produced it.
    interpretLine(job, line);
}

void EspFlasher::interpretLine(const JobPtr& job, const std::string& rawLine) {
    // ANSI CSI sequences are removed first, so the rules match the visible text.
    const std::string line = stripAnsiCsi(rawLine);
    if (line.empty())
        return;  // a line of nothing but cursor movements
    // The status line is written before stateMutex is taken.
    say(job, "烧录输出: " + line);
    const std::optional<OutputLineRule> rule = matchOutputLine(line);

    std::lock_guard<std::mutex> lock(stateMutex);
    BurnProgress& progress = job->progress;
    progress.outputText = line;
    // A line no rule matches still becomes the shown output text but leaves percent and stage as
    // they were.
    if (!rule)
        return;
    if (progress.stage == static_cast<int>(BurnStage::SecondStage)) {
        // Example: a rule worth 80 gives 40 in the first stage of a two-stage job and 50 + 40 = 90
        // in its second stage, while a single-stage job shows 80; in the second stage the stage
        // field is kept at SecondStage.
        progress.percent = 50 + (rule->nominal * 50) / 100;
    } else if (job->twoStage) {
        progress.percent = (rule->nominal * 50) / 100;
        progress.stage = static_cast<int>(rule->stage);
    } else {
        progress.percent = rule->nominal;
        progress.stage = static_cast<int>(rule->stage);
    }
}

EspFlasher::JobPtr EspFlasher::makeJob(const std::string& port, const std::string& chipArg,
                                       const std::string& imagePath, const std::string& address,
                                       JobOrigin origin) {
    // The job is not yet accepted: mac, running, tagged and acceptedAt are set by startJob.
    auto job = std::make_shared<Job>();
    job->port = port;
    job->chipArg = chipArg;
    job->imagePath = imagePath;
    job->address = address;
    job->origin = origin;
    return job;
}

bool EspFlasher::startFlash(const std::string& port, const std::string& imagePath,
                            const std::string& chipArg, const std::string& address,
                            JobOrigin origin) {
    return startJob(makeJob(port, chipArg, imagePath, address, origin));
}

bool EspFlasher::startTwoStageFlash(const std::string& port, const std::string& firstImagePath,
                                    const std::string& secondImagePath,
                                    const std::string& chipArg, const std::string& firstAddress,
                                    const std::string& secondAddress, JobOrigin origin) {
    // The second image and address go into imagePath and address, the fields a single-stage job
    // uses, so runJob's last stage and finishJob's image hash read the same fields for both kinds.
    JobPtr job = makeJob(port, chipArg, secondImagePath, secondAddress, origin);
    job->firstImagePath = firstImagePath;
    job->firstAddress = firstAddress;
    job->twoStage = true;
    return startJob(std::move(job));
}

bool EspFlasher::startJob(JobPtr job) {
    // An outdated program must not write boards, whoever asks.
    if (AppState::updateRequired.load()) {
        setStatus(kUpdateRequiredText);
        return false;
    }
    {
        // A unique_lock, so the lock can be released before the busy status is reported.
        std::unique_lock<std::mutex> lock(stateMutex);
        // setJobInfo's values belong to the very next start on their port only.
        const auto info = pendingJobInfo.find(job->port);
        // The entry is taken before the busy check, so a refused start consumes it too.
        if (info != pendingJobInfo.end()) {
            job->mac = info->second.first;
            pendingJobInfo.erase(info);
        }
        const int running = runningLocked();
        const auto existing = jobs.find(job->port);
        const bool portTaken = existing != jobs.end() && existing->second->running;
        // An ended earlier job on the port does not block it; the new job replaces it in the map.
        if (running >= limit || portTaken) {
            lock.unlock();
            setStatus(kBusyText);
            return false;
        }
        {
            std::lock_guard<std::mutex> busy(busyPortsMutex);
            // Lock order is stateMutex, then busyPortsMutex, here as in the failure path below and
            // in finishJob.
            busyPorts.insert(job->port);
        }
        job->running = true;
        // Fixed at acceptance from the limit at that moment; a later change of the limit leaves it
        // as it is.
        job->tagged = limit > 1;
        job->acceptedAt = std::chrono::steady_clock::now();
        jobs[job->port] = job;
        if (job->origin == JobOrigin::Manual || limit == 1) {
            focused = job;
            ++focusedJobs;
        }
    }
    try {
        // false means the thread pool refuses new work; the throw routes that case into the same
        // catch as a failed thread creation.
        if (threads.start([this, job] { runJob(job); }))
            return true;
        throw std::runtime_error("正在关闭");
    } catch (const std::exception& e) {
        setStatus(std::string(job->twoStage ? "启动两阶段烧录线程失败: " : "启动烧录线程失败: ") +
                  e.what());
        // The refused job stays in the map, marked as ended, so its port can be started again.
        std::lock_guard<std::mutex> lock(stateMutex);
        job->running = false;
        std::lock_guard<std::mutex> busy(busyPortsMutex);
        busyPorts.erase(job->port);
        return false;
    }
}

void EspFlasher::runJob(const JobPtr& job) {
    try {
        // Every path through this method, the exception path included, ends in exactly one
        // finishJob call.
        if (!job->twoStage) {
            const RunResult result = runStage(job, job->imagePath, job->address);
            finishJob(job, result.success, result.message, false);
            return;
        }

        say(job, "开始第一阶段：烧录 " + job->firstImagePath + "...");
        const RunResult first = runStage(job, job->firstImagePath, job->firstAddress);
        if (!first.success) {
            // A stuck first stage keeps its own timeout message; any other failure gets the
            // generic first-stage text.
            finishJob(job, false, first.stuck ? first.message : "烧录失败：第一阶段未能完成", false);
            return;
        }

        say(job, "第一阶段完成. 等待设备重启后开始第二阶段：烧录 " + job->imagePath + "...");
        // 50 percent with SecondStage marks the half-way point; interpretLine then maps the second
        // run's output into 50..100.
        setJobProgress(job, 50, BurnStage::SecondStage, "等待设备重启...");
        pause(flashTimings.restartPause);
        say(job, "开始第二阶段烧录: " + job->imagePath);
        setJobProgress(job, 50, BurnStage::SecondStage, "开始第二阶段...");

        int attempt = 0;
        bool success = false;
        // Example: three failed runs leave attempt at 3 and end with the "retried 3 times"
        // message; success on the second run leaves attempt at 1 and ends the loop.
        while (!success && attempt < kSecondStageAttempts) {
            if (attempt > 0) {
                say(job, "第二阶段烧录失败，尝试重试 #" + std::to_string(attempt) + "...");
                pause(flashTimings.retryPause);
            }
            const RunResult second = runStage(job, job->imagePath, job->address);
            if (second.stuck) {
                finishJob(job, false, second.message, false);  // a hung board won't answer a retry
                return;
            }
            success = second.success;
            if (!success)
                ++attempt;
        }
        // Only a successful two-stage job passes recollect as true.
        finishJob(job,
                  success,
                  success ? std::string("烧录成功")
                          : "烧录失败：第二阶段烧录重试" + std::to_string(attempt) + "次后仍失败",
                  success);
    } catch (const std::exception& e) {
        const std::string message =
            std::string(job->twoStage ? "两阶段烧录异常: " : "烧录过程异常: ") + e.what();
        try {
            say(job, message);
        } catch (...) {
            // The job still ends below, with its record.
        }
        // For a two-stage job the empty text keeps the last output line; a single-stage job shows
        // the exception message.
        setJobProgress(job, 0, BurnStage::Failed, job->twoStage ? std::string() : message);
        finishJob(job, false, message, false);
    }
}

// Marks the job failed at 0 percent and records the message as its result; runJob passes the
// returned result on to finishJob.
EspFlasher::RunResult EspFlasher::failEarly(const JobPtr& job, const std::string& message) {
    say(job, message);
    setJobProgress(job, 0, BurnStage::Failed, message);
    std::lock_guard<std::mutex> lock(stateMutex);
    job->progress.resultMessage = message;
    return RunResult{false, message};
}

EspFlasher::RunResult EspFlasher::runStage(const JobPtr& job, const std::string& imagePath,
                                           const std::string& address) {
    namespace fs = std::filesystem;
    const std::string& port = job->port;
    const std::string& chipArg = job->chipArg;

    // Outside input must never change what the command does: check every token first.
    if (!isValidPortName(port))
        return failEarly(job, "错误: 无效的端口名称: " + port);
    if (!isPlainToken(chipArg))
        return failEarly(job, "错误: 无效的芯片名称: " + chipArg);
    if (!isPlainToken(address))
        return failEarly(job, "错误: 无效的烧录地址: " + address);
    // The image path is held only to isSafeCommandToken, not isPlainToken, so it may hold spaces;
    // in the command it carries the true flag, like the esptool path.
    if (imagePath.empty() || !isSafeCommandToken(imagePath))
        return failEarly(job, "错误: 无效的文件路径: " + imagePath);

    std::string toolsText;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        toolsText = toolsDirectory;
    }
    // An empty tools directory means "tools" under the current working directory at the time the
    // stage runs.
    const fs::path tools = toolsText.empty() ? fs::current_path() / "tools" : pathFromUtf8(toolsText);
    const fs::path esptool = tools / esptoolFileName();
    std::error_code error;
    if (!fs::exists(esptool, error))
        return failEarly(job, std::string("错误: 找不到") + esptoolFileName());
    const std::string esptoolPath = utf8FromPath(esptool);
    // The resolved path is checked as well, since it includes the configured or working directory.
    if (!isSafeCommandToken(esptoolPath))
        return failEarly(job, "错误: 无效的文件路径: " + esptoolPath);
    if (!fs::exists(pathFromUtf8(imagePath), error))
        return failEarly(job, "错误: 找不到固件文件: " + imagePath);

    // Every token that is not a fixed option has passed one of the checks above.
    const CommandLine command = {
        {esptoolPath, true}, {"--chip"},          {chipArg},        {"--port"},
        {port},              {"--baud"},          {"921600"},       {"--before"},
        {"default_reset"},   {"--after"},         {"hard_reset"},   {"write_flash"},
        {"--flash_mode"},    {"dio"},             {"--flash_size"}, {"detect"},
        {"--flash_freq"},    {"40m"},             {address},        {imagePath, true},
    };

    try {
        say(job, "执行: " + renderCommandLine(command));

        // v5 colours and rewrites its lines when TERM looks like a terminal, even into a pipe.
        ChildEnvironment environment;
        environment.set.emplace_back("NO_COLOR", "1");
        environment.unset.emplace_back("TERM");

        ChildProcess child;
        const ChildStartError startError = child.start(command, environment);
        // A pipe failure and any other start failure get different messages; both end the stage as
        // an early failure.
        if (startError != ChildStartError::None)
            return failEarly(job, startError == ChildStartError::Pipe ? "创建管道失败"
                                                                      : "创建烧录进程失败");

        bool silent = false;
        try {
            OutputLineSplitter splitter;
            char buffer[kReadSize + 1];
            std::string line;
            for (;;) {
                std::size_t count = 0;
                // Each read waits at most silenceLimit; Silent means no output arrived within that
                // time.
                const ReadOutcome outcome =
                    child.readFor(buffer, kReadSize, flashTimings.silenceLimit, count);
                if (outcome == ReadOutcome::End)
                    break;
                if (outcome == ReadOutcome::Silent) {
                    // A flasher that says nothing for this long is stuck, not writing.
                    silent = true;
                    child.kill();
                    break;
                }
                // The splitter carries a partial line across reads, so a line cut at a read
                // boundary is interpreted once, whole.
                splitter.append(buffer, count);
                while (splitter.nextLine(line))
                    interpretLine(job, line);
            }
            // The last output that had no line end; after a kill it is dropped.
            const std::string rest = splitter.takeRest();
            if (!rest.empty() && !silent)
                interpretLine(job, rest);
        } catch (const std::exception& e) {
            // The rest of the output is dropped; the exit code still decides the result.
            say(job, std::string("读取进程输出异常: ") + e.what());
        }
        child.closeOutput();
        const std::uint32_t exitCode = child.wait();
        if (silent) {
            // ceil rounds up, so a limit of 90500 ms is reported as 91 seconds.
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(flashTimings.silenceLimit).count();
            RunResult result = failEarly(job, "烧录失败：" + std::string(esptoolFileName()) + " " +
                                                  std::to_string(seconds) + " 秒无输出，已终止");
            // stuck tells runJob to end the job at once rather than retry.
            result.stuck = true;
            return result;
        }

        // Any non-zero exit code fails the stage, also after the output reading failed.
        const bool success = exitCode == 0;
        const std::string message =
            success ? imagePath + " 烧录成功"
                    : imagePath + " 烧录失败，错误代码: " + std::to_string(exitCode);
        setJobProgress(job, success ? 100 : 0, success ? BurnStage::Done : BurnStage::Failed,
                       message);
        std::lock_guard<std::mutex> lock(stateMutex);
        job->progress.resultMessage = message;
        return RunResult{success, message};
    } catch (const std::exception& e) {
        return failEarly(job, std::string("烧录过程异常: ") + e.what());
    }
}

void EspFlasher::finishJob(const JobPtr& job, bool success, const std::string& message,
                           bool recollect) {
    // Hashed while the job still holds its port, so no other job has rewritten these files, and
    // no write waited for the digests.
    if (job->twoStage)
        job->firmwareSha256 = firmwareSha256Hex(job->firstImagePath);
    // imagePath holds the configuration image for both kinds of job, so this is always the last
    // image written.
    job->imageSha256 = fileSha256Hex(job->imagePath);

    FlashJobSummary summary;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        job->progress.resultMessage = message;
        // The job is marked ended and its port freed before slotFreed runs, so a queued board
        // started from that callback finds the free slot and port.
        job->running = false;
        job->success = success;
        {
            std::lock_guard<std::mutex> busy(busyPortsMutex);
            busyPorts.erase(job->port);
        }
        summary.port = job->port;
        summary.mac = job->mac;
        // The summary's chipType is the chip argument given to the flasher, not the collected chip
        // type.
        summary.chipType = job->chipArg;
        summary.success = success;
        summary.message = message;
        summary.firmwareSha256 = job->firmwareSha256;
        summary.imageSha256 = job->imageSha256;
        summary.durationSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - job->acceptedAt).count();
    }

    std::function<void()> slotFreed;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        // Copied under callbackMutex and called after it is released, so the callback runs with
        // none of the flasher's locks held.
        slotFreed = slotFreedCallback;
    }
    if (slotFreed) {
        try {
            slotFreed();
        } catch (...) {
            // The queue reports its own failures; this job's end goes on.
        }
    }

    // A job that ended in an exception says so again if its record fails too.
    const char* failurePrefix = message.rfind("烧录过程异常: ", 0) == 0 ? "异常回调异常: " : "回调异常: ";
    // Captures job and summary by value, since it normally runs on a thread of the pool after
    // finishJob has returned.
    auto complete = [this, job, summary, recollect, failurePrefix] {
        try {
            JobCompletionCallback full;
            CompletionCallback plain;
            {
                std::lock_guard<std::mutex> lock(callbackMutex);
                full = jobCompletionCallback;
                plain = completionCallback;
            }
            // The full callback wins; the five-argument callback is used only when no full one is
            // set.
            if (full)
                full(summary);
            else if (plain)
                plain(summary.port, summary.mac, summary.chipType, summary.success, summary.message);
            if (!recollect)
                return;
            // At shutdown nobody collects any more; skip the request instead of waiting.
            if (flashTimings.sleep)
                flashTimings.sleep(flashTimings.recollectPause);
            else if (!threads.pause(flashTimings.recollectPause))
                return;
            // Checked again after the pause, because a test sleep hook does not report shutdown.
            if (threads.stopping())
                return;
            say(job, "烧录完成，正在重新采集设备信息...");
            // The status text is kCollectControlPrefix followed by the port.
            setStatus(std::string(kCollectControlPrefix) + job->port);
        } catch (const std::exception& e) {
            setStatus(failurePrefix + std::string(e.what()));
        }
    };
    try {
        // When the pool refuses or throws, complete runs on this job's thread, so the callbacks
        // still run.
        if (!threads.start(complete))
            complete();  // shutting down: record the job on this thread
    } catch (const std::exception&) {
        complete();  // no thread to be had: the record still must not be lost
    }
}
