// Completion handler of flash jobs.
#include "flash/flash_completion.hpp"

#include "state/app_state.hpp"
#include "config/app_config.hpp"

void onFlashComplete(const std::string& port, const std::string& mac, const std::string& chipType,
                     bool success, const std::string& message) {
    const std::string recordMac = mac.empty() ? AppState::lastBurnMac : mac;
    const std::string recordChip = chipType.empty() ? AppState::lastBurnChipType : chipType;
    const std::string recordPort = port.empty() ? AppState::lastBurnPort : port;
    const std::string outcome = success ? "烧录成功" : "烧录失败";
    const std::string recordMessage = message.empty() ? outcome : message;

    addBurnRecord(recordPort, recordMac, recordChip, success, recordMessage);
    setStatus(outcome + "，已添加记录：" + recordPort + " " + recordMac);
}
