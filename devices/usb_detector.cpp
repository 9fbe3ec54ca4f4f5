// Shared half of the USB detector: start, stop, the loop and the compare-and-report logic.
#include "devices/usb_detector.hpp"

#include <algorithm>
#include <cstring>

#include "devices/serial_port_enumerator.hpp"

unsigned classifyUevent(const char* message, std::size_t size) {
    // "ACTION@DEVPATH" first, then KEY=VALUE fields, each ended by a zero byte.
    std::string action;
    std::string subsystem;
    std::size_t start = 0;
    bool header = true;
    while (start < size) {
        const void* zero = std::memchr(message + start, '\0', size - start);
        const std::size_t end = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - message) : size;
        const std::string field(message + start, end - start);
        if (header) {
            if (field.find('@') == std::string::npos)
                return 0;  // not a kernel uevent (udevd's messages begin with "libudev")
            header = false;
        } else if (field.rfind("ACTION=", 0) == 0) {
            action = field.substr(7);
        } else if (field.rfind("SUBSYSTEM=", 0) == 0) {
            subsystem = field.substr(10);
        }
        start = end + 1;
    }
    if (subsystem != "tty")
        return 0;
    if (action == "add")
        return kDeviceArrival;
    if (action == "remove")
        return kDeviceRemoveComplete;
    return 0;
}

bool samePortSet(const PortList& a, const PortList& b) {
    return a.size() == b.size() && std::is_permutation(a.begin(), a.end(), b.begin());
}

UsbDetector::UsbDetector(UsbDetectorOptions detectorOptions) : options(std::move(detectorOptions)) {}

UsbDetector::~UsbDetector() {
    try {
        stop();
    } catch (...) {
        // Only a stop from the detector thread itself fails, and that cannot reach here.
    }
}

void UsbDetector::setCallback(Callback newCallback) {
    callback = std::move(newCallback);
}

PortList UsbDetector::readPorts() {
    return options.lister ? options.lister(stopRequested) : listPorts(stopRequested);
}

void UsbDetector::start() {
    if (running.exchange(true))
        return;
    stopRequested.exchange(false);
    if (!options.eventSource.next)
        prepareNotifications();

    PortList first;
    {
        std::lock_guard<std::mutex> guard(lock);
        currentPorts = readPorts();
        first = currentPorts;
    }
    // The first report runs on the caller's thread, without the lock, also for no ports.
    if (callback)
        callback(first);

    detectorThread = std::thread(&UsbDetector::threadMain, this);
}

void UsbDetector::stop() {
    if (!running.load())
        return;
    stopRequested.exchange(true);  // also cuts a probing enumeration short
    if (detectorThread.joinable())
        detectorThread.join();  // from the detector thread: std::system_error (deadlock)
    if (!options.eventSource.next)
        releaseNotifications();
    running.exchange(false);
}

void UsbDetector::threadMain() {
    const UsbEventSource& source = options.eventSource;
    const bool injected = static_cast<bool>(source.next);
    notificationsOpen.store(injected ? (!source.open || source.open()) : openNotifications());

    auto lastRescan = std::chrono::steady_clock::now();
    while (!stopRequested.load()) {
        if (injected) {
            if (const unsigned event = source.next())
                onDeviceChange(event);
        } else {
            pumpNotifications();
        }
        std::this_thread::sleep_for(options.timings.loopPause);
        if (options.periodicRescan && !stopRequested.load()) {
            const auto now = std::chrono::steady_clock::now();
            if (now - lastRescan >= options.timings.rescanInterval) {
                lastRescan = now;
                rescan();
            }
        }
    }

    if (injected) {
        if (source.close)
            source.close();
    } else {
        closeNotifications();
    }
    notificationsOpen.store(false);
}

void UsbDetector::rescan() {
    // A missed event looks like an arrival: read the list and compare.
    onDeviceChange(kDeviceArrival);
}

void UsbDetector::onDeviceChange(unsigned event) {
    if (event != kDeviceArrival && event != kDeviceRemoveComplete)
        return;
    try {
        // Outside the lock, so a slow probe does not hold it.
        PortList ports = readPorts();
        std::lock_guard<std::mutex> guard(lock);
        if (samePortSet(ports, currentPorts))
            return;
        currentPorts = std::move(ports);
        if (callback)
            callback(currentPorts);
    } catch (...) {
        // Nothing may leave into the message loop (or through the system's window procedure).
    }
}
