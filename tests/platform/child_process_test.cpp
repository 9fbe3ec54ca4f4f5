/*
 * Runs a scripted fake flasher from temporary folders through ChildProcess and checks what it
 * printed, what exit code came back, and which arguments, environment and working folder it
 * recorded. The helpers build a CommandLine whose first token is the quoted program path, drain a
 * child with read or readFor, and run one child from start to exit. Nearly every test keeps the
 * same order: start, read until read returns 0 or readFor returns End, then wait. readFakeArgs and
 * readFakeEnv are consulted only after the child is done. Later tests cover handle counts, moves,
 * timeouts, kill and the quoting of command lines.
 */
#include "platform/child_process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/system_names.hpp"
#include "platform/text_encoding.hpp"
#include "tests/platform/platform_test_helpers.hpp"
#include "tests/support/fake_esptool_support.hpp"
#include "tests/support/process_probe.hpp"
#include "tests/support/test_support.hpp"

using namespace testing_support;

namespace {

// Read size used by every helper and test here. LongOutputArrivesWholeAndInOrder checks that no
// single read returns more than the length it was given.
constexpr std::size_t chunkSize = 4095;

// Only the program token is flagged for quoting, and it is converted to UTF-8 with pathToUtf8 so
// that folders with blanks or non-ASCII names survive. Extra arguments go in unflagged, since
// callers pass plain words such as --version or flash_id.
CommandLine fakeCommand(const std::filesystem::path& program, const std::vector<std::string>& args = {}) {
    CommandLine command{{pathToUtf8(program), true}};
    for (const std::string& arg : args)
        command.push_back({arg, false});
    return command;
}

struct ReadResult {
    std::string output;
    std::size_t reads = 0;
    std::size_t largestRead = 0;
};

// Treats a read of 0 bytes as the end of output. It also counts the reads and keeps the largest,
// so a test can show that a long output came in several pieces, none over chunk. read is offered
// chunk bytes although the buffer holds one more.
ReadResult readToEnd(ChildProcess& child, std::size_t chunk = chunkSize) {
    ReadResult result;
    std::vector<char> buffer(chunk + 1);
    for (;;) {
        const std::size_t n = child.read(buffer.data(), chunk);
        if (n == 0)
            return result;
        result.output.append(buffer.data(), n);
        ++result.reads;
        result.largestRead = std::max(result.largestRead, n);
    }
}

// Reads with readFor until `wanted` has arrived in full; stops early at End or Silent.
ReadOutcome readUntilContains(ChildProcess& child, std::string& output, const std::vector<std::string>& wanted) {
    // Every wanted text must appear somewhere in output, in any order, so lines from two processes
    // sharing the pipe may interleave. With an empty list the loop never reads.
    const auto hasAll = [&] {
        for (const std::string& text : wanted) {
            if (output.find(text) == std::string::npos)
                return false;
        }
        return true;
    };
    char buffer[chunkSize];
    while (!hasAll()) {
        std::size_t count = 0;
        // The 30 s silence limit turns a child that stops printing into a Silent result instead of
        // a test that hangs.
        const ReadOutcome outcome = child.readFor(buffer, sizeof(buffer), std::chrono::seconds(30), count);
        // End or Silent goes back to the caller, with output holding whatever arrived before it.
        if (outcome != ReadOutcome::Data)
            return outcome;
        output.append(buffer, count);
    }
    return ReadOutcome::Data;
}

struct ChildRun {
    ChildStartError error = ChildStartError::None;
    std::string output;
    std::uint32_t exitCode = 0;
};

// Drains the output before wait, because a child blocked on a full pipe would never exit. On a
// start error it returns at once with empty output and exitCode left at 0, so callers check error
// first.
ChildRun runToEnd(const CommandLine& command, const ChildEnvironment& environment = {}) {
    ChildRun run;
    ChildProcess child;
    run.error = child.start(command, environment);
    if (run.error != ChildStartError::None)
        return run;
    run.output = readToEnd(child).output;
    run.exitCode = child.wait();
    return run;
}

// Bytes of every value, line ends and NULs included, in an order a mix-up would show.
std::string patternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    // A fixed seed gives the same bytes on every run, so a failure repeats. Each step multiplies
    // and adds in 32-bit unsigned arithmetic, which wraps, and the top 8 bits of the state become
    // the byte.
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Lets threads go on together once all have arrived. (std::latch can miss its wake-up in the
// MinGW build's library, where atomic waits have no futex underneath.)
class StartGate {
public:
    // waiting starts at the number of threads that must arrive. The gate is one-shot: once it
    // reaches 0, a further arrival would count below zero and wait for ever, which is why each
    // round builds a new one.
    explicit StartGate(int threads) : waiting(threads) {}
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex);
        // The last arrival opens the gate for all. Earlier arrivals wait under the same mutex, and
        // the predicate guards against spurious wake-ups.
        if (--waiting == 0)
            opened.notify_all();
        else
            opened.wait(lock, [this] { return waiting == 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable opened;
    int waiting;
};

}  // namespace

TEST(ChildProcess, MergesOutputAndErrorInTheOrderWritten) {
    TempDir dir;
    const auto program = installFakeEsptool(dir / "tools",
                                            "out one\\n\n"
                                            "err two\\n\n"
                                            "out three\\r\\n\n"
                                            "err four\\r\n"
                                            "out five\n");
    // Each scenario line prints its text with escapes decoded: out to standard output and err to
    // the error stream, both read through the one pipe. The expected text shows CR LF and a lone
    // CR passing unchanged and no newline added after five, so nothing is translated on the way.
    const ChildRun run = runToEnd(fakeCommand(program));
    ASSERT_EQ(run.error, ChildStartError::None);
    EXPECT_EQ(run.output, "one\ntwo\nthree\r\nfour\rfive");
    EXPECT_EQ(run.exitCode, 0u);
}

TEST(ChildProcess, LongOutputArrivesWholeAndInOrder) {
    TempDir dir;
    // 200 KiB plus 17 bytes is 204817, which is 50 reads of 4095 plus 67. The data therefore does
    // not line up with read boundaries, and a partial last read is certain.
    const std::string data = patternBytes(200 * 1024 + 17);
    std::filesystem::create_directories(dir / "tools");
    writeFile(dir / "tools" / "data.bin", data);
    const auto program = installFakeEsptool(dir / "tools", "out head\\n\noutfile data.bin\nout \\r\\ntail\n");

    ChildProcess child;
    ASSERT_EQ(child.start(fakeCommand(program)), ChildStartError::None);
    const ReadResult result = readToEnd(child);
    EXPECT_EQ(child.wait(), 0u);
    // The 11 extra bytes are "head" plus LF (5) and CR LF plus "tail" (6) around the data.
    ASSERT_EQ(result.output.size(), data.size() + 11);
    // EXPECT_TRUE on the comparison keeps a failure from printing both 200 KiB strings.
    EXPECT_TRUE(result.output == "head\n" + data + "\r\ntail");
    EXPECT_GT(result.reads, 1u);
    EXPECT_LE(result.largestRead, chunkSize);
}

TEST(ChildProcess, ChildWithoutOutputGivesEmptyOutput) {
    TempDir dir;
    const auto program = installFakeEsptool(dir / "tools", "exit 0\n");
    ChildProcess child;
    ASSERT_EQ(child.start(fakeCommand(program)), ChildStartError::None);
    char buffer[16];
    // With nothing printed, the first read already returns 0, and wait still gives the exit code
    // afterwards.
    EXPECT_EQ(child.read(buffer, sizeof(buffer)), 0u);
    EXPECT_EQ(child.wait(), 0u);
    EXPECT_FALSE(child.running());
}

TEST(ChildProcess, ProgramThatCannotStartIsAProcessErrorAndLeavesNothingOpen) {
    TempDir dir;
    installFakeEsptool(dir / "tools", "out unused\n");
    // Three ways to fail: a path that does not exist, an existing file that is not a program, and
    // a folder.
    const struct {
        const char* name;
        std::filesystem::path program;
    } cases[] = {
        {"missing file", dir / "nowhere" / esptoolFileName()},
        {"not a program", dir / "tools" / "scenario.txt"},
        {"a folder", dir / "tools"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counting handles around a scope that holds the failed child shows that a failed start,
        // followed by the destructor, leaves nothing open.
        const std::size_t handlesBefore = openHandleCount();
        {
            ChildProcess child;
            std::string message;
            EXPECT_EQ(child.start(fakeCommand(c.program, {"--version"}), {}, &message), ChildStartError::Process);
            EXPECT_FALSE(message.empty());
            // The message starts with the Win32 prefix exactly when running on Windows.
            EXPECT_EQ(message.rfind("Win32: ", 0) == 0, onWindows()) << message;
            EXPECT_FALSE(child.running());
            char buffer[8];
            EXPECT_EQ(child.read(buffer, sizeof(buffer)), 0u);
        }
        EXPECT_EQ(openHandleCount(), handlesBefore);
    }
    // The fake records each call it serves, and none are recorded, so no case ran it.
    EXPECT_EQ(readFakeArgs(dir / "tools").size(), 0u);
}

TEST(ChildProcess, FinishedChildLeavesNothingOpen) {
    TempDir dir;
    const auto program = installFakeEsptool(dir / "tools", "out x\n");
    runToEnd(fakeCommand(program));  // lazily opened system resources settle on the first run
    const std::size_t handlesBefore = openHandleCount();
    const ChildRun run = runToEnd(fakeCommand(program));
    EXPECT_EQ(run.output, "x");
    // A second run of the same program must end with as many handles as before it: once output is
    // drained and wait returns, pipe and process handles are all closed.
    EXPECT_EQ(openHandleCount(), handlesBefore);
}

TEST(ChildProcess, ReportsTheExitCode) {
    TempDir dir;
    // 255 is the largest value a POSIX exit status carries.
    for (const std::uint32_t code : {0u, 2u, 1u, 255u}) {
        SCOPED_TRACE(code);
        const auto program = installFakeEsptool(dir / "tools", "out bye\nexit " + std::to_string(code) + "\n");
        ChildProcess child;
        ASSERT_EQ(child.start(fakeCommand(program)), ChildStartError::None);
        EXPECT_EQ(readToEnd(child).output, "bye");
        EXPECT_EQ(child.wait(), code);
        EXPECT_EQ(child.wait(), code);  // asking again gives the same answer
        // After the exit has been seen, waitFor with a zero timeout reports it at once.
        EXPECT_TRUE(child.waitFor(std::chrono::milliseconds(0)));
    }
}

TEST(ChildProcess, EnvironmentChangesReachTheChild) {
    TempDir dir;
    const auto program = installFakeEsptool(dir / "tools", "exit 0\n");
    // The caller's TERM is set and NO_COLOR removed for the test, so each case starts from a known
    // environment.
    const ScopedVariable term("TERM", "xterm-256color");
    const ScopedVariable noColor("NO_COLOR", std::nullopt);

    // A ChildEnvironment is given as variables to set, followed by names to remove. Each case
    // lists the NO_COLOR and TERM values the child should report, with nullopt meaning absent.
    // Removing a name that is not set must not make start fail.
    const struct {
        const char* name;
        ChildEnvironment environment;
        std::optional<std::string> noColor;
        std::optional<std::string> term;
    } cases[] = {
        {"unchanged", {}, std::nullopt, "xterm-256color"},
        {"set and unset", {{{"NO_COLOR", "1"}}, {"TERM"}}, "1", std::nullopt},
        {"set replaces", {{{"TERM", "dumb"}}, {}}, std::nullopt, "dumb"},
        {"unset of a missing one", {{}, {"NO_COLOR", "KORVEL_NOT_SET"}}, std::nullopt, "xterm-256color"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the record left by the previous case, so exactly one entry is expected.
        std::filesystem::remove(dir / "tools" / "env.txt");
        const ChildRun run = runToEnd(fakeCommand(program), c.environment);
        ASSERT_EQ(run.error, ChildStartError::None);
        const auto seen = readFakeEnv(dir / "tools");
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].noColor, c.noColor);
        EXPECT_EQ(seen[0].term, c.term);
    }
    // The caller's own environment is left as it was.
    EXPECT_EQ(getVariable("TERM"), std::optional<std::string>("xterm-256color"));
    EXPECT_EQ(getVariable("NO_COLOR"), std::nullopt);
}

TEST(ChildProcess, ChildRunsInTheCallersWorkingDirectory) {
    TempDir dir;
    const auto program = installFakeEsptool(dir / "tools", "exit 0\n");
    std::filesystem::create_directories(dir / "work");
    {
        // ScopedCurrentDir changes the folder only for this block. start takes no folder, so the
        // child must inherit it.
        ScopedCurrentDir cwd(dir / "work");
        runToEnd(fakeCommand(program));
    }
    const auto seen = readFakeEnv(dir / "tools");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(std::filesystem::equivalent(seen[0].currentDir, dir / "work")) << seen[0].currentDir;
}

TEST(ChildProcess, BlanksInProgramPathAndArgumentsKeepEachArgumentWhole) {
    TempDir dir;
    const auto tools = dir / "my tools";
    const auto program = installFakeEsptool(tools, "out ok\n");
    // Only the program path and the image name are flagged for quoting. The image name holds a
    // blank and must still arrive as one argument.
    const CommandLine command{
        {program.string(), true}, {"--chip", false},  {"esp32c3", false},
        {"0x9000", false},        {"tmpdata/my image.bin", true},
    };
    const ChildRun run = runToEnd(command);
    ASSERT_EQ(run.error, ChildStartError::None);
    EXPECT_EQ(run.output, "ok");
    const auto calls = readFakeArgs(tools);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"--chip", "esp32c3", "0x9000", "tmpdata/my image.bin"}));
}

// A working folder whose name the ANSI code page lacks (Chinese, Korean and an emoji together;
// no single code page has them all): the program there starts, and its arguments, its output
// and its working folder arrive unchanged.
TEST(ChildProcess, RunsFromAFolderNamedOutsideTheCodePage) {
    TempDir dir;
    // A u8 literal keeps the characters themselves in the path, with no narrow code page involved.
    const std::filesystem::path folder = dir.path() / std::filesystem::path(u8"板子_한국_😀");
    const auto tools = folder / "tools";
    const auto program = installFakeEsptool(tools, "out 烧录 완료 ✓\n");
    std::filesystem::create_directories(folder / "work");
    const std::string image = pathToUtf8(folder / "tmpdata" / "固件 1.bin");
    ChildRun run;
    {
        ScopedCurrentDir cwd(folder / "work");
        // The --port and COM5 tokens leave the quote flag at its default.
        run = runToEnd({{pathToUtf8(program), true}, {"--port"}, {"COM5"}, {image, true}});
    }
    ASSERT_EQ(run.error, ChildStartError::None);
    EXPECT_EQ(run.output, "烧录 완료 ✓");
    const auto calls = readFakeArgs(tools);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"--port", "COM5", image}));
    const auto seen = readFakeEnv(tools);
    ASSERT_EQ(seen.size(), 1u);
    const std::string cwdText = seen[0].currentDir;
    // The recorded folder is UTF-8 text. Going through std::u8string makes path read it as UTF-8
    // rather than in the narrow code page.
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(std::u8string(cwdText.begin(), cwdText.end())),
                                            folder / "work"))
        << cwdText;
}

TEST(ChildProcess, WaitForTimesOutWhileTheChildRunsThenSeesItExit) {
    TempDir dir;
    // The child ends only once the test lets it (60 s is just a safety net).
    const auto program = installFakeEsptool(dir / "tools", "wait-file go.txt 60000\nexit 3\n");
    ChildProcess child;
    ASSERT_EQ(child.start(fakeCommand(program)), ChildStartError::None);
    // waitFor with 0 only polls. The 30 ms call then shows that a real wait also times out while
    // the child is blocked on go.txt.
    EXPECT_FALSE(child.waitFor(std::chrono::milliseconds(0)));
    EXPECT_FALSE(child.waitFor(std::chrono::milliseconds(30)));
    EXPECT_TRUE(child.running());

    // Creating go.txt releases the child, which then exits with 3.
    writeFile(dir / "tools" / "go.txt", "");
    EXPECT_TRUE(child.waitFor(std::chrono::seconds(60)));
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.wait(), 3u);
}

TEST(ChildProcess, ClosingTheOutputLetsAChattyChildFinish) {
    TempDir dir;
    std::filesystem::create_directories(dir / "tools");
    // Two copies of a 4 MiB file far exceed what a pipe buffers, so the child cannot finish unless
    // someone reads or the pipe is closed.
    writeFile(dir / "tools" / "big.bin", patternBytes(4 * 1024 * 1024));
    const auto program = installFakeEsptool(dir / "tools", "outfile big.bin\noutfile big.bin\n");
    ChildProcess child;
    ASSERT_EQ(child.start(fakeCommand(program)), ChildStartError::None);
    char buffer[chunkSize];
    EXPECT_GT(child.read(buffer, sizeof(buffer)), 0u);
    // After closeOutput, read reports the end at once rather than returning the child's remaining
    // bytes.
    child.closeOutput();
    EXPECT_EQ(child.read(buffer, sizeof(buffer)), 0u);
    // A full pipe that nobody reads would block the child for ever.
    EXPECT_TRUE(child.waitFor(std::chrono::seconds(60)));
}

TEST(ChildProcess, MovedChildKeepsItsPipeAndProcess) {
    TempDir dir;
    const auto program = installFakeEsptool(dir / "tools", "out moved\nexit 2\n");
    ChildProcess first;
    ASSERT_EQ(first.start(fakeCommand(program)), ChildStartError::None);
    // A moved-from ChildProcess reports not running. Both the move constructor and move assignment
    // carry the pipe and process across, so the third object still reads the output and gets exit
    // code 2.
    ChildProcess second(std::move(first));
    EXPECT_FALSE(first.running());
    ChildProcess third;
    third = std::move(second);
    EXPECT_FALSE(second.running());
    EXPECT_TRUE(third.running());
    EXPECT_EQ(readToEnd(third).output, "moved");
    EXPECT_EQ(third.wait(), 2u);
}

// Children started at the same moment on two threads: if the quick child's pipe end leaked into
// the slow child, the quick reader would see the end of its output only when the slow child ends.
// The slow child ends only after the quick reader is done (or after a 20 s safety net, which
// then shows up as the failure).
TEST(ChildProcess, ChildrenStartedAtOnceShareNoPipeEnds) {
    TempDir dir;
    const auto slowProgram = installFakeEsptool(dir / "slow", "out slow\nwait-file release.txt 20000\nexit 0\n");
    const auto quickProgram = installFakeEsptool(dir / "quick", "out quick\nexit 0\n");
    // Several rounds make an overlap of the two starts more likely, since a leaked pipe end need
    // not show on every round.
    constexpr int rounds = 25;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove(dir / "slow" / "release.txt");
        ChildProcess slow;
        ChildProcess quick;
        // Preset to a failure value so that a thread that never assigns them fails the assertions.
        // quickExit starts at 99 for the same reason.
        ChildStartError slowError = ChildStartError::Pipe;
        ChildStartError quickError = ChildStartError::Pipe;
        std::string quickOutput;
        std::uint32_t quickExit = 99;
        // A fresh gate each round, since StartGate opens only once.
        StartGate together(2);
        std::thread slowStarter([&] {
            together.arriveAndWait();
            slowError = slow.start(fakeCommand(slowProgram));
        });
        std::thread quickRunner([&] {
            together.arriveAndWait();
            quickError = quick.start(fakeCommand(quickProgram));
            if (quickError == ChildStartError::None) {
                quickOutput = readToEnd(quick).output;
                quickExit = quick.wait();
            }
        });
        slowStarter.join();
        quickRunner.join();

        ASSERT_EQ(slowError, ChildStartError::None);
        ASSERT_EQ(quickError, ChildStartError::None);
        EXPECT_EQ(quickOutput, "quick");
        EXPECT_EQ(quickExit, 0u);
        // The quick reader is done and the slow child has not been let go yet.
        ASSERT_FALSE(slow.waitFor(std::chrono::milliseconds(0)));

        // Releasing the slow child afterwards lets its own read reach the end and its wait return
        // 0.
        writeFile(dir / "slow" / "release.txt", "");
        EXPECT_EQ(readToEnd(slow).output, "slow");
        EXPECT_EQ(slow.wait(), 0u);
    }
}

TEST(ChildProcess, ReadForTellsDataSilenceAndEndApartAndLosesNothing) {
    TempDir dir;
    const auto program = installFakeEsptool(dir / "tools",
                                            "out first\\n\n"
                                            "wait-file go.txt 60000\n"
                                            "out second\\n\n"
                                            "exit 0\n");
    ChildProcess child;
    ASSERT_EQ(child.start(fakeCommand(program)), ChildStartError::None);
    std::string output;
    // Reads until the first line has come in whole, since it may arrive in pieces.
    ASSERT_EQ(readUntilContains(child, output, {"first\n"}), ReadOutcome::Data);
    EXPECT_EQ(output, "first\n");

    // The child waits for the test: every read now meets silence.
    char buffer[chunkSize];
    for (const auto silence : {std::chrono::milliseconds(0), std::chrono::milliseconds(30)}) {
        // count starts at 99, so the check proves that readFor sets it to 0 on Silent.
        std::size_t count = 99;
        EXPECT_EQ(child.readFor(buffer, sizeof(buffer), silence, count), ReadOutcome::Silent);
        EXPECT_EQ(count, 0u);
    }
    EXPECT_TRUE(child.running());

    writeFile(dir / "tools" / "go.txt", "");
    for (;;) {
        std::size_t count = 0;
        const ReadOutcome outcome = child.readFor(buffer, sizeof(buffer), std::chrono::seconds(30), count);
        // With the child released, 30 s of silence would mean a lost wake-up. Every Data result
        // must carry bytes, End ends the loop, and nothing printed before or after the pause may
        // go missing.
        ASSERT_NE(outcome, ReadOutcome::Silent);
        if (outcome == ReadOutcome::End)
            break;
        EXPECT_GT(count, 0u);
        output.append(buffer, count);
    }
    EXPECT_EQ(output, "first\nsecond\n");
    EXPECT_EQ(child.wait(), 0u);
}

// A stuck flasher: it printed a line and then neither prints nor exits. kill() from another
// thread ends it and the read the owner is blocked in.
TEST(ChildProcess, KillEndsAHangingChildAndTheReadBlockedOnIt) {
    TempDir dir;
    // The child writes its process id to child.pid, prints ready, and then neither prints nor
    // exits.
    const auto program = installFakeEsptool(dir / "tools", "pidfile child.pid\nout ready\\n\nhang\n");
    ChildProcess child;
    ASSERT_EQ(child.start(fakeCommand(program)), ChildStartError::None);

    std::atomic<bool> sawReady{false};
    std::string output;
    // 99 marks a read that never returned. The blocked read must come back with 0 after the kill.
    std::size_t lastRead = 99;
    std::thread reader([&] {
        readUntilContains(child, output, {"ready\n"});
        sawReady = true;
        char buffer[chunkSize];
        lastRead = child.read(buffer, sizeof(buffer));  // blocks until the kill
    });
    // Polls for up to 30 s until the reader has seen ready, so the kill falls while the reader is
    // in, or entering, its blocking read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!sawReady && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The pid is taken before the kill so the test can check afterwards that the process is gone.
    const auto pid = waitForFakePid(dir / "tools", "child.pid");
    child.kill();
    reader.join();

    EXPECT_EQ(output, "ready\n");
    EXPECT_EQ(lastRead, 0u);
    char buffer[16];
    std::size_t count = 99;
    // After a kill, readFor reports End and wait gives kKilledExitCode.
    EXPECT_EQ(child.readFor(buffer, sizeof(buffer), std::chrono::seconds(30), count), ReadOutcome::End);
    EXPECT_EQ(child.wait(), kKilledExitCode);
    EXPECT_FALSE(child.running());
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(processPresence(*pid), ProcessPresence::Gone);
}

// Like the Windows flasher, a launcher that starts the real program and shares its output pipe:
// the program must end too, and reads must end although it held the pipe.
TEST(ChildProcess, KillAlsoEndsWhatTheChildStarted) {
    TempDir dir;
    // Calls with --inner write inner.pid, print inner and hang. Every other call spawns the fake
    // again with --inner, prints outer and hangs, so two processes share the output pipe.
    const auto program = installFakeEsptool(dir / "tools",
                                            "match --inner\n"
                                            "pidfile inner.pid\n"
                                            "out inner\\n\n"
                                            "hang\n"
                                            "always\n"
                                            "spawn --inner\n"
                                            "out outer\\n\n"
                                            "hang\n");
    ChildProcess child;
    ASSERT_EQ(child.start(fakeCommand(program, {"flash_id"})), ChildStartError::None);
    std::string output;
    // Both lines must arrive, in either order, before the kill, so the inner process is known to
    // be running and holding the pipe.
    ASSERT_EQ(readUntilContains(child, output, {"outer\n", "inner\n"}), ReadOutcome::Data) << output;
    const auto innerPid = waitForFakePid(dir / "tools", "inner.pid");
    ASSERT_TRUE(innerPid.has_value());

    child.kill();
    char buffer[16];
    std::size_t count = 99;
    EXPECT_EQ(child.readFor(buffer, sizeof(buffer), std::chrono::seconds(30), count), ReadOutcome::End);
    EXPECT_EQ(child.wait(), kKilledExitCode);
    // Within 30 s the inner process may be reported Gone or in any state except Running.
    EXPECT_NE(waitUntilNotRunning(*innerPid, std::chrono::seconds(30)), ProcessPresence::Running);
}

TEST(ChildProcess, KillKeepsTheCodeOfAnEndedChildAndIgnoresAnUnstartedOne) {
    ChildProcess none;
    // kill and read on a ChildProcess that was never started do nothing, and read reports the end.
    none.kill();
    char buffer[16];
    EXPECT_EQ(none.read(buffer, sizeof(buffer)), 0u);

    TempDir dir;
    const auto program = installFakeEsptool(dir / "tools", "out bye\nexit 3\n");
    ChildProcess child;
    ASSERT_EQ(child.start(fakeCommand(program)), ChildStartError::None);
    EXPECT_EQ(readToEnd(child).output, "bye");
    ASSERT_TRUE(child.waitFor(std::chrono::seconds(60)));
    // Killing a child whose exit was already seen keeps the code it exited with, not
    // kKilledExitCode.
    child.kill();
    EXPECT_EQ(child.wait(), 3u);
}

TEST(RenderCommandLine, JoinsTokensQuotingTheQuotedOnes) {
    // Tokens are joined by single blanks. Flagged ones are wrapped in quotes, an embedded quote is
    // escaped, and backslashes are doubled only where a quote follows them. So the flagged token a
    // followed by two backslashes gets four before its closing quote, while a UNC path keeps its
    // leading pair. Unflagged tokens holding a blank or tab, or empty, are quoted too.
    const struct {
        CommandLine command;
        const char* text;
    } cases[] = {
        {{}, ""},
        {{{"esptool", false}}, "esptool"},
        {{{"", true}}, "\"\""},
        {{{"D:\\work\\tools\\esptool.exe", true}, {"--port", false}, {"COM5", false}, {"tmpdata\\C3.bin", true}},
         "\"D:\\work\\tools\\esptool.exe\" --port COM5 \"tmpdata\\C3.bin\""},
        {{{"/a b/esptool", true}, {"0x0", false}, {"my image.bin", true}}, "\"/a b/esptool\" 0x0 \"my image.bin\""},
        // A quoted folder ending in a backslash: doubled, or the closing quote would be escaped.
        {{{"x", false}, {"C:\\板子 数据\\", true}, {"next", false}}, "x \"C:\\板子 数据\\\\\" next"},
        {{{"a\\\\", true}}, "\"a\\\\\\\\\""},
        {{{"\\\\server\\share\\f.bin", true}}, "\"\\\\server\\share\\f.bin\""},  // only before a quote
        {{{"say \"hi\"", true}}, "\"say \\\"hi\\\"\""},
        {{{"a\\\"b", true}}, "\"a\\\\\\\"b\""},
        // Unquoted tokens that would split or vanish are quoted all the same.
        {{{"a b", false}, {"", false}, {"c\td", false}}, "\"a b\" \"\" \"c\td\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(renderCommandLine(c.command), c.text);
    }
}

// Tokens that are hard to quote, as one table: the rendered line splits back into them (by
// CommandLineToArgvW on Windows), and a child started with them receives each one whole.
const std::vector<std::string> kHardTokens = {
    "C:\\板子 数据\\", "C:\\板子 数据\\\\", "plain", "a b", "", "tab\there", "\\\\server\\share\\", "trail\\",
    "mid\\dle", "say \"hi\"", "a\\\"b", "\\\"", "x\\\\\"y", "😀 한국",
};

TEST(RenderCommandLine, WindowsSplitsTheLineBackIntoTheTokens) {
    // Both flag values must split back into the same tokens.
    for (const bool quoted : {false, true}) {
        CommandLine command{{"C:\\tools dir\\esptool.exe", true}};
        for (const std::string& token : kHardTokens)
            command.push_back({token, quoted});
        const std::string line = renderCommandLine(command);
        // On platforms without Windows command-line splitting this gives nothing, and the test is
        // skipped.
        const auto split = splitWindowsCommandLine(line);
        if (!split)
            GTEST_SKIP() << "no Windows command lines here";
        std::vector<std::string> expected{"C:\\tools dir\\esptool.exe"};
        expected.insert(expected.end(), kHardTokens.begin(), kHardTokens.end());
        EXPECT_EQ(*split, expected) << line;
    }
}

TEST(ChildProcess, HardTokensReachTheChildWhole) {
    TempDir dir;
    const auto program = installFakeEsptool(dir / "my tools", "exit 0\n");
    CommandLine command = fakeCommand(program);
    std::vector<std::string> expected;
    for (const std::string& token : kHardTokens) {
        if (token.empty())
            continue;  // args.txt ends an invocation with an empty line
        // Every token is flagged for quoting and must be recorded by the fake exactly as sent.
        command.push_back({token, true});
        expected.push_back(token);
    }
    ASSERT_EQ(runToEnd(command).error, ChildStartError::None);
    const auto calls = readFakeArgs(dir / "my tools");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], expected);
}

TEST(IsSafeCommandToken, RejectsWhatCouldSplitACommandLine) {
    // Only a quote, NUL, CR or LF makes a token unsafe. Blanks, backslashes, non-ASCII text, shell
    // characters and the empty string are all accepted. The NUL case is built with length 3 so the
    // NUL stays in the string.
    const struct {
        std::string text;
        bool safe;
    } cases[] = {
        {"", true},
        {"tmpdata\\C3.bin", true},
        {"D:\\my work\\tools", true},
        {"固件 1.bin", true},
        {"a & b | c", true},  // harmless inside quotes; no shell reads it
        {"a\"b", false},
        {"\"", false},
        {std::string("a\0b", 3), false},
        {"a\rb", false},
        {"a\nb", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isSafeCommandToken(c.text), c.safe);
    }
}
