/*
 * Checks the platform-dependent names: the flasher's executable file name and which serial port
 * names isValidPortName accepts. A single table gives, for each port string, the expected answer
 * on Windows and on POSIX. Each row is checked against the answer for the platform the test runs
 * on, so both builds share the same cases and a Windows port name must fail on POSIX and the other
 * way round.
 */
#include "platform/system_names.hpp"

#include <gtest/gtest.h>

#include "tests/platform/platform_test_helpers.hpp"

TEST(SystemNames, FlasherFileNameFollowsThePlatform) {
    EXPECT_STREQ(esptoolFileName(), onWindows() ? "esptool.exe" : "esptool");
}

TEST(SystemNames, OnlyPlainPortNamesOfThePlatformAreValid) {
    const struct {
        std::string port;
        bool windows;
        bool posix;
    } cases[] = {
        {"COM1", true, false},
        {"COM5", true, false},
        {"COM10", true, false},
        {"COM255", true, false},
        {"COM256", false, false},
        {"COM0", false, false},
        {"COM05", false, false},
        {"COM", false, false},
        {"com5", false, false},
        {"COM5 & x", false, false},
        {"COM5\"", false, false},
        {" COM5", false, false},
        {"COM5\n", false, false},
        {"COM-1", false, false},
        {"\\\\.\\COM5", false, false},
        {"/dev/ttyUSB0", false, true},
        {"/dev/ttyACM12", false, true},
        {"/dev/ttyS0", false, true},
        {"/dev/tty_a1", false, true},
        {"/dev/", false, false},
        {"/dev/../etc/passwd", false, false},
        {"/dev/..", false, false},
        {"/dev/serial/by-id/usb-x", false, false},
        {"/dev/ttyUSB0 --baud", false, false},
        {"/dev/ttyUSB0;rm", false, false},
        {"/dev/tty$(x)", false, false},
        {"/dev/ttyUSB0\n", false, false},
        {"/dev/ttyUSB-0", false, false},
        {"dev/ttyUSB0", false, false},
        {"/tmp/ttyUSB0", false, false},
        {"/dev/" + std::string(60, 'a'), false, false},
        {"-p", false, false},
        {"", false, false},
        {std::string("COM5\0", 5), false, false},
        {std::string("/dev/ttyUSB0\0x", 14), false, false},
    };
    // The rejected rows cover wrong case, leading zeros, numbers outside 1 to 255, shell
    // characters, whitespace, the device namespace prefix, "..", nested folders, a 60-character
    // name and strings built with an explicit length that keep a zero byte inside, which a check
    // stopping at the first NUL would accept.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(isValidPortName(c.port), onWindows() ? c.windows : c.posix);
    }
}
