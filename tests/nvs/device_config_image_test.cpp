// generateDeviceConfigImage: the reference images, the status messages and the failures.
#include "nvs/device_config_image.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/app_config.hpp"
#include "tests/nvs/nvs_test_cases.hpp"
#include "tests/support/test_support.hpp"

namespace {

using nvs_test::readBytes;

class DeviceConfigImage : public testing::Test {
protected:
    // Each test starts in a fresh temporary working directory that contains tmpdata, with the
    // default Bluetooth prefix. The prefix is global AppConfig state that some tests change.
    void SetUp() override {
        std::filesystem::create_directory(dir / "tmpdata");
        AppConfig::setBluetoothPrefix(AppConfig::kDefaultBluetoothPrefix);
    }
    // The prefix is restored after each test, so a test that changes it cannot affect the tests
    // after it.
    void TearDown() override { AppConfig::setBluetoothPrefix(AppConfig::kDefaultBluetoothPrefix); }

    testing_support::TempDir dir;
    // cwd is declared after dir, so it switches into an existing directory and is destroyed before
    // that directory is.
    testing_support::ScopedCurrentDir cwd{dir.path()};
    testing_support::StatusRecorder status;
};

TEST_F(DeviceConfigImage, MatchesTheReferenceImages) {
    const struct {
        const char* prefix;
        const char* mac;
        const char* golden;
    } cases[] = {
        {"Yolt_", "", "devcfg_pre.bin"},
        {"Yolt_", "aa:bb:cc:dd:ee:ff", "devcfg_pre_mac.bin"},
        {"", "", "devcfg_pre_empty.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        AppConfig::setBluetoothPrefix(c.prefix);
        status.clear();
        // The size is given as text, in the form parsePartitionSize reads. An empty or set MAC
        // chooses between the reference images.
        EXPECT_TRUE(generateDeviceConfigImage("tmpdata/tmpdata.bin", "0x5000", c.mac));
        EXPECT_TRUE(nvs_test::sameImage(readBytes(nvs_test::dataDir() / c.golden),
                                        readBytes(dir / "tmpdata" / "tmpdata.bin")));
        EXPECT_EQ(status.messages(),
                  std::vector<std::string>{"NVS分区生成成功：tmpdata/tmpdata.bin"});
    }
}

TEST_F(DeviceConfigImage, DefaultPrefixGivesTheReferenceImage) {
    ASSERT_EQ(AppConfig::getBluetoothPrefix(), "Yolt_");
    ASSERT_TRUE(generateDeviceConfigImage("tmpdata/tmpdata.bin", "0x5000", ""));
    const std::string image = readBytes(dir / "tmpdata" / "tmpdata.bin");
    // 0x5000 is 20480 bytes, so the file holds the whole partition, not just the pages that were
    // used.
    EXPECT_EQ(image.size(), 20480u);
    EXPECT_TRUE(nvs_test::sameImage(readBytes(nvs_test::dataDir() / "devcfg_pre.bin"), image));
}

TEST_F(DeviceConfigImage, ReportsErrorsWithoutThrowing) {
    const struct {
        const char* size;
        const char* message;
    } cases[] = {
        {"0x5001", "NVS分区生成错误：Invalid size: Size of partition must be multiple of 4096"},
        {"0x1000", "NVS分区生成错误：Invalid size: Minimum NVS partition size needed is 0x3000 "
                   "bytes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        status.clear();
        // A size error returns false with a single status message, and no output file exists
        // afterwards.
        EXPECT_FALSE(generateDeviceConfigImage("tmpdata/tmpdata.bin", c.size, ""));
        EXPECT_EQ(status.messages(), std::vector<std::string>{c.message});
        EXPECT_FALSE(std::filesystem::exists(dir / "tmpdata" / "tmpdata.bin"));
    }
}

TEST_F(DeviceConfigImage, APrefixThatDoesNotFitIsAnErrorAndTheImageIsStillWritten) {
    // Longer than any prefix the window allows, so the generator itself must refuse it.
    AppConfig::setBluetoothPrefix(std::string(4000, 'p'));
    // The 4000-byte prefix plus its terminator gives the 4001 bytes in the message, one over the
    // generator's 4000-byte string limit.
    EXPECT_FALSE(generateDeviceConfigImage("tmpdata/tmpdata.bin", "0x5000", ""));
    EXPECT_EQ(status.messages(),
              std::vector<std::string>{"NVS分区生成错误：Size (4001) exceeds max allowed length "
                                       "`4000` bytes for key `pre`."});
    // The destroyed generator wrote what it had; callers don't flash after a false result.
    EXPECT_EQ(readBytes(dir / "tmpdata" / "tmpdata.bin").size(), 20480u);
}

TEST_F(DeviceConfigImage, MissingOutputDirectoryFailsTheSave) {
    // The missing directory is found only when saving, and it has a message of its own.
    EXPECT_FALSE(generateDeviceConfigImage("nowhere/tmpdata.bin", "0x5000", ""));
    EXPECT_EQ(status.messages(),
              std::vector<std::string>{"NVS分区生成失败：无法保存输出文件"});
}

}  // namespace
