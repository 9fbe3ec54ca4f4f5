// Linux port enumeration against a fake sysfs tree and /dev folder.
#include "devices/serial_port_enumerator.hpp"
#include "devices/serial_port_enumerator_posix.hpp"

#include <gtest/gtest.h>

#include "platform/system_names.hpp"
#include "tests/support/test_support.hpp"

using testing_support::TempDir;
using testing_support::writeFile;

// Only numbered ttyUSB and ttyACM entries that exist in both sysfs and dev are listed, sorted by
// name. ttyS0, tty1, bare ttyUSB, console and the sysfs-only ttyUSB7 are left out.
TEST(ListSysfsPorts, ListsUsbSerialTtysPresentInDev) {
    TempDir root;
    const auto sys = root / "sys";
    const auto dev = root / "dev";
    for (const char* name : {"ttyUSB0", "ttyACM1", "ttyUSB10", "ttyS0", "tty1", "ttyUSB", "ttyUSB7", "console"})
        std::filesystem::create_directories(sys / name);
    std::filesystem::create_directories(dev);
    // ttyUSB7 is in sysfs only (a container without the node).
    for (const char* name : {"ttyUSB0", "ttyACM1", "ttyUSB10", "ttyS0", "tty1"})
        writeFile(dev / name, "");

    const std::vector<std::string> expected = {(dev / "ttyACM1").string(), (dev / "ttyUSB0").string(),
                                               (dev / "ttyUSB10").string()};
    EXPECT_EQ(listSysfsPorts(sys, dev), expected);
}

TEST(ListSysfsPorts, MissingSysfsGivesNoPorts) {
    TempDir root;
    // A missing sysfs folder is not an error; it gives an empty list.
    EXPECT_TRUE(listSysfsPorts(root / "nothing", root / "dev").empty());
}

TEST(ListPorts, ReturnsOnlyValidPortNames) {
    // With cancel already set the list may be short, but every name it holds must pass
    // isValidPortName.
    const std::atomic<bool> cancel{true};
    for (const std::string& port : listPorts(cancel))
        EXPECT_TRUE(isValidPortName(port)) << port;
    // The real roots are pinned to /sys/class/tty and /dev.
    EXPECT_EQ(kSysClassTty, std::filesystem::path("/sys/class/tty"));
    EXPECT_EQ(kDevRoot, std::filesystem::path("/dev"));
}
