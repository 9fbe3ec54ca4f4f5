// EspFlasher: runs the external flasher to write images, follows its output as stages and a
// percentage, and runs flash jobs (single-stage and two-stage), up to a set number at once.
//
// Threads and locks:
// - start*/setters: any thread (the window, the automatic workflow, tests).
// - Each accepted job runs on a worker thread of the flasher's own ThreadGroup; when it ends, a
//   completion thread of the same group calls the completion callback (no flasher lock held).
// - stateMutex guards the job table (every job's identity, progress and outcome), the focus,
//   the pending identities, the tools folder and the limit. It is taken before busyPortsMutex and
//   statusMutex and never while calling a callback.
// - callbackMutex guards the callbacks only (a leaf lock).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "flash/flash_output.hpp"
#include "platform/thread_group.hpp"
#include "state/app_state.hpp"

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

// Everything known about a job when it ends; what the history and the burn log keep.
struct FlashJobSummary {
    std::string port;
    std::string mac;       // as collected, empty when the starter gave none
    std::string chipType;  // the flasher's chip name (--chip)
    bool success = false;
    std::string message;
    std::string firmwareSha256;  // hex of the image written at 0x0; empty for a single stage
    std::string imageSha256;     // hex of the configuration image; empty when unreadable
    double durationSeconds = 0;  // from acceptance to the end
};
using JobCompletionCallback = std::function<void(const FlashJobSummary&)>;

struct FlashTimings {
    std::chrono::milliseconds restartPause{5000};    // board restarts between the stages
    std::chrono::milliseconds retryPause{3000};      // before each retry of the second stage
    std::chrono::milliseconds recollectPause{2000};  // after a two-stage success, before re-collection
    std::chrono::milliseconds silenceLimit{120000};  // a flasher that prints nothing this long is stuck
    // Every pause of a job goes through here (tests record them). Empty: a plain sleep.
    std::function<void(std::chrono::milliseconds)> sleep;
};

// Who asked for a job. Automatic jobs run without the progress popup when more than one job may
// run at once.
enum class JobOrigin { Manual, Automatic };

// A copy of the focused job for the progress popup.
struct FocusedJob {
    unsigned number = 0;  // counts focused jobs from 1; 0 before the first
    bool running = false;
    BurnProgress progress;
};

// A copy of one job for the window.
struct FlashJobView {
    std::string port;
    std::string mac;
    bool running = false;
    bool success = false;
    BurnProgress progress;
};

class EspFlasher {
public:
    explicit EspFlasher(FlashTimings timings = FlashTimings{});
    // Waits until every running job and completion thread has ended; never stops a child.
    ~EspFlasher();
    EspFlasher(const EspFlasher&) = delete;
    EspFlasher& operator=(const EspFlasher&) = delete;

    // Folder of the flasher program. Empty (the default) means "tools" below the working
    // directory, worked out afresh on every run. UTF-8.
    void setToolsDirectory(const std::string& directory);

    // How many jobs may run at once (clamped to 1..8; 1 by default). Jobs already running go on.
    void setParallelLimit(int limit);
    int parallelLimit() const;

    // Reads one output line for the focused job (see focusedJob): moves stage and percent,
    // stores the line. A percentage above 100 counts as 100.
    void interpretOutputLine(const std::string& line);

    // Start a job and return at once; true when it was accepted. Refused, with the reason on the
    // status line, while an update is required, while its port is held by a job, or while the
    // limit of jobs runs. Every accepted job ends with exactly one completion call. The job's MAC
    // is the one of setJobInfo for the same port when it was called since the last start on that
    // port, else empty. Arguments are copied.
    bool startFlash(const std::string& port, const std::string& imagePath,
                    const std::string& chipArg, const std::string& address,
                    JobOrigin origin = JobOrigin::Manual);
    bool startTwoStageFlash(const std::string& port, const std::string& firstImagePath,
                            const std::string& secondImagePath, const std::string& chipArg,
                            const std::string& firstAddress, const std::string& secondAddress,
                            JobOrigin origin = JobOrigin::Manual);

    bool isPortBusy(const std::string& port) const;

    // Identity of the board of the next job started on `port`.
    void setJobInfo(const std::string& port, const std::string& mac, const std::string& chipType);
    void setCompletionCallback(CompletionCallback callback);
    // Replaces the plain callback with one that gets the whole summary.
    void setJobCompletionCallback(JobCompletionCallback callback);
    // Called on the worker thread right after a job gave up its port (the queue of waiting
    // boards starts the next one). Must not wait.
    void setSlotFreedCallback(std::function<void()> callback);

    // Copies taken under stateMutex; any thread.
    bool isBurning() const;  // any job running
    int runningJobCount() const;
    bool hasFreeSlot() const;
    // The focused job is the one the progress popup follows: the last job started, except that
    // automatic jobs don't take the focus while more than one job may run.
    int getPercent() const;
    int getStage() const;
    std::string getOutputText() const;
    std::string getResultMessage() const;
    BurnProgress getProgress() const;
    FocusedJob focusedJob() const;
    // The last job of each port, running or ended, in port order.
    std::vector<FlashJobView> jobViews() const;
    // Drops the ended jobs of ports not in `present` (their results stop showing).
    void forgetEndedJobs(const std::vector<std::string>& present);

    // Focused job: percent and stage always; outputText only when `text` is not empty.
    void setProgress(int percent, BurnStage stage, const std::string& text);
    void setResultMessage(const std::string& text);

    const FlashTimings& timings() const { return flashTimings; }

private:
    struct Job;
    using JobPtr = std::shared_ptr<Job>;
    struct RunResult {
        bool success = false;
        std::string message;
        bool stuck = false;  // the flasher went silent and was ended
    };

    static JobPtr makeJob(const std::string& port, const std::string& chipArg,
                          const std::string& imagePath, const std::string& address, JobOrigin origin);
    bool startJob(JobPtr job);
    int runningLocked() const;  // stateMutex held
    void runJob(const JobPtr& job);
    RunResult runStage(const JobPtr& job, const std::string& imagePath, const std::string& address);
    RunResult failEarly(const JobPtr& job, const std::string& message);
    void finishJob(const JobPtr& job, bool success, const std::string& message, bool recollect);
    void interpretLine(const JobPtr& job, const std::string& line);
    void say(const JobPtr& job, const std::string& message);
    void setJobProgress(const JobPtr& job, int percent, BurnStage stage, const std::string& text);
    BurnProgress progressOf(const JobPtr& job) const;
    void pause(std::chrono::milliseconds duration);

    mutable std::mutex stateMutex;
    std::map<std::string, JobPtr> jobs;  // by port: the running job or the last ended one
    JobPtr focused;                      // never null
    unsigned focusedJobs = 0;            // how many jobs took the focus
    int limit = 1;
    std::map<std::string, std::pair<std::string, std::string>> pendingJobInfo;  // port -> mac, chip
    std::string toolsDirectory;  // empty = cwd/tools

    std::mutex callbackMutex;
    CompletionCallback completionCallback;
    JobCompletionCallback jobCompletionCallback;
    std::function<void()> slotFreedCallback;

    const FlashTimings flashTimings;
    ThreadGroup threads;  // workers and completion threads; the destructor stops it
};
