// Wall time of a bench of boards through the whole automatic path: the board's facts read with
// the flasher's "flash_id", the automatic workflow (its own configuration image per port, the
// queue of waiting boards), the flasher's two-stage jobs and the records they leave. fake-esptool
// stands in for the flasher; each write takes a fixed time (KORVEL_BENCH_WRITE_MS, 1000 ms by
// default), the pause between the stages is short (KORVEL_BENCH_RESTART_MS, 50 ms); the firmware
// written first is KORVEL_BENCH_FIRMWARE_KB (1024 KiB) of random bytes.
//
// Figures: 8 boards with 1, 2, 4 and 8 jobs at once, and one board alone; at the end the ratio
// of 8 boards at 8 jobs to one board alone (the aim is at most 1.25). The CPU time per board
// (this process, and the flasher's runs apart) does not depend on what else the machine runs.
// KORVEL_BENCH_TIMELINE=1 prints, for each round with more than one job at once, when each
// board's facts came in, its image was made, its two writes started and its record was made.
// With one job at a time a board plugged while another is flashed is skipped, so there the next
// board is plugged when the previous one's record is made, as an operator would have to.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "config/app_config.hpp"
#include "devices/detached_thread.hpp"
#include "devices/esp_info_collector.hpp"
#include "flash/auto_flash.hpp"
#include "flash/esp_flasher.hpp"
#include "flash/flash_completion.hpp"
#include "state/app_state.hpp"
#include "tests/support/fake_esptool_support.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr int kMaxBoards = 8;
constexpr auto kRoundLimit = std::chrono::minutes(5);  // guards against a hang only

int envNumber(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    const int value = std::atoi(text);
    return value >= 0 ? value : fallback;
}

// CPU seconds (user + system) of this process, or of its ended children.
double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string portName(int index) {
    return "/dev/ttyUSB" + std::to_string(index);
}

std::string macOf(int index) {
    return "58:cf:79:b0:00:0" + std::to_string(index);
}

// Status messages with their steady-clock time, while the timeline is asked for.
std::mutex timelineMutex;
std::vector<std::pair<std::int64_t, std::string>> timeline;

void recordTimeline(const std::string& message) {
    std::lock_guard<std::mutex> lock(timelineMutex);
    timeline.emplace_back(steadyNowNs(), message);
}

// Milliseconds from `start` to the `occurrence`-th message (1-based) that contains `text`.
std::string timelineMs(std::int64_t start, const std::string& text, int occurrence = 1) {
    std::lock_guard<std::mutex> lock(timelineMutex);
    for (const auto& [time, message] : timeline) {
        if (message.find(text) != std::string::npos && --occurrence == 0)
            return std::to_string((time - start) / 1'000'000);
    }
    return "-";
}

void printTimeline(std::int64_t start, int boards) {
    std::printf("%-14s %8s %8s %8s %8s %8s  (ms from the first plug)\n", "port", "facts", "image",
                "write 1", "write 2", "record");
    for (int i = 0; i < boards; ++i) {
        const std::string port = portName(i);
        const std::string tag = "[" + port + "] ";
        std::printf("%-14s %8s %8s %8s %8s %8s\n", port.c_str(),
                    timelineMs(start, "成功获取 " + port).c_str(),
                    timelineMs(start, tag + "NVS分区生成成功").c_str(),
                    timelineMs(start, tag + "执行: ", 1).c_str(),
                    timelineMs(start, tag + "执行: ", 2).c_str(),
                    timelineMs(start, "已添加记录：" + port + " ").c_str());
    }
}

// Every port answers "flash_id" as its own ESP32-C3; every write prints a few progress lines
// spread over `writeMs`, as the real flasher does, and succeeds.
std::string benchScenario(int writeMs) {
    std::string scenario;
    for (int i = 0; i < kMaxBoards; ++i) {
        scenario += "match flash_id\nmatch --port " + portName(i) + "\n";
        scenario += "out Detecting chip type... ESP32-C3\\n"
                    "Chip type:          ESP32-C3 (QFN32) (revision v0.4)\\n"
                    "MAC:                " + macOf(i) + "\\n"
                    "Detected flash size: 4MB\\n\n";
        scenario += "exit 0\n";
    }
    scenario += "match write_flash\nout Connecting...\\n\n";
    constexpr int kSteps = 10;
    for (int step = 1; step <= kSteps; ++step) {
        scenario += "sleep " + std::to_string(writeMs / kSteps) + "\n";
        scenario += "out Writing at 0x00009000... (" + std::to_string(step * 100 / kSteps) + " %)\\n\n";
    }
    scenario += "out Hash of data verified.\\n\nexit 0\n";
    return scenario;
}

// One working folder for the whole process, laid out like the program's: "tools" with the
// flasher, "tmpdata" with the firmware; the collector is published like at start-up.
class Bench {
public:
    Bench()
        : cwd(root.path()),
          writeMs(envNumber("KORVEL_BENCH_WRITE_MS", 1000)),
          restartMs(envNumber("KORVEL_BENCH_RESTART_MS", 50)),
          firmwareKiB(envNumber("KORVEL_BENCH_FIRMWARE_KB", 1024)),
          showTimeline(envNumber("KORVEL_BENCH_TIMELINE", 0) != 0) {
        if (showTimeline)
            setStatusListener(&recordTimeline);
        fs::create_directories(root / "tmpdata");
        testing_support::installFakeEsptool(tools, benchScenario(writeMs));
        // A firmware of a realistic size: each job hashes it for its record.
        std::string firmware(static_cast<std::size_t>(firmwareKiB) * 1024, '\0');
        std::mt19937 random(12);
        for (char& byte : firmware)
            byte = static_cast<char>(random());
        testing_support::writeFile(root / "tmpdata" / "C3.bin", firmware);

        collector.setToolsDir(pathText(tools));
        collector.setCallback([this](const std::string& port, const EspDeviceInfo& info) {
            if (info.isCollecting)
                return;
            if (showTimeline)
                recordTimeline("成功获取 " + port + " 的ESP信息");
            {
                std::lock_guard<std::mutex> lock(mutex);
                factsIn.insert(port);
            }
            changed.notify_all();
        });
        AppState::infoCollector.store(&collector);
        allowDetachedThreads();
    }

    // Plugs `boards` boards into a bench flashing `jobs` at once and returns the seconds from the
    // first plug to the last record; an empty result carries the reason in `error`.
    std::optional<double> round(int boards, int jobs, std::string& error) {
        resetRound();
        FlashTimings timings;
        timings.restartPause = milliseconds(restartMs);
        timings.retryPause = milliseconds(restartMs);
        timings.recollectPause = milliseconds(0);
        auto flasher = std::make_unique<EspFlasher>(timings);
        flasher->setToolsDirectory(pathText(tools));
        flasher->setParallelLimit(jobs);
        flasher->setJobCompletionCallback([this](const FlashJobSummary& summary) {
            onJobComplete(summary);
            {
                std::lock_guard<std::mutex> lock(mutex);
                ended.push_back(summary);
            }
            changed.notify_all();
        });
        flasher->setSlotFreedCallback([this] { startNextWaitingBoard(workflowTimings(), AutoFlashHooks{}); });
        AppState::flasher.store(flasher.get());

        {
            std::lock_guard<std::mutex> lock(timelineMutex);
            timeline.clear();
        }
        const std::int64_t startedNs = steadyNowNs();
        const auto started = std::chrono::steady_clock::now();
        const auto deadline = started + kRoundLimit;
        bool inTime = true;
        if (jobs > 1) {
            for (int i = 0; i < boards; ++i)
                plug(portName(i));
            inTime = waitForEnds(static_cast<std::size_t>(boards), deadline);
        } else {
            for (int i = 0; i < boards && inTime; ++i) {
                plug(portName(i));
                inTime = waitForEnds(static_cast<std::size_t>(i + 1), deadline);
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        AppState::flasher.store(nullptr);
        flasher.reset();  // waits for the completion threads
        if (!inTime) {
            error = "the jobs did not end within the limit";
            return std::nullopt;
        }
        if (showTimeline && jobs > 1)
            printTimeline(startedNs, boards);
        error = checkRound(boards, jobs);
        if (!error.empty())
            return std::nullopt;
        return seconds;
    }

private:
    static std::string pathText(const fs::path& path) {
        const std::u8string text = path.u8string();
        return std::string(text.begin(), text.end());
    }

    // The wait for the facts is the plug thread's own (it waits for the collector's report), so
    // the workflow starts without its fixed wait.
    static AutoFlashTimings workflowTimings() {
        AutoFlashTimings timings;
        timings.collectWait = milliseconds(0);
        timings.secondLookWait = milliseconds(0);
        return timings;
    }

    void resetRound() {
        {
            std::lock_guard<std::mutex> lock(recentBurnTimesMutex);
            recentBurnTimes.clear();
        }
        clearWaitingBoards();
        clearRecords();
        resetJobCountsForTesting();
        for (const char* name : {"count.txt", "args.txt", "env.txt"})
            fs::remove(tools / name);
        for (int i = 0; i < kMaxBoards; ++i)
            collector.removeDevice(portName(i));
        std::lock_guard<std::mutex> lock(mutex);
        factsIn.clear();
        ended.clear();
    }

    // What the device manager does for a new board: read its facts, then run the workflow.
    void plug(const std::string& port) {
        startDetachedThread([this, port] {
            collector.collect(port);
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait_for(lock, kRoundLimit, [&] { return factsIn.count(port) != 0; });
            }
            runAutoFlash(port, workflowTimings(), AutoFlashHooks{});
        });
    }

    bool waitForEnds(std::size_t count, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_until(lock, deadline, [&] { return ended.size() >= count; });
    }

    // Every board succeeded once, two writes each, and no two boards shared an image file.
    std::string checkRound(int boards, int jobs) {
        std::set<std::string> ports;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const FlashJobSummary& summary : ended) {
                if (!summary.success)
                    return "job on " + summary.port + " failed: " + summary.message;
                ports.insert(summary.port);
            }
        }
        if (static_cast<int>(ports.size()) != boards)
            return "expected " + std::to_string(boards) + " boards, " + std::to_string(ports.size()) + " ended";
        std::set<std::string> images;
        int writes = 0;
        for (const auto& args : testing_support::readFakeArgs(tools)) {
            if (std::find(args.begin(), args.end(), "write_flash") == args.end())
                continue;
            ++writes;
            if (args.size() >= 2 && args[args.size() - 2] == AppState::nvsPartitionOffset)
                images.insert(args.back());
        }
        if (writes != 2 * boards)
            return "expected " + std::to_string(2 * boards) + " writes, saw " + std::to_string(writes);
        if (jobs > 1 && static_cast<int>(images.size()) != boards)
            return "boards shared configuration images";
        return std::string();
    }

    testing_support::TempDir root;
    testing_support::ScopedCurrentDir cwd;
    const fs::path tools = root / "tools";
    const int writeMs;
    const int restartMs;
    const int firmwareKiB;
    const bool showTimeline;
    EspInfoCollector collector;

    std::mutex mutex;  // guards factsIn and ended
    std::condition_variable changed;
    std::set<std::string> factsIn;
    std::vector<FlashJobSummary> ended;
};

Bench& bench() {
    static Bench* const instance = new Bench;  // lives until exit: threads may still report
    return *instance;
}

void BM_Bench(benchmark::State& state) {
    const int boards = static_cast<int>(state.range(0));
    const int jobs = static_cast<int>(state.range(1));
    double ownCpu = 0;
    double flasherCpu = 0;
    for (auto _ : state) {
        std::string error;
        const double own = cpuSeconds(RUSAGE_SELF);
        const double children = cpuSeconds(RUSAGE_CHILDREN);
        const std::optional<double> seconds = bench().round(boards, jobs, error);
        ownCpu += cpuSeconds(RUSAGE_SELF) - own;
        flasherCpu += cpuSeconds(RUSAGE_CHILDREN) - children;
        if (!seconds) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(*seconds);
    }
    const double perBoard = static_cast<double>(state.iterations()) * boards;
    state.counters["cpu_ms_per_board"] = ownCpu * 1000 / perBoard;
    state.counters["flasher_cpu_ms_per_board"] = flasherCpu * 1000 / perBoard;
}
BENCHMARK(BM_Bench)
    ->ArgNames({"boards", "jobs"})
    ->Args({1, 1})
    ->Args({1, 8})
    ->Args({8, 1})
    ->Args({8, 2})
    ->Args({8, 4})
    ->Args({8, 8})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Keeps each run's time so the ratio can be given at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // With --benchmark_report_aggregates_only only the means come here.
        for (const Run& run : runs) {
            const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
            if ((run.run_type == Run::RT_Iteration || mean) && !run.error_occurred)
                seconds[run.run_name.str()].push_back(run.GetAdjustedRealTime() / 1000.0);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::optional<double> mean(const std::string& prefix) const {
        for (const auto& [name, values] : seconds) {
            if (name.rfind(prefix, 0) == 0 && !values.empty()) {
                double sum = 0;
                for (double value : values)
                    sum += value;
                return sum / static_cast<double>(values.size());
            }
        }
        return std::nullopt;
    }

private:
    std::map<std::string, std::vector<double>> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto alone = reporter.mean("BM_Bench/boards:1/jobs:8/");
    const auto eight = reporter.mean("BM_Bench/boards:8/jobs:8/");
    if (alone && eight) {
        const double ratio = *eight / *alone;
        std::printf("8 boards at 8 jobs / one board alone: %.3f (%.3f s / %.3f s); aim <= 1.25: %s\n",
                    ratio, *eight, *alone, ratio <= 1.25 ? "met" : "missed");
    }
    benchmark::Shutdown();
    return 0;
}
