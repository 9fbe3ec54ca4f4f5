// Wiring of the detector, the collector, the flasher and the automatic workflow.
#include "app/device_wiring.hpp"

#include "state/app_state.hpp"
#include "devices/detached_thread.hpp"
#include "devices/device_manager.hpp"
#include "devices/esp_info_collector.hpp"
#include "devices/usb_detector.hpp"
#include "flash/auto_flash.hpp"
#include "flash/esp_flasher.hpp"
#include "flash/flash_completion.hpp"

namespace {

// Shutdown cuts the workflow's waits short instead of waiting them out.
AutoFlashHooks workflowHooks() {
    AutoFlashHooks hooks;
    hooks.sleep = [](std::chrono::milliseconds pause) { return pauseUnlessStopping(pause); };
    return hooks;
}

}  // namespace

void startDeviceDetection(UsbDetector& detector) {
    allowDetachedThreads();
    DeviceManager::installRecollectHook();
    DeviceManager::setNewBoardHandler(
        [](const std::string& port) { runAutoFlash(port, AutoFlashTimings{}, workflowHooks()); });
    AppState::usbDetector.store(&detector);
    detector.setCallback(&DeviceManager::onPortsChanged);
    detector.start();
}

void attachInfoCollector(EspInfoCollector& collector) {
    collector.setCallback(&DeviceManager::onDeviceInfo);
    AppState::infoCollector.store(&collector);
}

void attachFlasher(EspFlasher& flasher) {
    AppState::flasher.store(&flasher);
    flasher.setJobCompletionCallback(&onJobComplete);
    flasher.setSlotFreedCallback([] { startNextWaitingBoard(AutoFlashTimings{}, workflowHooks()); });
}

void setCollectorToolsDir(EspInfoCollector& collector, const std::string& toolsDir) {
    collector.setToolsDir(toolsDir);
    // Boards present at start-up were reported before the collector existed; query them now.
    DeviceManager::collectKnownPorts();
}

void stopDetectorOnClose() {
    if (UsbDetector* detector = AppState::usbDetector.load())
        detector->stop();
}

void stopDevices() {
    UsbDetector* detector = AppState::usbDetector.exchange(nullptr);
    // A query only reads: its child is ended at once rather than waited for.
    if (EspInfoCollector* collector = AppState::infoCollector.exchange(nullptr))
        collector->cancelQueries();
    AppState::flasher.store(nullptr);
    if (detector != nullptr)
        detector->stop();
    clearWaitingBoards();
    stopDetachedThreads();
}
