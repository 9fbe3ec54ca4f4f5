// Console runner: merged output, chunking, empty output, a missing program.
#include "devices/console_runner.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/system_names.hpp"
#include "tests/devices/devices_test_support.hpp"
#include "tests/support/fake_esptool_support.hpp"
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
