// The structure check that every downloaded C3.bin must pass.
#include "net/firmware_image.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/net/test_firmware.hpp"
#include "tests/support/test_support.hpp"

namespace {

// One 4-byte segment; the checksum 0xEF^01^02^03^04 = 0xEB sits at offset 47, the last byte of
// the third 16-byte block. No digest.
const unsigned char kSmallestImage[48] = {
    0xE9, 0x01, 0x02, 0x20, 0x00, 0x00, 0x38, 0x40, 0xEE, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA0, 0xC8, 0x3F, 0x04, 0x00, 0x00, 0x00,
    0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xEB,
};

std::string smallestImage() {
    return std::string(reinterpret_cast<const char*>(kSmallestImage), sizeof(kSmallestImage));
}

TEST(FirmwareImage, AcceptsTheLayoutOfTheImageTools) {
    std::string reason = "unset";
    EXPECT_TRUE(isValidFirmwareImage(smallestImage(), reason)) << reason;
    EXPECT_EQ(reason, "");

    // The same checksum right after the data, without the padding, is not where the ROM reads it.
    std::string unpadded = smallestImage().substr(0, 36);
    unpadded.push_back(static_cast<char>(0xEB));
    EXPECT_FALSE(isValidFirmwareImage(unpadded, reason));
}

TEST(FirmwareImage, AcceptsWellFormedImages) {
    std::string merged = sampleFirmware();
    merged.append(0x8000 - merged.size() % 0x8000, static_cast<char>(0xFF));  // partition table etc. follow
    merged += patternBytes(4096, 9);
    const struct {
        const char* name;
        std::string image;
    } cases[] = {
        {"with digest", sampleFirmware()},
        {"without digest", makeFirmwareImage({{0x3FC8A000, patternBytes(100, 3)}}, false)},
        {"sixteen segments", makeFirmwareImage(std::vector<TestSegment>(16, {0x40380000, "abcd"}))},
        {"empty segment", makeFirmwareImage({{0x40380000, ""}})},
        {"merged flash image", merged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        EXPECT_TRUE(isValidFirmwareImage(c.image, reason)) << reason;
    }
}

TEST(FirmwareImage, RejectsMalformedImagesWithAReason) {
    const std::string good = sampleFirmware();
    const std::size_t digestAt = good.size() - 32;

    std::string badChecksum = makeFirmwareImage({{0x3FC8A000, patternBytes(500, 4)}}, false);
    badChecksum[40] ^= 0x01;  // a data byte
    std::string badDigest = good;
    badDigest[digestAt + 5] ^= 0x80;
    std::string badCoveredByte = good;
    badCoveredByte[3] ^= 0x10;  // header bytes are not in the checksum but are in the digest
    std::string segmentPastEnd = good;
    segmentPastEnd[24 + 4 + 2] = 0x10;  // first segment claims about 1 MB
    std::string tooManySegments = good;
    tooManySegments[1] = 17;
    std::string noSegments = good;
    noSegments[1] = 0;
    std::string badFlag = good;
    badFlag[23] = 2;

    const struct {
        const char* name;
        std::string image;
        const char* reason;
    } cases[] = {
        {"empty", "", "文件过短 (0 字节)"},
        {"short header", good.substr(0, 23), "文件过短 (23 字节)"},
        {"short html page", "<html>portal</html>", "映像头魔数错误 (0x3C)"},
        {"html page", "<!DOCTYPE html><html><body>404 Not Found</body></html>", "映像头魔数错误 (0x3C)"},
        {"bad magic", std::string(1, '\xE8') + good.substr(1), "映像头魔数错误 (0xE8)"},
        {"no segments", noSegments, "段数量异常: 0"},
        {"too many segments", tooManySegments, "段数量异常: 17"},
        {"segment beyond end", segmentPastEnd, "第1段超出文件末尾"},
        {"segment header beyond end", good.substr(0, 24 + 8 + 3001 + 4), "第2段超出文件末尾"},
        {"cut before checksum", good.substr(0, digestAt - 1), "校验和超出文件末尾"},
        {"bad checksum", badChecksum, "校验和错误"},
        {"bad digest", badDigest, "SHA-256摘要错误"},
        {"header changed under digest", badCoveredByte, "SHA-256摘要错误"},
        {"cut digest", good.substr(0, good.size() - 1), "SHA-256摘要超出文件末尾"},
        {"bad digest flag", badFlag, "摘要标志异常: 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        EXPECT_FALSE(isValidFirmwareImage(c.image, reason));
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
    }
}

// scripts/make_test_firmware.py writes the image the local service hands out; the check run by
// CMake points this test at one (Linux, where Python is at hand).
TEST(FirmwareImage, AcceptsTheImageOfTheGeneratorScript) {
    const char* path = std::getenv("KORVEL_GENERATED_FIRMWARE");
    if (path == nullptr)
        GTEST_SKIP() << "KORVEL_GENERATED_FIRMWARE not set";
    const std::string image = testing_support::readFile(path);
    std::string reason;
    EXPECT_TRUE(isValidFirmwareImage(image, reason)) << reason;
    EXPECT_EQ(static_cast<unsigned char>(image[23]), 1u) << "the generator appends a digest";
}

}  // namespace
