// Byte layout of pages and entries: checksums, headers, the state bitmap.
#include "nvs/nvs_format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "nvs/nvs_partition_generator.hpp"
#include "tests/nvs/nvs_test_cases.hpp"
#include "tests/support/test_support.hpp"

namespace {

std::vector<std::uint8_t> bytesOf(const std::uint8_t* data, std::size_t size) {
    return std::vector<std::uint8_t>(data, data + size);
}

TEST(NvsCrc32, MatchesKnownValues) {
    EXPECT_EQ(nvs::crc32("abc", 3), 0x359A672Fu);
    // A null pointer with length 0 is accepted and gives the same result as an empty buffer.
    EXPECT_EQ(nvs::crc32(nullptr, 0), 0xFFFFFFFFu);
    EXPECT_EQ(nvs::crc32("", 0), 0xFFFFFFFFu);
}

TEST(NvsPageHeader, FirstPageOfVersion2) {
    // Sequence 0, version 2, not reserved. Only the 32 header bytes are written.
    const NvsPage page(0, nvs::kVersion2, false);
    const std::vector<std::uint8_t> expected = {
        0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x84, 0x2D, 0xBA, 0xB9};
    EXPECT_EQ(bytesOf(page.buffer.data(), 32), expected);
    EXPECT_EQ(page.state(), nvs::kPageStateActive);
    // Everything past the header is still erased.
    for (std::size_t i = 32; i < nvs::kPageSize; ++i)
        ASSERT_EQ(page.buffer[i], 0xFF) << "offset " << i;
}

TEST(NvsPageHeader, CrcFollowsSequenceNumber) {
    const struct {
        std::uint32_t sequence;
        std::uint32_t crc;
    } cases[] = {{1, 0x389F48A3}, {2, 0x6081E18B}, {3, 0xE1A484AC}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sequence);
        NvsPage page(c.sequence, nvs::kVersion2, false);
        // The sequence number is stored at offset 4 and the header CRC at offset 28.
        EXPECT_EQ(nvs::loadU32(page.buffer.data() + 4), c.sequence);
        EXPECT_EQ(nvs::loadU32(page.buffer.data() + 28), c.crc);
        // The state is outside the checksum: marking the page full keeps it valid.
        page.setState(nvs::kPageStateFull);
        EXPECT_EQ(nvs::loadU32(page.buffer.data() + 28), c.crc);
        // Marking the page full changes byte 0 but leaves the CRC unchanged.
        EXPECT_EQ(page.buffer[0], 0xFC);
    }
}

TEST(NvsPageHeader, Version1ByteAndReservedPage) {
    const NvsPage v1(0, nvs::kVersion1, false);
    EXPECT_EQ(v1.buffer[8], 0xFF);
    // The header CRC covers the 24 bytes at offsets 4 to 27. It excludes the state word before
    // them and the CRC itself.
    EXPECT_EQ(nvs::loadU32(v1.buffer.data() + 28),
              nvs::crc32(v1.buffer.data() + 4, 24));

    // A reserved page gets no header at all and stays fully erased.
    const NvsPage reserved(4, nvs::kVersion2, true);
    EXPECT_EQ(reserved.state(), nvs::kPageStateBlank);
    for (std::uint8_t byte : reserved.buffer)
        ASSERT_EQ(byte, 0xFF);
}

TEST(NvsEntry, NamespaceEntryBytes) {
    testing_support::TempDir dir;
    NvsPartitionGenerator generator(nvs_test::pathText(dir / "image.bin"), 0x4000);
    generator.writeNamespace("app");
    const std::vector<std::uint8_t> expected = {
        0x00, 0x01, 0x01, 0xFF, 0x8A, 0xE1, 0xD8, 0x70, 'a',  'p',  'p',
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
        0,    0,    0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The namespace entry is the first slot, at offset 64, after the 32-byte header and the
    // 32-byte bitmap.
    EXPECT_EQ(bytesOf(generator.currentPage().buffer.data() + 64, 32), expected);
}

TEST(NvsEntry, BitmapMarksEachWrittenSlot) {
    NvsPage page(0, nvs::kVersion2, false);
    const std::uint8_t slot[32] = {};
    // The last argument is the number of slots marked: 1 and then 2 give an entryCount of 3.
    page.writeSlots(slot, 32, 1);
    EXPECT_EQ(page.buffer[32], 0xFE);
    page.writeSlots(slot, 32, 2);
    EXPECT_EQ(page.entryCount, 3u);
    // Each slot has two bits, with slot 0 in the lowest pair, and writing a slot changes its pair
    // from 11 to 10. One slot gives 11111110 (0xFE); three give 11101010 (0xEA).
    EXPECT_EQ(page.buffer[32], 0xEA);
    for (std::size_t i = 33; i < 64; ++i)
        ASSERT_EQ(page.buffer[i], 0xFF) << "bitmap byte " << i - 32;

    // All 126 slots: 31 bytes of 0xAA, then 0xFA (the four bits past slot 125 stay set).
    for (std::uint32_t k = page.entryCount; k < nvs::kEntriesPerPage; ++k)
        page.writeSlots(slot, 0, 1);
    for (std::size_t i = 32; i < 63; ++i)
        ASSERT_EQ(page.buffer[i], 0xAA) << "bitmap byte " << i - 32;
    EXPECT_EQ(page.buffer[63], 0xFA);
    // bitmap holds the same bytes as buffer[32..63].
    EXPECT_EQ(page.bitmap[31], 0xFA);
}

TEST(NvsEntry, DataSlotsRoundUp) {
    // dataSlots rounds a byte count up to whole 32-byte slots.
    EXPECT_EQ(nvs::dataSlots(0), 0u);
    EXPECT_EQ(nvs::dataSlots(1), 1u);
    EXPECT_EQ(nvs::dataSlots(32), 1u);
    EXPECT_EQ(nvs::dataSlots(33), 2u);
}

}  // namespace
