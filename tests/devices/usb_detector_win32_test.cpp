// Win32 detector on the system's notifications: the hidden window, its registration for COM
// port interface events and WM_DEVICECHANGE handling.
#include "devices/usb_detector.hpp"

#include <gtest/gtest.h>

#include <windows.h>
#include <dbt.h>

#include "tests/devices/devices_test_support.hpp"

using devices_test::waitUntil;

namespace {

// The class name under which the detector's hidden window is registered; the tests locate the
// window by it and check that the class is gone after stop.
constexpr wchar_t kClassName[] = L"UsbDetectorWindowClass";

}  // namespace

TEST(UsbDetectorWin32, HiddenWindowReceivesDeviceChanges) {
    // On Windows no periodic rescan runs by default, so every report below must come from a
    // message.
    EXPECT_FALSE(platformRescansPorts());
    EXPECT_FALSE(UsbDetectorOptions{}.periodicRescan);

    std::mutex mutex;
    PortList ports = {"COM3"};
    std::vector<PortList> reports;
    UsbDetectorOptions options;
    options.timings.loopPause = std::chrono::milliseconds(1);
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
    ASSERT_TRUE(waitUntil([&] { return detector.hasNotifications(); }))
        << "window or RegisterDeviceNotificationW failed";

    // The window found by class name must be hidden and top-level, and it must belong to a thread
    // other than the test's.
    HWND window = FindWindowW(kClassName, nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_EQ(GetParent(window), nullptr);
    EXPECT_NE(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId());
    // The buffer holds 32 wide characters, so a longer title would be cut off and the comparison
    // would fail.
    wchar_t title[32] = {};
    GetWindowTextW(window, title, 32);
    EXPECT_STREQ(title, L"UsbDetector");

    const auto reportCount = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return reports.size();
    };
    // The system sends its notifications; a sent message returns once the window procedure,
    // on the detector thread, has handled it.
    const auto send = [&](WPARAM event) {
        DWORD_PTR result = 0;
        // Nonzero means the window procedure handled the message within 30000 ms; zero means it
        // timed out or failed.
        return SendMessageTimeoutW(window, WM_DEVICECHANGE, event, 0, SMTO_NORMAL, 30000, &result) != 0;
    };
    {
        std::lock_guard<std::mutex> lock(mutex);
        ports = {"COM3", "COM5"};
    }
    // Not acted on although the list has changed.
    ASSERT_TRUE(send(DBT_DEVNODES_CHANGED));
    ASSERT_TRUE(send(DBT_DEVICEQUERYREMOVE));
    // Only start's report exists so far.
    EXPECT_EQ(reportCount(), 1u);

    ASSERT_TRUE(send(DBT_DEVICEARRIVAL));
    // The arrival finds the changed list and reports it before SendMessageTimeoutW returns.
    EXPECT_EQ(reportCount(), 2u);
    ASSERT_TRUE(send(DBT_DEVICEARRIVAL));  // a second notification for the same board
    // The set is unchanged, so no report is added.
    EXPECT_EQ(reportCount(), 2u);
    {
        std::lock_guard<std::mutex> lock(mutex);
        ports = {"COM5"};
    }
    ASSERT_TRUE(send(DBT_DEVICEREMOVECOMPLETE));
    // The removal finds COM5 alone, a changed set, so a third report is added.
    EXPECT_EQ(reportCount(), 3u);

    detector.stop();
    // stop destroys the window and unregisters its class, which the failing GetClassInfoExW
    // confirms.
    EXPECT_FALSE(IsWindow(window));
    WNDCLASSEXW info{};
    info.cbSize = sizeof(info);
    EXPECT_FALSE(GetClassInfoExW(GetModuleHandleW(nullptr), kClassName, &info));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(reports, (std::vector<PortList>{{"COM3"}, {"COM3", "COM5"}, {"COM5"}}));
}

TEST(UsbDetectorWin32, StartsAgainAfterStop) {
    UsbDetectorOptions options;
    options.timings.loopPause = std::chrono::milliseconds(1);
    options.lister = [](const std::atomic<bool>&) { return PortList{}; };
    UsbDetector detector(options);
    // Two rounds show the class can be registered and the window created again after stop removed
    // both.
    for (int round = 0; round < 2; ++round) {
        detector.start();
        ASSERT_TRUE(waitUntil([&] { return detector.hasNotifications(); }));
        EXPECT_NE(FindWindowW(kClassName, nullptr), nullptr);
        detector.stop();
        EXPECT_EQ(FindWindowW(kClassName, nullptr), nullptr);
    }
}
