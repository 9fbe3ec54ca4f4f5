// EspFlasher: runs the external flasher to write one image, follows its output as stages
// and a percentage, and sequences single-stage and two-stage jobs, one job at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "flash/flash_output.hpp"

struct BurnProgress {
    int percent = 0;                                     // overall, 0..100
    int stage = static_cast<int>(BurnStage::Preparing);  // a BurnStage code
    std::string outputText;                              // last output line or job text
    std::string resultMessage;                           // result of the last run or job
};

// Called once per finished job (on a completion thread, no flasher lock held).
using CompletionCallback =
    std::function<void(const std::string& port, const std::string& mac, const std::string& chipType,
                       bool success, const std::string& message)>;

struct FlashTimings {
    std::chrono::milliseconds restartPause{5000};    // = 5 s: board restarts between the stages
    std::chrono::milliseconds retryPause{3000};      // = 3 s: before each retry of the second stage
    std::chrono::milliseconds recollectPause{2000};  // = 2 s: after a two-stage success, before re-collection
};

// Ports held by flash jobs, process-wide. Taken after EspFlasher's stateMutex, never before.
inline std::set<std::string> busyPorts;
inline std::mutex busyPortsMutex;

class EspFlasher {
public:
    explicit EspFlasher(FlashTimings timings = FlashTimings{});
    // Waits until a running job and its completion thread have ended; never stops a child.
    ~EspFlasher();
    EspFlasher(const EspFlasher&) = delete;
    EspFlasher& operator=(const EspFlasher&) = delete;

    // Folder of the flasher program. Empty (the default) means "tools" below the working
    // directory, worked out afresh on every run. UTF-8.
    void setToolsDirectory(const std::string& directory);

    // One run of "write_flash" for one image at one address; blocks until the child exits.
    // Job's worker thread only. Never throws; the outcome is left in the progress (Done/Failed)
    // and the result message. Ends a single-stage job itself (busy state and completion).
    void flashImage(const std::string& port, const std::string& imagePath,
                    const std::string& chipArg, const std::string& address);

    // Reads one output line (worker thread): moves stage and percent, stores the line.
    // A percentage above 100 counts as 100.
    void interpretOutputLine(const std::string& line);

    // Start a job and return at once. Refused with "已有烧录进程正在进行..." while a job runs.
    // Arguments are copied. The job's MAC is the one of setJobInfo for the same port when it was
    // called since the last start, else empty.
    void startFlash(const std::string& port, const std::string& imagePath,
                    const std::string& chipArg, const std::string& address);
    void startTwoStageFlash(const std::string& port, const std::string& firstImagePath,
                            const std::string& secondImagePath, const std::string& chipArg,
                            const std::string& firstAddress, const std::string& secondAddress);

    // The two-stage sequence: first image, restart pause, second image with up to three
    // attempts, then completion and (on success) the re-collection request. Worker thread.
    void runTwoStageFlash(const std::string& port, const std::string& firstImagePath,
                          const std::string& secondImagePath, const std::string& chipArg,
                          const std::string& firstAddress, const std::string& secondAddress);

    bool isPortBusy(const std::string& port) const;

    // Identity of the board of the next job started on `port`.
    void setJobInfo(const std::string& port, const std::string& mac, const std::string& chipType);
    void setCompletionCallback(CompletionCallback callback);
    // Calls the callback with the current job's MAC and chip. Completion threads only.
    void notifyCompletion(const std::string& port, bool success, const std::string& message);

    // Copies taken under stateMutex; any thread.
    bool isBurning() const;
    int getPercent() const;
    int getStage() const;
    std::string getOutputText() const;
    std::string getResultMessage() const;
    BurnProgress getProgress() const;

    // percent and stage always; outputText only when `text` is not empty.
    void setProgress(int percent, BurnStage stage, const std::string& text);
    void setResultMessage(const std::string& text);

    const FlashTimings& timings() const { return flashTimings; }

private:
    struct JobIdentity {
        std::string port;
        std::string mac;
        std::string chipType;
    };

    bool acceptJobLocked(const std::string& port, const std::string& chipArg, bool isTwoStage);
    void endRunFailedEarly(const std::string& port, const std::string& message);
    void endRunWithException(const std::string& port, const std::string& message);
    void runOnce(const std::string& port, const std::string& imagePath,
                 const std::string& chipArg, const std::string& address);
    void freePortLocked(const std::string& port);  // stateMutex held
    void deliverCompletion(const JobIdentity& job, bool success, const std::string& message);
    void startCompletionThread(const JobIdentity& job, bool success, const std::string& message,
                               bool requestRecollect, const char* failurePrefix);
    std::thread makeTrackedThread(std::function<void()> body);
    bool pauseUnlessStopping(std::chrono::milliseconds pause);

    bool burning = false;
    BurnProgress progress;
    std::thread worker;  // last job's thread, detached at once
    mutable std::mutex stateMutex;
    std::string jobPort;
    std::string jobMac;
    std::string jobChipType;
    CompletionCallback completionCallback;
    std::mutex callbackMutex;
    bool twoStage = false;

    // setJobInfo's values wait here until the next start takes them (guarded by stateMutex).
    bool jobInfoPending = false;
    JobIdentity pendingJobInfo;
    std::string toolsDirectory;  // guarded by stateMutex; empty = cwd/tools

    const FlashTimings flashTimings;

    // Shutdown: every worker and completion thread is counted here while it runs; the
    // destructor waits for the count to reach zero, so no detached thread outlives the flasher.
    // A leaf lock: nothing else is taken while it is held.
    std::mutex lifetimeMutex;
    std::condition_variable lifetimeChanged;
    int runningThreads = 0;
    bool stopping = false;
};
