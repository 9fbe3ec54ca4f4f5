// The manual flashing dialog's "烧录": identity of the job, configuration image, re-burn time,
// then the job itself (two stages for an ESP32-C3 with the firmware present).
#pragma once

#include <string>

class EspFlasher;

struct ManualFlashRequest {
    std::string port;
    std::string mac;        // as collected
    std::string chipType;   // as collected
    std::string nvsImagePath;
    std::string firmwarePath;
};

// Main thread (the image is small). Returns false, with the generator's message on the status
// line, when the configuration image could not be built: then nothing else happens. Otherwise
// records the job's board (lastBurn* and the flasher's job identity, so the record carries this
// board and not the previous job's), stores the re-burn time of the MAC and asks the flasher to
// start; the flasher itself refuses a second job.
bool startManualFlash(EspFlasher& flasher, const ManualFlashRequest& request);
