// UsbDetector: notices serial devices being plugged in or pulled out and reports the complete
// port list to its one listener whenever it changed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Device events acted on (the Win32 DBT_ codes; the Linux uevents are mapped onto them).
inline constexpr unsigned kDeviceArrival = 0x8000;         // DBT_DEVICEARRIVAL
inline constexpr unsigned kDeviceRemoveComplete = 0x8004;  // DBT_DEVICEREMOVECOMPLETE

using PortList = std::vector<std::string>;
using PortLister = std::function<PortList(const std::atomic<bool>& cancel)>;

struct UsbDetectorTimings {
    std::chrono::milliseconds loopPause{100};       // = 100 ms: pause after every look at the queue
    std::chrono::milliseconds rescanInterval{2000};  // = 2 s: re-enumeration, when enabled
};

// A source of device events other than the system's (tests). All three run on the detector's
// thread: `open` before the loop (false: no events), `next` once per look (an event code, or 0
// for none), `close` after the loop.
struct UsbEventSource {
    std::function<bool()> open;
    std::function<unsigned()> next;
    std::function<void()> close;
};

// True where the system's notifications can be missed (Linux: uevents are dropped when the
// socket's buffer is full, and there is none at all without netlink), so the list is re-read
// every rescanInterval as well.
bool platformRescansPorts();

struct UsbDetectorOptions {
    UsbDetectorTimings timings;
    PortLister lister;                           // empty: listPorts
    UsbEventSource eventSource;                  // `next` empty: the system's notifications
    bool periodicRescan = platformRescansPorts();
};

// The uevent of a tty being added or removed, as the device event it stands for; 0 for any
// other message. `message` is the kernel's "ACTION@DEVPATH\0KEY=VALUE\0..." text. Pure.
unsigned classifyUevent(const char* message, std::size_t size);

// Same set of names, each as often, in any order.
bool samePortSet(const PortList& a, const PortList& b);

class UsbDetector {
public:
    using Callback = std::function<void(const PortList& ports)>;

    explicit UsbDetector(UsbDetectorOptions options = UsbDetectorOptions{});
    ~UsbDetector();  // stops first
    UsbDetector(const UsbDetector&) = delete;
    UsbDetector& operator=(const UsbDetector&) = delete;

    // The listener. Set once, before start; not synchronised.
    void setCallback(Callback callback);

    // Reads the ports and reports them once on the calling thread (also an empty list), then
    // starts the detector thread. Does nothing while running. Throws std::system_error when the
    // thread cannot be created (after the first report; the detector then counts as running).
    void start();

    // Ends detection and waits for the detector thread. Does nothing when not running. Throws
    // std::system_error when called from the detector thread (the listener) itself.
    void stop();

    // One device event: for an arrival or a removal the list is read again and, when it differs
    // from the last one as a set, reported with the detector's lock held. Detector thread.
    void onDeviceChange(unsigned event);

    // The system's notifications were set up on the detector thread (window and registration
    // on Win32, the uevent socket on Linux).
    bool hasNotifications() const { return notificationsOpen.load(); }

private:
    void threadMain();
    void rescan();
    PortList readPorts();

    // Defined in usb_detector_win32.cpp and usb_detector_posix.cpp.
    void prepareNotifications();  // start, caller's thread: Win32 registers the window class
    bool openNotifications();     // detector thread; false: carry on without notifications
    void pumpNotifications();     // one look at the queue; may call onDeviceChange
    void closeNotifications();    // detector thread, after the loop
    void releaseNotifications();  // stop: Win32 unregisters the window class

    std::thread detectorThread;
    std::atomic<bool> running{false};
    std::atomic<bool> stopRequested{false};
    Callback callback;
    std::mutex lock;  // guards currentPorts and every report made from the detector thread
    PortList currentPorts;
    void* window = nullptr;        // HWND on Win32, unused on POSIX
    void* notification = nullptr;  // HDEVNOTIFY on Win32, unused on POSIX
    int ueventSocket = -1;         // netlink socket on POSIX, unused on Win32
    bool classRegistered = false;  // Win32: the window class of this detector
    std::atomic<bool> notificationsOpen{false};
    const UsbDetectorOptions options;
};
