// The detector's start/stop, compare-and-report logic with an injected event source and port
// lister; uevent classification.
#include "devices/usb_detector.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>

#include "tests/devices/devices_test_support.hpp"

using devices_test::waitUntil;

namespace {

// The ports the injected lister returns and the events the injected source hands out. Each
// event may first change the ports, as a plug-in does before Windows notifies.
class FakeSystem {
public:
    // Counts each call in listings and returns a copy of the current ports, so later changes never
    // reach an earlier report.
    PortList list(const std::atomic<bool>&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++listings;
        return ports;
    }
    void setPorts(PortList newPorts) {
        std::lock_guard<std::mutex> lock(mutex);
        ports = std::move(newPorts);
    }
    // Queues an event together with optional ports that next installs just before handing the
    // event out, so a listing made in reaction to the event sees the new state.
    void push(unsigned event, std::optional<PortList> portsBefore = std::nullopt) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({event, std::move(portsBefore)});
    }
    // Returns 0 when nothing is queued.
    unsigned next() {
        std::lock_guard<std::mutex> lock(mutex);
        if (events.empty())
            return 0;
        // The structured binding copies the front pair, so it stays valid after pop_front.
        auto [event, newPorts] = events.front();
        events.pop_front();
        if (newPorts)
            ports = *newPorts;
        return event;
    }
    bool drained() {
        std::lock_guard<std::mutex> lock(mutex);
        return events.empty();
    }

    // Wires a detector to this object: 1 ms pauses keep tests fast, and the lister and event
    // source call back into this object, so it must outlive the detector. Open records which
    // thread opened the source. Rescan is off by default, so only queued events cause a new
    // listing.
    UsbDetectorOptions options(bool rescan = false) {
        UsbDetectorOptions result;
        result.timings.loopPause = std::chrono::milliseconds(1);
        result.timings.rescanInterval = std::chrono::milliseconds(1);
        result.lister = [this](const std::atomic<bool>& cancel) { return list(cancel); };
        result.eventSource.open = [this] {
            openThread = std::this_thread::get_id();
            ++opens;
            return true;
        };
        result.eventSource.next = [this] { return next(); };
        result.eventSource.close = [this] { ++closes; };
        result.periodicRescan = rescan;
        return result;
    }

    // These are atomic because open and close run on the detector thread while the test reads the
    // counts.
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::thread::id openThread;
    int listings = 0;

private:
    std::mutex mutex;
    PortList ports;
    std::deque<std::pair<unsigned, std::optional<PortList>>> events;
};

class Reports {
public:
    // Records each report with the thread it arrived on, under the mutex, since reports come from
    // the thread that calls start and from the detector thread.
    UsbDetector::Callback callback() {
        return [this](const PortList& ports) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(ports);
            threads.push_back(std::this_thread::get_id());
        };
    }
    std::vector<PortList> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    // at throws for an index past the number of reports.
    std::thread::id thread(std::size_t index) {
        std::lock_guard<std::mutex> lock(mutex);
        return threads.at(index);
    }
    // Polls through waitUntil until at least count reports exist; it gives up after waitUntil's
    // own limit.
    bool waitFor(std::size_t count) {
        return waitUntil([&] { return all().size() >= count; });
    }

private:
    std::mutex mutex;
    std::vector<PortList> seen;
    std::vector<std::thread::id> threads;
};

}  // namespace

// Runs once with two ports and once with none: even an empty list must be reported by start.
TEST(UsbDetector, StartReportsPresentPortsOnceOnTheCallingThread) {
    for (const PortList& present : {PortList{"COM3", "COM12"}, PortList{}}) {
        FakeSystem system;
        system.setPorts(present);
        Reports reports;
        UsbDetector detector(system.options());
        detector.setCallback(reports.callback());
        detector.start();
        ASSERT_EQ(reports.all().size(), 1u);  // before start returned
        EXPECT_EQ(reports.all()[0], present);
        EXPECT_EQ(reports.thread(0), std::this_thread::get_id());
        detector.stop();
        // stop adds no report.
        EXPECT_EQ(reports.all().size(), 1u);
    }
}

TEST(UsbDetector, ReportsOnlyChangesOfThePortSet) {
    FakeSystem system;
    system.setPorts({"COM3"});
    Reports reports;
    UsbDetector detector(system.options());
    detector.setCallback(reports.callback());
    detector.start();

    const struct {
        unsigned event;
        PortList ports;
    } steps[] = {
        {kDeviceArrival, {"COM3", "COM5"}},        // plugged in: the whole list
        {kDeviceArrival, {"COM3", "COM5"}},        // a second notification for the same board
        {kDeviceArrival, {"COM5", "COM3"}},        // same set, other order
        {0x0007, {"COM5"}},                        // DBT_DEVNODES_CHANGED: not acted on
        {0x8001, {"COM5"}},                        // DBT_DEVICEQUERYREMOVE: not acted on
        {kDeviceRemoveComplete, {"COM5"}},         // pulled out
        {kDeviceArrival, {"COM7"}},                // COM5 gone, COM7 new between two events
        {kDeviceRemoveComplete, {}},               // the last one pulled out
    };
    // All events are queued up front; each step's ports take effect only when the detector takes
    // that step's event.
    for (const auto& step : steps)
        system.push(step.event, step.ports);

    // Eight events yield four changes, which with start's report make five: COM3 plus COM5, COM5
    // alone, COM7, empty. The repeated, reordered and unhandled events add none.
    ASSERT_TRUE(reports.waitFor(5));
    // Also waiting for an empty queue means every event was taken before stop, so the comparison
    // below covers all eight steps.
    ASSERT_TRUE(waitUntil([&] { return system.drained(); }));
    detector.stop();
    const std::vector<PortList> expected = {{"COM3"}, {"COM3", "COM5"}, {"COM5"}, {"COM7"}, {}};
    EXPECT_EQ(reports.all(), expected);
    // Reports after the first come from the detector thread.
    EXPECT_NE(reports.thread(1), std::this_thread::get_id());
}

TEST(UsbDetector, WithoutCallbackStillFollowsTheList) {
    FakeSystem system;
    system.setPorts({"COM3"});
    UsbDetector detector(system.options());
    detector.start();
    system.push(kDeviceArrival, PortList{"COM3", "COM4"});
    ASSERT_TRUE(waitUntil([&] { return system.drained(); }));
    detector.stop();

    // After stop, onDeviceChange runs directly on the test thread against the list the detector
    // thread last saw, COM3 and COM4.
    Reports reports;
    detector.setCallback(reports.callback());
    detector.onDeviceChange(kDeviceArrival);  // the list was kept: nothing new
    EXPECT_TRUE(reports.all().empty());
    // Dropping COM4 and signalling removal is a change, reported before onDeviceChange returns.
    system.setPorts({"COM3"});
    detector.onDeviceChange(kDeviceRemoveComplete);
    EXPECT_EQ(reports.all(), (std::vector<PortList>{{"COM3"}}));
}

TEST(UsbDetector, StartAndStopAreIdempotentAndRestartable) {
    FakeSystem system;
    system.setPorts({"COM1"});
    Reports reports;
    UsbDetector detector(system.options());
    detector.setCallback(reports.callback());
    detector.stop();  // never started
    detector.start();
    detector.start();  // running: nothing
    EXPECT_EQ(reports.all().size(), 1u);
    detector.stop();
    detector.stop();
    // Repeated start and stop calls still opened and closed the source only once.
    EXPECT_EQ(system.opens.load(), 1);
    EXPECT_EQ(system.closes.load(), 1);

    system.setPorts({"COM2"});
    detector.start();  // a new first report
    ASSERT_EQ(reports.all().size(), 2u);
    EXPECT_EQ(reports.all()[1], (PortList{"COM2"}));
    // The arrival after the restart reaches the newly opened source and gives the third report.
    system.push(kDeviceArrival, PortList{"COM2", "COM9"});
    ASSERT_TRUE(reports.waitFor(3));
    detector.stop();
    // The restart opened and closed the source a second time.
    EXPECT_EQ(system.opens.load(), 2);
    EXPECT_EQ(system.closes.load(), 2);
}

TEST(UsbDetector, EventSourceRunsOnTheDetectorThread) {
    FakeSystem system;
    UsbDetector detector(system.options());
    // No notifications exist before start.
    EXPECT_FALSE(detector.hasNotifications());
    detector.start();
    ASSERT_TRUE(waitUntil([&] { return detector.hasNotifications(); }));
    // open ran on a thread other than the test's.
    EXPECT_NE(system.openThread, std::this_thread::get_id());
    detector.stop();
    EXPECT_FALSE(detector.hasNotifications());
}

TEST(UsbDetector, StopCutsASlowEnumerationShort) {
    FakeSystem system;
    std::atomic<bool> inSlowListing{false};
    std::atomic<bool> sawCancel{false};
    UsbDetectorOptions options = system.options();
    options.lister = [&](const std::atomic<bool>& cancel) {
        // exchange lets only the first call return at once; every later call spins until the
        // cancel flag is set.
        if (!inSlowListing.exchange(true))
            return PortList{};  // the first report, from start
        // A probe of 32 ports, one at a time, until told to stop.
        while (!cancel.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sawCancel = true;
        return PortList{"COM1"};
    };
    inSlowListing = false;
    UsbDetector detector(options);
    detector.start();
    // The arrival carries no ports, but it triggers a second listing, which enters the slow loop.
    system.push(kDeviceArrival);
    ASSERT_TRUE(waitUntil([&] { return system.drained(); }));
    detector.stop();  // would never return if the listing did not see the flag
    // sawCancel shows the listing ended because of the flag and not on its own.
    EXPECT_TRUE(sawCancel.load());
}

TEST(UsbDetector, PeriodicRescanFindsAMissedChange) {
    FakeSystem system;
    system.setPorts({"COM3"});
    Reports reports;
    UsbDetector detector(system.options(/*rescan=*/true));
    detector.setCallback(reports.callback());
    detector.start();
    // With no event queued, only the 1 ms periodic rescan can notice this change.
    system.setPorts({"COM3", "COM4"});  // no event at all
    ASSERT_TRUE(reports.waitFor(2));
    detector.stop();
    EXPECT_EQ(reports.all()[1], (PortList{"COM3", "COM4"}));
}

TEST(UsbDetector, DestructionStops) {
    FakeSystem system;
    {
        UsbDetector detector(system.options());
        detector.start();
        // Waiting until the source is open ensures the destructor has a running detector to stop,
        // which must close the source exactly once.
        ASSERT_TRUE(waitUntil([&] { return system.opens.load() == 1; }));
    }
    EXPECT_EQ(system.closes.load(), 1);
}

// The other tests shorten both values to 1 ms; these are what a default-constructed detector uses.
TEST(UsbDetector, TimingDefaults) {
    EXPECT_EQ(UsbDetectorTimings{}.loopPause, std::chrono::milliseconds(100));
    EXPECT_EQ(UsbDetectorTimings{}.rescanInterval, std::chrono::milliseconds(2000));
}

// Order is ignored, repeats count, and names compare case-sensitively.
TEST(SamePortSet, ComparesAsMultisets) {
    const struct {
        PortList a;
        PortList b;
        bool same;
    } cases[] = {
        {{}, {}, true},
        {{"COM3", "COM10"}, {"COM10", "COM3"}, true},
        {{"COM3"}, {"COM3", "COM3"}, false},
        {{"COM3", "COM3", "COM4"}, {"COM3", "COM4", "COM4"}, false},
        {{"COM5"}, {"COM7"}, false},
        {{"COM5"}, {"com5"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(samePortSet(c.a, c.b), c.same);
}

TEST(ClassifyUevent, MapsTtyAddAndRemove) {
    // Builds a uevent buffer in which each field is followed by a NUL byte.
    const auto message = [](std::initializer_list<const char*> fields) {
        std::string text;
        for (const char* field : fields) {
            text += field;
            text += '\0';
        }
        return text;
    };
    // Only SUBSYSTEM=tty with ACTION add or remove maps to an event; a change action, the usb
    // subsystem, a buffer headed "libudev", a header alone and an empty buffer give 0.
    const struct {
        const char* name;
        std::string text;
        unsigned event;
    } cases[] = {
        {"tty added", message({"add@/devices/pci0/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0", "ACTION=add",
                               "DEVPATH=/devices/pci0/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0", "SUBSYSTEM=tty",
                               "DEVNAME=ttyUSB0", "SEQNUM=4242"}),
         kDeviceArrival},
        {"tty removed", message({"remove@/devices/x/tty/ttyACM0", "ACTION=remove", "SUBSYSTEM=tty"}),
         kDeviceRemoveComplete},
        {"tty changed", message({"change@/devices/x/tty/ttyACM0", "ACTION=change", "SUBSYSTEM=tty"}), 0},
        {"usb device added", message({"add@/devices/x/1-1", "ACTION=add", "SUBSYSTEM=usb"}), 0},
        {"udevd's copy", message({"libudev", "ACTION=add", "SUBSYSTEM=tty"}), 0},
        {"no fields", message({"add@/devices/x"}), 0},
        {"empty", std::string(), 0},
        {"unterminated last field", std::string("add@/d\0ACTION=add\0SUBSYSTEM=tty", 31), kDeviceArrival},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE attaches the case name to any failure inside the loop.
        SCOPED_TRACE(c.name);
        // The size is passed explicitly, so in the last case 31 covers "add@/d", NUL,
        // "ACTION=add", NUL and "SUBSYSTEM=tty" (6+1+10+1+13) with no final NUL, and the last
        // field must still be read.
        EXPECT_EQ(classifyUevent(c.text.data(), c.text.size()), c.event);
    }
}
