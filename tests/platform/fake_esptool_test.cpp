// fake-esptool is what later tests trust to play the flasher: its guards and escapes must hold.
#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "tests/support/fake_esptool_support.hpp"
#include "tests/support/test_support.hpp"

using namespace testing_support;

namespace {

struct Answer {
    std::string output;
    std::uint32_t exitCode = 0;
};

// Passes every argument unquoted, drains the output until read returns 0, then waits. If start
// fails it records a test failure and returns empty output with exit code 0.
Answer invoke(const std::filesystem::path& program, const std::vector<std::string>& args) {
    CommandLine command{{program.string(), true}};
    for (const std::string& arg : args)
        command.push_back({arg, false});
    ChildProcess child;
    Answer answer;
    if (child.start(command) != ChildStartError::None) {
        ADD_FAILURE() << "fake-esptool did not start";
        return answer;
    }
    char buffer[4095];
    for (std::size_t n; (n = child.read(buffer, sizeof(buffer))) > 0;)
        answer.output.append(buffer, n);
    answer.exitCode = child.wait();
    return answer;
}

}  // namespace

TEST(FakeEsptool, AnswersByArgumentsAndCallNumber) {
    TempDir dir;
    std::filesystem::create_directories(dir / "tools");
    writeFile(dir / "tools" / "captured.txt", "line 1\r\nline 2\r");
    // Blocks are tried in order for each call. A when-call with one number counts calls of all
    // kinds, a when-call with an argument counts only calls carrying it, and 2- means the second
    // and later. An always block applies to any call that gets that far, which is why the prefix
    // precedes every output except the fifth.
    const auto program = installFakeEsptool(dir / "tools",
                                            "# the fifth call of all\n"
                                            "when-call 5\n"
                                            "out fifth\n"
                                            "exit 5\n"
                                            "always\n"
                                            "out <\\x41\\e[K\\\\\\t\\r\\n>\n"
                                            "match write_flash\n"
                                            "match 0x9000\n"
                                            "when-call 1 0x9000\n"
                                            "err fail-first\n"
                                            "exit 2\n"
                                            "when-call 2- 0x9000\n"
                                            "outfile captured.txt\n"
                                            "exit 0\n"
                                            "match flash_id\n"
                                            "out id\n"
                                            "exit 0\n"
                                            "always\n"
                                            "sleep 1\n"
                                            "out default\n"
                                            "exit 7\n");
    // The decoded form of the escapes in the always line: hex, ESC, backslash, tab, CR and LF.
    const std::string prefix = "<A\x1b[K\\\t\r\n>";
    // Call 1 has write_flash but not 0x9000, so it falls through to the last block, prints default
    // and exits 7. Call 2 is the first 0x9000 call and fails with 2. Call 3 prints id. Calls 4 and
    // 6 are the second and third 0x9000 calls and copy captured.txt. Call 5 is the fifth of all
    // and stops before the prefix.
    const struct {
        std::vector<std::string> args;
        std::string output;
        std::uint32_t exitCode;
    } calls[] = {
        {{"--port", "COM5", "write_flash", "0x0", "a.bin"}, prefix + "default", 7},
        {{"write_flash", "0x9000", "b.bin"}, prefix + "fail-first", 2},
        {{"flash_id"}, prefix + "id", 0},
        {{"write_flash", "0x9000", "b.bin"}, prefix + "line 1\r\nline 2\r", 0},
        {{"write_flash", "0x9000", "b.bin"}, "fifth", 5},
        {{"write_flash", "0x9000", "b.bin"}, prefix + "line 1\r\nline 2\r", 0},
    };
    std::vector<std::vector<std::string>> allArgs;
    for (const auto& call : calls) {
        SCOPED_TRACE(call.output);
        const Answer answer = invoke(program, call.args);
        EXPECT_EQ(answer.output, call.output);
        EXPECT_EQ(answer.exitCode, call.exitCode);
        allArgs.push_back(call.args);
    }
    // The fake records every call's arguments in order, with one environment entry per call.
    EXPECT_EQ(readFakeArgs(dir / "tools"), allArgs);
    EXPECT_EQ(readFakeEnv(dir / "tools").size(), allArgs.size());
}

TEST(FakeEsptool, UnreadableScenarioLineFailsLoudly) {
    TempDir dir;
    // An unknown command, an unknown escape, a non-numeric exit code, a bad call number and an
    // outfile that does not exist each count as unreadable.
    for (const char* line : {"shout hello", "out bad \\q escape", "exit soon", "when-call x", "outfile missing.bin"}) {
        SCOPED_TRACE(line);
        const auto program = installFakeEsptool(dir / "tools", std::string("out before\n") + line + "\nexit 0\n");
        const Answer answer = invoke(program, {});
        EXPECT_EQ(answer.exitCode, 99u);
        EXPECT_NE(answer.output.find("fake-esptool: cannot read scenario line 2"), std::string::npos) << answer.output;
    }
}
