// Device configuration image: the board's settings as an NVS partition image file.
#include "nvs/device_config_image.hpp"

#include <exception>

#include "state/app_state.hpp"
#include "config/app_config.hpp"
#include "nvs/nvs_partition_generator.hpp"

namespace {

constexpr const char kGeneratedText[] = "NVS分区生成成功：";
constexpr const char kSaveFailedText[] = "NVS分区生成失败：无法保存输出文件";
constexpr const char kErrorText[] = "NVS分区生成错误：";

}  // namespace

bool generateDeviceConfigImage(const std::string& outputPath, const std::string& partitionSizeText,
                               const std::string& macAddress) {
    try {
        const std::uint64_t budget = parsePartitionSize(partitionSizeText);
        NvsPartitionGenerator generator(outputPath, budget, nvs::kVersion2);
        generator.writeNamespace("app");
        generator.writeEntry("pre", AppConfig::getBluetoothPrefix(), "string");
        if (!macAddress.empty())
            generator.writeEntry("mac", macAddress, "string");
        // Success is reported only once the finished image is on disk: a file cut short after
        // its first page must never be flashed as if it were complete.
        if (!generator.finish()) {
            setStatus(kSaveFailedText);
            return false;
        }
        setStatus(kGeneratedText + outputPath);
        return true;
    } catch (const std::exception& e) {
        // The generator, if it was built, has written what it had while unwinding.
        setStatus(std::string(kErrorText) + e.what());
        return false;
    }
}
