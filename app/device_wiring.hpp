// Start-up and shutdown steps that wire the device components together. The entry function owns
// the components as locals, declared in this order so that they are destroyed in reverse
// (flasher, collector, detector), and calls:
//
//   UsbDetector detector;          startDeviceDetection(detector);   // after "tmpdata"
//   EspInfoCollector collector;    attachInfoCollector(collector);
//   EspFlasher flasher;            attachFlasher(flasher);
//   ... tools folder prepared ...  setCollectorToolsDir(collector, toolsDir);
//   ... frame loop ...
//   stopDevices();                 // first step of shutdown, before the GUI is torn down
//
// The window-close callback calls stopDetectorOnClose(). All on the main thread.
#pragma once

#include <string>

class UsbDetector;
class EspInfoCollector;
class EspFlasher;

// Publishes the detector, gives it the device manager's callback, installs setStatus's
// re-collection hook and the automatic workflow as the handler of new boards, and starts detection (the first report runs now, before any collector).
void startDeviceDetection(UsbDetector& detector);

// Publishes the collector with the device manager's callback.
void attachInfoCollector(EspInfoCollector& collector);

// Publishes the flasher with the completion handler that records each finished job, and lets a
// freed slot start the next waiting board.
void attachFlasher(EspFlasher& flasher);

// Sets the collector's tools folder (UTF-8) and queries the boards that were already connected
// at start-up (they are not flashed automatically).
void setCollectorToolsDir(EspInfoCollector& collector, const std::string& toolsDir);

// Stops the detector if one is published; harmless when repeated.
void stopDetectorOnClose();

// Shutdown: clears the published pointers, stops the detector and waits for the device
// threads (queries, workflows, re-collections), cutting their waits short.
void stopDevices();
