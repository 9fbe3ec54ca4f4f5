// Starting a job from the manual flashing dialog.
#include "app/manual_flash.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "state/app_state.hpp"
#include "app/ui_logic.hpp"
#include "flash/auto_flash.hpp"
#include "flash/esp_flasher.hpp"
#include "nvs/device_config_image.hpp"

namespace {

constexpr const char kBusyText[] = "已有烧录进程正在进行...";

bool fileExists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

}  // namespace

bool startManualFlash(EspFlasher& flasher, const ManualFlashRequest& request) {
    // The automatic workflow holds this lock while it prepares a board; the UI thread doesn't
    // wait for it: a preparation under way means a job is about to start anyway.
    std::unique_lock<std::mutex> preparation(flashPreparationMutex, std::try_to_lock);
    if (!preparation.owns_lock() || !flasher.hasFreeSlot() || flasher.isPortBusy(request.port)) {
        setStatus(kBusyText);
        return false;
    }

    AppState::lastBurnPort = request.port;
    AppState::lastBurnMac = request.mac;
    AppState::lastBurnChipType = request.chipType;

    if (!generateDeviceConfigImage(request.nvsImagePath, AppState::nvsPartitionSize, ""))
        return false;
    noteBoardPrepared(request.mac, steadyNowNs());

    const ManualFlashPlan plan = planManualFlash(request.chipType, fileExists(request.firmwarePath));
    for (const std::string& message : plan.messages)
        setStatus(message);
    // The job carries this board's identity; without it the record would take the MAC of the
    // last automatic job.
    flasher.setJobInfo(request.port, request.mac, request.chipType);
    if (plan.twoStage) {
        flasher.startTwoStageFlash(request.port, request.firmwarePath, request.nvsImagePath,
                                   plan.chip.chipArg, "0x0", AppState::nvsPartitionOffset);
    } else {
        flasher.startFlash(request.port, request.nvsImagePath, plan.chip.chipArg,
                           AppState::nvsPartitionOffset);
    }
    return true;
}
