// Linux detector on the system's own event source: the uevent socket and the rescan.
#include "devices/usb_detector.hpp"

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/devices/devices_test_support.hpp"

using devices_test::waitUntil;

namespace {

// Probes whether this process may open a kernel uevent netlink socket and bind it as a listener;
// the socket is closed at once and only the outcome is kept.
bool netlinkAvailable() {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0)
        return false;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;
    // Creating the socket can succeed while binding fails, so the result depends on both steps.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

}  // namespace

TEST(UsbDetectorPosix, RescansByDefaultAndOpensUevents) {
    EXPECT_TRUE(platformRescansPorts());
    EXPECT_TRUE(UsbDetectorOptions{}.periodicRescan);

    std::mutex mutex;
    PortList ports = {"/dev/ttyUSB0"};
    std::vector<PortList> reports;
    UsbDetectorOptions options;
    options.timings.loopPause = std::chrono::milliseconds(1);
    options.timings.rescanInterval = std::chrono::milliseconds(1);
    options.lister = [&](const std::atomic<bool>&) {
        std::lock_guard<std::mutex> lock(mutex);
        return ports;
    };
    UsbDetector detector(options);
    detector.setCallback([&](const PortList& list) {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(list);
    });
    detector.start();
    // Where the probe fails, hasNotifications is not awaited, because the rescan alone must still
    // deliver the second report.
    if (netlinkAvailable())
        EXPECT_TRUE(waitUntil([&] { return detector.hasNotifications(); }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        ports.push_back("/dev/ttyACM0");  // no uevent comes for it: the rescan must find it
    }
    // Two reports are expected: the first from start with ttyUSB0 alone, the second once the 1 ms
    // rescan finds ttyACM0 appended.
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return reports.size() == 2;
    }));
    detector.stop();
    // After stop, hasNotifications must read false whether or not the socket was opened.
    EXPECT_FALSE(detector.hasNotifications());
    EXPECT_EQ(reports.back(), (PortList{"/dev/ttyUSB0", "/dev/ttyACM0"}));
}
