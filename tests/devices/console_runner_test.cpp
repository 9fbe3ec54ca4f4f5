// Console runner: merged output, chunking, empty output, a missing program, reaping and cancelling.
#include "devices/console_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/system_names.hpp"
#include "tests/devices/devices_test_support.hpp"
#include "tests/support/fake_esptool_support.hpp"
#include "tests/support/process_probe.hpp"
#include "tests/support/test_support.hpp"

using devices_test::utf8;
using testing_support::installFakeEsptool;
using testing_support::TempDir;

namespace {

CommandLine fakeCommand(const TempDir& dir) {
    return {{utf8(dir / "tools" / esptoolFileName()), true}, {"--port"}, {devices_test::testPort(5)}, {"flash_id"}};
}

}  // namespace

TEST(RunConsoleCommand, ReturnsLongOutputWholeAndInOrder) {
    TempDir dir;
    // Three writes of 3000 bytes each: more than one 4095-byte chunk, with a boundary inside.
    const std::string a(3000, 'a');
    const std::string b(3000, 'b');
    const std::string c(3000, 'c');
    installFakeEsptool(dir / "tools", "out " + a + "\nout " + b + "\nsleep 20\nout " + c + "\n");
    EXPECT_EQ(runConsoleCommand(fakeCommand(dir)), a + b + c);
}

TEST(RunConsoleCommand, MergesStandardOutputAndErrorInWriteOrder) {
    TempDir dir;
    installFakeEsptool(dir / "tools", "out one\\n\nsleep 20\nerr two\\r\\n\nsleep 20\nout three\nexit 2\n");
    EXPECT_EQ(runConsoleCommand(fakeCommand(dir)), "one\ntwo\r\nthree");
}

TEST(RunConsoleCommand, SilentChildGivesEmptyText) {
    TempDir dir;
    installFakeEsptool(dir / "tools", "exit 0\n");
    EXPECT_EQ(runConsoleCommand(fakeCommand(dir)), "");
}

TEST(RunConsoleCommand, MissingProgramThrowsFailedToCreateProcess) {
    TempDir dir;
    try {
        runConsoleCommand(fakeCommand(dir));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to create process");
    }
}

TEST(RunConsoleCommand, PassesEnvironmentChanges) {
    TempDir dir;
    installFakeEsptool(dir / "tools", "exit 0\n");
    devices_test::setVariable("TERM", "xterm-256color");
    ChildEnvironment environment;
    environment.set.emplace_back("NO_COLOR", "1");
    environment.unset.emplace_back("TERM");
    runConsoleCommand(fakeCommand(dir), environment);
    devices_test::setVariable("TERM", std::nullopt);
    const auto seen = testing_support::readFakeEnv(dir / "tools");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].noColor, std::optional<std::string>("1"));
    EXPECT_EQ(seen[0].term, std::nullopt);
}

TEST(RunConsoleCommand, ExitWaitDefaultIsTenSeconds) {
    EXPECT_EQ(kConsoleExitWait, std::chrono::milliseconds(10000));
}

// The child closes its output and runs on: after the exit wait it is killed and reaped, not left
// behind (on POSIX it would stay a zombie once it ends, until this process exits).
TEST(RunConsoleCommand, ChildThatOutlivesItsOutputIsKilledAndReaped) {
    TempDir dir;
    installFakeEsptool(dir / "tools", "pidfile child.pid\nout answer\nclose-output\nwait-file release 60000\n");
    EXPECT_EQ(runConsoleCommand(fakeCommand(dir), {}, std::chrono::milliseconds(50)), "answer");
    const auto pid = testing_support::waitForFakePid(dir / "tools", "child.pid");
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(testing_support::processPresence(*pid), testing_support::ProcessPresence::Gone);
    testing_support::writeFile(dir / "tools" / "release", "");
}

// A child that neither prints nor exits: cancelling, before or while it runs, ends the command at
// once with ConsoleCancelled and leaves no process behind. (The fake ends by itself only after a
// minute, when the test lets it go, or when killed.)
TEST(RunConsoleCommand, CancelEndsAHangingCommandAndReapsItsChild) {
    for (const bool cancelFirst : {false, true}) {
        SCOPED_TRACE(cancelFirst ? "cancelled before the start" : "cancelled while it runs");
        TempDir dir;
        installFakeEsptool(dir / "tools", "pidfile child.pid\nout started\nwait-file release 60000\n");
        ConsoleCancel cancel;
        if (cancelFirst)
            cancel.cancel();
        std::atomic<bool> finished{false};
        std::string outcome;
        std::thread runner([&] {
            try {
                outcome = "returned: " + runConsoleCommand(fakeCommand(dir), {}, kConsoleExitWait, &cancel);
            } catch (const ConsoleCancelled&) {
                outcome = "cancelled";
            } catch (const std::exception& e) {
                outcome = std::string("failed: ") + e.what();
            }
            finished = true;
        });
        std::optional<long long> pid;
        if (!cancelFirst) {
            pid = testing_support::waitForFakePid(dir / "tools", "child.pid");
            cancel.cancel();
        }
        const bool ended = devices_test::waitUntil([&] { return finished.load(); }, std::chrono::seconds(30));
        testing_support::writeFile(dir / "tools" / "release", "");  // lets a child that was not killed go
        runner.join();
        EXPECT_TRUE(ended);
        EXPECT_EQ(outcome, "cancelled");
        if (pid)
            EXPECT_EQ(testing_support::processPresence(*pid), testing_support::ProcessPresence::Gone);
    }
}

TEST(RunConsoleCommand, RunsTheFlasherFromAFolderNamedOutsideTheCodePage) {
    TempDir dir;
    const std::filesystem::path tools = dir.path() / std::filesystem::path(u8"板子_한국_😀") / "tools";
    installFakeEsptool(tools, "out Chip is ESP32-C3 (QFN32)\\nMAC: 58:cf:79:a1:b2:c3\\n\n");
    const CommandLine command{{utf8(tools / esptoolFileName()), true}, {"--port"}, {devices_test::testPort(5)},
                              {"flash_id"}};
    EXPECT_EQ(runConsoleCommand(command), "Chip is ESP32-C3 (QFN32)\nMAC: 58:cf:79:a1:b2:c3\n");
    const auto calls = testing_support::readFakeArgs(tools);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"--port", devices_test::testPort(5), "flash_id"}));
}
