// NvsPartitionGenerator: the reference images, size parsing, limits, page-full rules, value
// conversions, finishing and saving.
#include "nvs/nvs_partition_generator.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "nvs/nvs_csv_input.hpp"
#include "tests/nvs/nvs_test_cases.hpp"
#include "tests/support/test_support.hpp"

namespace {

using nvs_test::pathText;
using nvs_test::readBytes;
using testing_support::TempDir;

std::vector<std::uint8_t> slotBytes(const NvsPage& page, std::size_t slot) {
    // Slot 0 starts at kFirstEntryOffset, and each later slot is kEntrySize bytes further on.
    const std::uint8_t* at = page.buffer.data() + nvs::kFirstEntryOffset + slot * nvs::kEntrySize;
    return std::vector<std::uint8_t>(at, at + nvs::kEntrySize);
}

// Each int is cut to its low 8 bits, which lets expected byte lists be written as int literals.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// Checks the entry CRC and returns the slot's header fields for readable assertions.
struct EntryView {
    std::uint8_t ns, type, span, chunk;
    std::string key;
    std::vector<std::uint8_t> data;  // bytes 24..31
};

EntryView viewEntry(const NvsPage& page, std::size_t slot) {
    const std::vector<std::uint8_t> raw = slotBytes(page, slot);
    // EXPECT is used rather than ASSERT, so a bad CRC is reported while the fields are still
    // returned. The key is read as a C string from byte 8; a key of at most 15 bytes leaves a zero
    // by byte 23.
    EXPECT_EQ(nvs::loadU32(raw.data() + 4), nvs::entryCrc(raw.data())) << "entry CRC, slot " << slot;
    EntryView view{raw[0], raw[1], raw[2], raw[3],
                   std::string(reinterpret_cast<const char*>(raw.data() + 8)),
                   std::vector<std::uint8_t>(raw.begin() + 24, raw.end())};
    return view;
}

// Runs `action` and returns the message of the exception of type E it throws ("" if none).
template <typename E>
std::string messageOf(const std::function<void()>& action) {
    // Exceptions of any type other than E pass through and fail the test.
    try {
        action();
    } catch (const E& e) {
        return e.what();
    }
    return "";
}

class Generator : public testing::Test {
protected:
    TempDir dir;
    // dir is declared before path, so it already exists when path is initialised from it.
    std::string path = pathText(dir / "image.bin");
};

// --- The reference images -----------------------------------------------------------------

class GoldenImage : public testing::TestWithParam<nvs_test::GoldenCase> {};

TEST_P(GoldenImage, LibraryWritesTheReferenceBytes) {
    const nvs_test::GoldenCase& c = GetParam();
    TempDir dir;
    {
        // `file` rows name files relative to the working directory.
        testing_support::ScopedCurrentDir cwd(nvs_test::dataDir());
        // The size text goes through parsePartitionSize, and the case's version field chooses
        // version 1 or 2.
        NvsPartitionGenerator generator(pathText(dir / "out.bin"), parsePartitionSize(c.size),
                                        c.version == 1 ? nvs::kVersion1 : nvs::kVersion2);
        writeNvsCsv(generator, readBytes(nvs_test::dataDir() / (c.name + ".csv")));
        // finish writes the file inside the scope, and the generator is destroyed before the file
        // is read.
        ASSERT_TRUE(generator.finish());
    }
    EXPECT_TRUE(nvs_test::sameImage(readBytes(nvs_test::dataDir() / (c.name + ".bin")),
                                    readBytes(dir / "out.bin")));
}

INSTANTIATE_TEST_SUITE_P(NvsCases, GoldenImage, testing::ValuesIn(nvs_test::loadGoldenCases()),
                         nvs_test::goldenCaseName);

TEST(GoldenCases, TableListsEveryImage) {
    const auto cases = nvs_test::loadGoldenCases();
    // The table is pinned at 12 cases, so a lost row is noticed.
    EXPECT_EQ(cases.size(), 12u);
    for (const auto& c : cases)
        EXPECT_TRUE(std::filesystem::exists(nvs_test::dataDir() / (c.name + ".bin"))) << c.name;
}

TEST_F(Generator, DestructionCompletesTheImageAfterAnEarlierSave) {
    {
        NvsPartitionGenerator generator(path, parsePartitionSize("0x5000"));
        generator.writeNamespace("app");
        generator.writeEntry("pre", "Yolt_", "string");
        // save writes only the pages opened so far and leaves page 0 active.
        ASSERT_TRUE(generator.save());
        EXPECT_EQ(readBytes(path).size(), 4096u);  // only the page opened so far
        EXPECT_EQ(generator.allPages().front()->state(), nvs::kPageStateActive);
    }
    // Destruction then completes the image: the result equals the reference image for the same
    // namespace and entry.
    EXPECT_TRUE(nvs_test::sameImage(readBytes(nvs_test::dataDir() / "devcfg_pre.bin"),
                                    readBytes(path)));
}

TEST_F(Generator, DestructionWritesTheImageWhileAnExceptionLeaves) {
    try {
        NvsPartitionGenerator generator(path, parsePartitionSize("0x3000"));
        generator.writeNamespace("app");
        // "x" is not a number, so writeEntry throws invalid_argument. Unwinding destroys the
        // generator, which still writes all 0x3000 bytes with page 0 marked full and only its
        // namespace slot used.
        generator.writeEntry("k", "x", "u8");
    } catch (const std::invalid_argument&) {
    }
    const std::string image = readBytes(path);
    ASSERT_EQ(image.size(), 0x3000u);
    EXPECT_EQ(static_cast<std::uint8_t>(image[0]), 0xFC);  // page 0, full
    EXPECT_EQ(static_cast<std::uint8_t>(image[32]), 0xFE);  // only the namespace entry
}

// --- Partition size -------------------------------------------------------------------------

TEST(ParsePartitionSize, ReadsHexAndDecimal) {
    // The budget is the size minus one 4096-byte page: 0x5000, or 20480, gives 0x4000. The page
    // held back is the blank last page of a finished image.
    const struct {
        const char* text;
        std::uint64_t budget;
    } cases[] = {
        {"0x5000", 0x4000}, {"0X5000", 0x4000},     {"20480", 0x4000},
        {"0x3000", 0x2000}, {"0x100000", 0xFF000},  {"0x2000000", 0x1FFF000},
        {"0x5000zz", 0x4000},  // reading stops at the first character that is not a digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parsePartitionSize(c.text), c.budget);
    }
}

TEST(ParsePartitionSize, RejectsWithReason) {
    const std::string multiple = "Invalid size: Size of partition must be multiple of 4096";
    const std::string minimum = "Invalid size: Minimum NVS partition size needed is 0x3000 bytes.";
    // The multiple-of-4096 check runs before the range checks. -5 fails as "not a multiple", while
    // -4096 and 0, which are multiples, fail the minimum. 0x2001000 is a multiple but over the
    // maximum. 0x100000000 is refused rather than wrapped.
    const struct {
        const char* text;
        std::string message;
    } cases[] = {
        {"0x2000", minimum},
        {"0x1000", minimum},
        {"0", minimum},
        {" 0x5000", minimum},  // not read as hex: the decimal 0
        {"-4096", minimum},
        {"-20480", minimum},
        {"0x5001", multiple},
        {"12345", multiple},
        {"-5", multiple},
        {"0x2001000", "Invalid size: Maximum NVS partition size is 0x2000000 bytes (32 MiB)."},
        {"0x100000000", "Invalid size: Maximum NVS partition size is 0x2000000 bytes (32 MiB)."},
        {"abc", "Invalid size: `abc` is not a number"},
        {"", "Invalid size: `` is not a number"},
        {"99999999999999999999999", "Invalid size: `99999999999999999999999` is out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(messageOf<std::runtime_error>([&] { parsePartitionSize(c.text); }), c.message);
    }
}

// --- Finishing and saving --------------------------------------------------------------------

TEST_F(Generator, FinishedImageHasFullNumberedPagesAndABlankLastPage) {
    const struct {
        const char* size;
        std::size_t pages;
    } cases[] = {{"0x3000", 3}, {"0x5000", 5}, {"0x10000", 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        {
            NvsPartitionGenerator generator(path, parsePartitionSize(c.size));
            // finish works on a generator with no entries and still fills every page.
            ASSERT_TRUE(generator.finish());
            EXPECT_EQ(generator.getRemainingBudget(), 0u);
            // pageCount includes the blank last page: 0x3000 gives 3 pages.
            EXPECT_EQ(generator.pageCount(), c.pages);
        }
        const std::string image = readBytes(path);
        ASSERT_EQ(image.size(), c.pages * 4096);
        // Every page but the last is marked full, numbered from 0 and has a valid header CRC. The
        // last page is left fully erased.
        for (std::size_t p = 0; p + 1 < c.pages; ++p) {
            const auto* page = reinterpret_cast<const std::uint8_t*>(image.data()) + p * 4096;
            EXPECT_EQ(nvs::loadU32(page), nvs::kPageStateFull) << "page " << p;
            EXPECT_EQ(nvs::loadU32(page + 4), p) << "page " << p;
            EXPECT_EQ(nvs::loadU32(page + 28), nvs::crc32(page + 4, 24)) << "page " << p;
        }
        EXPECT_EQ(image.substr(image.size() - 4096), std::string(4096, '\xFF'));
    }
}

TEST_F(Generator, SaveFailsForAMissingDirectoryAndKeepsThePages) {
    NvsPartitionGenerator generator(pathText(dir / "missing" / "image.bin"), 0x4000);
    generator.writeNamespace("app");
    const std::vector<std::uint8_t> before(generator.currentPage().buffer.begin(),
                                           generator.currentPage().buffer.end());
    // The failed save does not create the directory and leaves the pages in memory unchanged.
    EXPECT_FALSE(generator.save());
    EXPECT_EQ(std::vector<std::uint8_t>(generator.currentPage().buffer.begin(),
                                        generator.currentPage().buffer.end()),
              before);
    EXPECT_EQ(generator.allPages().size(), 1u);
    // finish fails the same way, and still no directory is created.
    EXPECT_FALSE(generator.finish());
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST_F(Generator, FinishReportsAFileThatCanNoLongerBeWritten) {
    NvsPartitionGenerator generator(path, 0x4000);
    ASSERT_TRUE(generator.save());
    // The first save worked; the path then turns into a directory.
    std::filesystem::remove(dir / "image.bin");
    // A directory now stands at the path, so the file cannot be opened for writing.
    std::filesystem::create_directory(dir / "image.bin");
    EXPECT_FALSE(generator.finish());
}

TEST_F(Generator, SaveTruncatesALongerFile) {
    testing_support::writeFile(dir / "image.bin", std::string(50000, 'x'));
    NvsPartitionGenerator generator(path, 0x2000);
    // The file is written to exactly the image size, a 0x2000 budget plus the blank page, which
    // cuts the 50000-byte file down to 0x3000.
    ASSERT_TRUE(generator.finish());
    EXPECT_EQ(readBytes(path).size(), 0x3000u);
}

// --- Namespaces ------------------------------------------------------------------------------

TEST_F(Generator, NamespacesAreNumberedAndWrittenOnce) {
    NvsPartitionGenerator generator(path, 0x4000);
    generator.writeEntry("early", "7", "u8");  // before any namespace: index 0
    // Namespaces are numbered from 1 in the order they are first used.
    EXPECT_EQ(generator.writeNamespace("app"), 1);
    EXPECT_EQ(generator.writeNamespace("other"), 2);
    // Three entries so far: early, app and other.
    EXPECT_EQ(generator.currentPage().entryCount, 3u);
    EXPECT_EQ(generator.writeNamespace("app"), 1);  // selected again, nothing written
    EXPECT_EQ(generator.currentPage().entryCount, 3u);
    generator.writeEntry("a", "1", "u8");
    generator.writeEntry("b", "2", "u8", 2);  // an explicit index wins over the current one

    const NvsPage& page = generator.currentPage();
    EXPECT_EQ(viewEntry(page, 0).ns, 0);
    EXPECT_EQ(viewEntry(page, 0).key, "early");
    const EntryView other = viewEntry(page, 2);
    // Namespace entries are themselves stored in namespace 0 with type 0x01, the same type as u8,
    // and their index as the data byte.
    EXPECT_EQ(other.ns, 0);
    EXPECT_EQ(other.type, 0x01);
    EXPECT_EQ(other.key, "other");
    EXPECT_EQ(other.data[0], 2);
    EXPECT_EQ(viewEntry(page, 3).ns, 1);
    EXPECT_EQ(viewEntry(page, 4).ns, 2);
}

TEST_F(Generator, A255thNamespaceIsRefusedWithoutWriting) {
    NvsPartitionGenerator generator(path, parsePartitionSize("0x5000"));
    // 254 distinct names use up the indices 1 to 254.
    for (int i = 1; i <= 254; ++i)
        ASSERT_EQ(generator.writeNamespace("ns" + std::to_string(i)), i);
    const std::size_t pages = generator.allPages().size();
    const std::uint32_t entries = generator.currentPage().entryCount;
    // The 255th name is refused before anything changes: the page count and entry count stay as
    // they were.
    EXPECT_EQ(messageOf<InputError>([&] { generator.writeNamespace("one_more"); }),
              "Namespace `one_more` can't be added: an image holds at most 254 namespaces.");
    EXPECT_EQ(generator.allPages().size(), pages);
    EXPECT_EQ(generator.currentPage().entryCount, entries);
    // Known names still select, and entries keep the right index.
    EXPECT_EQ(generator.writeNamespace("ns254"), 254);
    generator.writeEntry("k", "1", "u8");
    // The new entry takes the next free slot, numbered entries, and keeps index 254.
    EXPECT_EQ(viewEntry(generator.currentPage(), entries).ns, 254);
}

TEST_F(Generator, ANamespaceThatDoesNotFitOpensAPage) {
    // A 0x2000 budget gives two pages. 126 u8 entries fill page 0, so the namespace opens page 1
    // and gets index 1, as the first namespace.
    NvsPartitionGenerator generator(path, 0x2000);
    for (int i = 0; i < 126; ++i)
        generator.writeEntry("k" + std::to_string(i), "1", "u8");
    EXPECT_EQ(generator.writeNamespace("late"), 1);
    ASSERT_EQ(generator.allPages().size(), 2u);
    EXPECT_EQ(generator.allPages()[0]->state(), nvs::kPageStateFull);
    EXPECT_EQ(viewEntry(generator.currentPage(), 0).key, "late");
}

// --- Keys and encodings ----------------------------------------------------------------------

TEST_F(Generator, KeysOfUpTo15BytesForEveryEncoding) {
    const char* encodings[] = {"u8",     "i8",     "u16",     "i16",    "u32",  "i32",
                               "u64",    "i64",    "string",  "binary", "hex2bin",
                               "base64"};
    NvsPartitionGenerator generator(path, parsePartitionSize("0x5000"));
    generator.writeNamespace("app");
    const std::string key15 = "abcdefghijklmno";
    for (const char* encoding : encodings) {
        SCOPED_TRACE(encoding);
        const NvsPage& before = generator.currentPage();
        const std::uint32_t count = before.entryCount;
        // For every encoding, a 16-byte key is refused before any page changes.
        EXPECT_EQ(messageOf<InputError>([&] { generator.writeEntry(key15 + "p", "0000", encoding); }),
                  "Key length should be <= 15 characters");
        EXPECT_EQ(&generator.currentPage(), &before);
        EXPECT_EQ(generator.currentPage().entryCount, count);
        // A 15-byte key is accepted. The key field starts at byte 8, so byte 23 remains its zero
        // terminator.
        generator.writeEntry(key15, "0000", encoding);
        const std::vector<std::uint8_t> slot = slotBytes(generator.currentPage(), count);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot.data() + 8), 15), key15);
        EXPECT_EQ(slot[23], 0);
    }
    // Namespace names have the same 15-byte limit.
    EXPECT_EQ(messageOf<InputError>([&] { generator.writeNamespace("abcdefghijklmnop"); }),
              "Key length should be <= 15 characters");
}

// The board reads a key up to its first zero byte, so "app" and "app\0" would be one name.
TEST_F(Generator, NamesHoldingAZeroByteAreRefusedWithoutWriting) {
    using namespace std::string_literals;
    NvsPartitionGenerator generator(path, parsePartitionSize("0x5000"));
    EXPECT_EQ(generator.writeNamespace("app"), 1);
    // The message shows the name only up to its zero byte.
    EXPECT_EQ(messageOf<InputError>([&] { generator.writeNamespace("app\0"s); }),
              "Key `app` holds a zero byte");
    for (const char* encoding : {"u8", "string", "binary"}) {
        SCOPED_TRACE(encoding);
        EXPECT_EQ(messageOf<InputError>([&] { generator.writeEntry("k\0x"s, "1", encoding); }),
                  "Key `k` holds a zero byte");
    }
    // Only the namespace entry for app was written.
    EXPECT_EQ(generator.currentPage().entryCount, 1u);
    EXPECT_EQ(generator.writeNamespace("other"), 2);  // the refused name took no index
}

TEST_F(Generator, EncodingIsCaseInsensitiveAndCheckedFirst) {
    NvsPartitionGenerator generator(path, 0x4000);
    // Encodings are matched without regard to case. The short string takes slots 0–1, so the u8
    // lands at slot 2.
    generator.writeEntry("s", "hi", "STRING");
    generator.writeEntry("n", "5", "U8");
    EXPECT_EQ(viewEntry(generator.currentPage(), 0).type, 0x21);
    EXPECT_EQ(viewEntry(generator.currentPage(), 2).type, 0x01);
    // The message repeats the encoding as it was given, and nothing is written (3 slots = 2 + 1).
    EXPECT_EQ(messageOf<InputError>([&] { generator.writeEntry("f", "1.5", "Float"); }),
              "Unsupported encoding: Float");
    EXPECT_EQ(generator.currentPage().entryCount, 3u);
}

TEST_F(Generator, PrimitivesStoreTheirLowOrderBytes) {
    // Numbers may have leading spaces and a sign, and reading stops at the first character that is
    // not a digit ("12abc" gives 12). Values are cut to the type's width: 300 as u8 keeps 0x2C
    // (300 − 256 = 44), and 4294967297 as u32 keeps 1. Unused data bytes stay 0xFF.
    const struct {
        const char* encoding;
        const char* value;
        int type;
        std::vector<std::uint8_t> data;
    } cases[] = {
        {"u8", "300", 0x01, bytes({0x2C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"i8", "-1", 0x11, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"i8", "-128", 0x11, bytes({0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"u16", "-1", 0x02, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"u16", "4660", 0x02, bytes({0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"i16", "-2", 0x12, bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"u32", "305419896", 0x04, bytes({0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"u32", "4294967297", 0x04, bytes({0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"i32", "-2", 0x14, bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"u64", "1", 0x08, bytes({0x01, 0, 0, 0, 0, 0, 0, 0})},
        {"u64", "-1", 0x08, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"i64", "-9223372036854775808", 0x18, bytes({0, 0, 0, 0, 0, 0, 0, 0x80})},
        {"u8", "  +7", 0x01, bytes({0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"u8", "12abc", 0x01, bytes({0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    NvsPartitionGenerator generator(path, 0x4000);
    generator.writeNamespace("p");
    // Slot 0 holds the namespace, so the first value goes to slot 1.
    std::size_t slot = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.encoding) + " " + c.value);
        generator.writeEntry("v", c.value, c.encoding);
        const EntryView entry = viewEntry(generator.currentPage(), slot++);
        EXPECT_EQ(entry.ns, 1);
        EXPECT_EQ(entry.type, c.type);
        // Every primitive takes one slot, with the chunk byte left at 0xFF.
        EXPECT_EQ(entry.span, 1);
        EXPECT_EQ(entry.chunk, 0xFF);
        EXPECT_EQ(entry.data, c.data);
    }
}

TEST_F(Generator, UnreadableNumbersFailBeforeWriting) {
    NvsPartitionGenerator generator(path, 0x4000);
    generator.writeNamespace("p");
    // A text with no digits throws invalid_argument, and an empty text does too.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { generator.writeEntry("v", "x", "u8"); }),
              "Invalid number `x` for encoding u8");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { generator.writeEntry("v", "", "i32"); }),
              "Invalid number `` for encoding i32");
    // Values are read as signed 64-bit numbers, so 2^63 is out of range even for u64, while "-1"
    // is accepted (see above).
    EXPECT_EQ(messageOf<std::out_of_range>(
                  [&] { generator.writeEntry("v", "9223372036854775808", "u64"); }),
              "Value `9223372036854775808` is out of range for encoding u64");
    // Only the namespace entry was written.
    EXPECT_EQ(generator.currentPage().entryCount, 1u);
}

// --- Strings and page-full rules -------------------------------------------------------------

TEST_F(Generator, StringSizesAndSpans) {
    const struct {
        std::size_t length;
        int span;
    } cases[] = {{0, 2}, {5, 2}, {31, 2}, {32, 3}, {100, 5}};
    NvsPartitionGenerator generator(path, 0x4000);
    generator.writeNamespace("s");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::uint32_t slot = generator.currentPage().entryCount;
        const std::string value(c.length, 'q');
        generator.writeEntry("s", value, "string");
        const EntryView entry = viewEntry(generator.currentPage(), slot);
        EXPECT_EQ(entry.type, 0x21);
        EXPECT_EQ(entry.span, c.span);
        // The size field counts the terminator. Bytes 26–27 stay 0xFF, and bytes 28–31 hold the
        // CRC of the data.
        EXPECT_EQ(entry.data[0] | entry.data[1] << 8, static_cast<int>(c.length + 1));
        EXPECT_EQ(entry.data[2], 0xFF);
        EXPECT_EQ(entry.data[3], 0xFF);
        std::string withTerminator = value;
        withTerminator.push_back('\0');
        EXPECT_EQ(nvs::loadU32(entry.data.data() + 4),
                  nvs::crc32(withTerminator.data(), withTerminator.size()));
        EXPECT_EQ(generator.currentPage().entryCount, slot + c.span);
        // The data slots hold the bytes and the terminator, then 0xFF.
        const std::uint8_t* data = generator.currentPage().buffer.data() + 64 + (slot + 1) * 32;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), c.length + 1), withTerminator);
        for (std::size_t i = c.length + 1; i < static_cast<std::size_t>(c.span - 1) * 32; ++i)
            ASSERT_EQ(data[i], 0xFF) << "data byte " << i;
    }
}

TEST_F(Generator, Version2StringOf3967CharactersFillsAllButTheLastSlot) {
    NvsPartitionGenerator generator(path, 0x4000);
    // 3967 characters plus the terminator make 3968 bytes, which is 124 data slots. With the
    // header that is span 125, one slot short of the page.
    generator.writeEntry("s", std::string(3967, 'a'), "string");
    EXPECT_EQ(generator.allPages().size(), 1u);
    EXPECT_EQ(generator.currentPage().entryCount, 125u);
    EXPECT_EQ(viewEntry(generator.currentPage(), 0).span, 125);
}

TEST_F(Generator, StringThatNeedsAWholePageFailsOnAFreshPageToo) {
    NvsPartitionGenerator generator(path, 0x4000);
    // 3969 bytes need 125 data slots, a span of 126. A string may not take the last slot, so it
    // fails even on an empty page.
    EXPECT_EQ(messageOf<PageFullError>(
                  [&] { generator.writeEntry("s", std::string(3968, 'a'), "string"); }),
              "Page is full");
    // The fresh page of the second attempt stays, empty; the first is marked full.
    ASSERT_EQ(generator.allPages().size(), 2u);
    // The first page is marked full even though it holds nothing.
    EXPECT_EQ(generator.allPages()[0]->state(), nvs::kPageStateFull);
    EXPECT_EQ(generator.allPages()[0]->entryCount, 0u);
    EXPECT_EQ(generator.currentPage().entryCount, 0u);
}

TEST_F(Generator, ValuesOverTheirLimitAreRefused) {
    const struct {
        std::uint8_t version;
        const char* encoding;
        std::size_t size;  // bytes of the value as written (string: with its terminator)
        const char* message;
    } cases[] = {
        {nvs::kVersion2, "string", 4001,
         "Size (4001) exceeds max allowed length `4000` bytes for key `big`."},
        {nvs::kVersion1, "string", 1985,
         "Size (1985) exceeds max allowed length `1984` bytes for key `big`."},
        {nvs::kVersion1, "binary", 1985,
         "Size (1985) exceeds max allowed length `1984` bytes for key `big`."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        NvsPartitionGenerator generator(path, 0x4000, c.version);
        const bool isString = std::string(c.encoding) == "string";
        // For strings, the terminator counts toward the limit, so the value is one byte shorter
        // than size.
        const std::string value(isString ? c.size - 1 : c.size, 'z');
        EXPECT_EQ(messageOf<InputError>([&] { generator.writeEntry("big", value, c.encoding); }),
                  c.message);
        EXPECT_EQ(generator.allPages().size(), 1u);
        EXPECT_EQ(generator.currentPage().entryCount, 0u);
        // One byte less passes the limit: in version 1 it fits (span 63); a version 2 string of
        // 4000 bytes would need all 126 slots and fails the page rule instead.
        if (c.version == nvs::kVersion1) {
            generator.writeEntry("big", value.substr(1), c.encoding);
            EXPECT_EQ(generator.currentPage().entryCount, 63u);
        } else {
            EXPECT_THROW(generator.writeEntry("big", value.substr(1), c.encoding), PageFullError);
        }
    }
}

TEST_F(Generator, AnEntryThatDoesNotFitMovesToANewPageAndClosesTheOldOne) {
    NvsPartitionGenerator generator(path, 0x4000);
    // 120 u8 entries followed by a 201-byte string (7 data slots, span 8) would need 128 slots, so
    // the string opens page 1.
    for (int i = 0; i < 120; ++i)
        generator.writeEntry("k", "1", "u8");
    generator.writeEntry("s", std::string(200, 'x'), "string");  // span 8: slots 120..127
    ASSERT_EQ(generator.allPages().size(), 2u);
    EXPECT_EQ(generator.allPages()[0]->state(), nvs::kPageStateFull);
    EXPECT_EQ(generator.allPages()[0]->entryCount, 120u);
    EXPECT_EQ(generator.currentPage().state(), nvs::kPageStateActive);
    EXPECT_EQ(viewEntry(generator.currentPage(), 0).span, 8);
    EXPECT_EQ(generator.currentPage().entryCount, 8u);

    // A string never takes the last slot: with 5 free slots a span of 5 moves on as well.
    NvsPartitionGenerator second(pathText(dir / "second.bin"), 0x4000);
    // 121 + 5 = 126 would use the last slot, which a string may not take, so this span-5 string
    // moves to page 2 as well.
    for (int i = 0; i < 121; ++i)
        second.writeEntry("k", "1", "u8");
    second.writeEntry("s", std::string(100, 'x'), "string");  // span 5
    EXPECT_EQ(second.allPages().size(), 2u);
    second.writeEntry("t", std::string(90, 'x'), "string");  // span 4 fits: 5 + 4 < 126
    EXPECT_EQ(second.currentPage().entryCount, 9u);
}

TEST_F(Generator, KeyTooLongOnAFullPageLeavesTheFreshPage) {
    NvsPartitionGenerator generator(path, 0x4000);
    // 126 u8 entries fill the page. The next write opens a fresh page before its key is checked,
    // so the empty page remains.
    for (int i = 0; i < 126; ++i)
        generator.writeEntry("k", "1", "u8");
    EXPECT_EQ(messageOf<InputError>(
                  [&] { generator.writeEntry("a_key_too_long_x", "1", "u8"); }),
              "Key length should be <= 15 characters");
    EXPECT_EQ(generator.allPages().size(), 2u);
    EXPECT_EQ(generator.currentPage().entryCount, 0u);
}

TEST_F(Generator, RunningOutOfPagesIsAnInsufficientSizeError) {
    NvsPartitionGenerator generator(path, parsePartitionSize("0x3000"));  // two normal pages
    // A 0x3000 size leaves a 0x2000 budget, two pages of 126 slots: 252 u8 entries fill both.
    for (int i = 0; i < 252; ++i)
        generator.writeEntry("k", "1", "u8");
    EXPECT_EQ(generator.getRemainingBudget(), 0u);
    EXPECT_EQ(messageOf<InsufficientSizeError>([&] { generator.writeEntry("k", "1", "u8"); }),
              "Size parameter is less than the size of data. Please increase size.");
    // The last page is marked full even though the write failed.
    EXPECT_EQ(generator.currentPage().state(), nvs::kPageStateFull);
    EXPECT_EQ(generator.allPages().size(), 2u);

    // A size of 0 throws already in the constructor.
    EXPECT_EQ(messageOf<InsufficientSizeError>([&] { NvsPartitionGenerator none(path, 0); }),
              "Size parameter is less than the size of data. Please increase size.");
}

// --- Byte strings ----------------------------------------------------------------------------

TEST(HexToBytes, ReadsPairsAfterRemovingWhiteSpace) {
    const struct {
        const char* text;
        // White space is removed first, then each pair is read as a number, with a sign allowed
        // and trailing non-digits ignored. "1g" gives 1, "-1" gives −1 and keeps 0xFF, and "-f" is
        // −15 and keeps 0xF1.
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"0a 0B\n", bytes({0x0A, 0x0B})},
        {"\t8C8f\r\nf2 d3\v\f", bytes({0x8C, 0x8F, 0xF2, 0xD3})},
        {"", {}},
        {"1g", bytes({0x01})},     // reading stops at the first character that is not a digit
        {"0x", bytes({0x00})},
        {"+f", bytes({0x0F})},     // a sign is accepted
        {"-1", bytes({0xFF})},     // and the low 8 bits are kept
        {"-f", bytes({0xF1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hexToBytes(c.text), c.bytes);
    }
}

TEST(HexToBytes, RejectsOddLengthsAndUnreadablePairs) {
    // The length is checked after white space is removed: "ab c\n" becomes "abc", which is odd.
    EXPECT_EQ(messageOf<InputError>([] { hexToBytes("abc"); }),
              "Invalid data length for hex2bin. Should be multiple of 2.");
    EXPECT_EQ(messageOf<InputError>([] { hexToBytes("ab c\n"); }),
              "Invalid data length for hex2bin. Should be multiple of 2.");
    // A pair with no readable digit throws invalid_argument instead of InputError.
    for (const char* text : {"g1", "0aZZ", "+g", "--", "x0"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(hexToBytes(text), std::invalid_argument);
    }
}

TEST(Base64ToBytes, DecodesTheStandardAlphabet) {
    const struct {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"TQ==", "M"},
        {"TWE=", "Ma"},
        {"TWFu", "Man"},
        {"TWFu\r\nTWE=\n", "ManMa"},
        {"+/+/", "\xFB\xFF\xBF"},
        {"xLXCCnSeCo50Fw==", "\xC4\xB5\xC2\x0A\x74\x9E\x0A\x8E\x74\x17"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = base64ToBytes(c.text);
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.bytes);
    }
}

TEST(Base64ToBytes, RejectsMalformedText) {
    // Refused inputs: lengths that are not a multiple of four, characters outside the standard
    // alphabet (including "-_"), padding in the wrong place, and bytes above 0x7F.
    for (const char* text : {"TWF", "TWFuT", "TW$u", "TW-_", "T===", "====", "=TWF", "TW=u",
                             "TQ==TWFu", "TQ=", "TWE==", "TWFu\x80\x80\x80\x80"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(messageOf<InputError>([&] { base64ToBytes(text); }), "Invalid base64 value");
    }
}

TEST_F(Generator, MalformedByteStringsWriteNothing) {
    NvsPartitionGenerator generator(path, 0x4000);
    generator.writeNamespace("b");
    // Both error types throw before any slot is written, so only the namespace remains.
    EXPECT_THROW(generator.writeEntry("b", "abc", "hex2bin"), InputError);
    EXPECT_THROW(generator.writeEntry("b", "zz", "hex2bin"), std::invalid_argument);
    EXPECT_THROW(generator.writeEntry("b", "TWF", "base64"), InputError);
    EXPECT_EQ(generator.currentPage().entryCount, 1u);
}

TEST_F(Generator, Version2BlobSmallValueAndEmptyValue) {
    NvsPartitionGenerator generator(path, 0x4000);
    generator.writeNamespace("b");
    generator.writeEntry("bin", "0123456789", "binary");
    generator.writeEntry("nil", "", "binary");
    const NvsPage& page = generator.currentPage();
    // A version 2 blob is a data chunk (type 0x42, chunk 0, size in data[0]) followed by an index
    // entry. The index holds the total size in its first four bytes and the chunk count, 1, in the
    // fifth.
    const EntryView data = viewEntry(page, 1);
    EXPECT_EQ(data.type, 0x42);
    EXPECT_EQ(data.span, 2);
    EXPECT_EQ(data.chunk, 0);
    EXPECT_EQ(data.data[0], 10);
    const EntryView index = viewEntry(page, 3);
    EXPECT_EQ(index.type, 0x48);
    EXPECT_EQ(index.span, 1);
    EXPECT_EQ(index.chunk, 0xFF);
    EXPECT_EQ(index.data, bytes({10, 0, 0, 0, 1, 0, 0xFF, 0xFF}));

    // An empty value still gets a one-slot chunk of size 0 and an index entry.
    const EntryView empty = viewEntry(page, 4);
    EXPECT_EQ(empty.type, 0x42);
    EXPECT_EQ(empty.span, 1);
    EXPECT_EQ(empty.chunk, 0);
    EXPECT_EQ(empty.data, bytes({0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(viewEntry(page, 5).data, bytes({0, 0, 0, 0, 1, 0, 0xFF, 0xFF}));
    EXPECT_EQ(page.entryCount, 6u);
}

TEST_F(Generator, Version2BlobThatFillsThePageExactlyPutsTheIndexOnTheNext) {
    NvsPartitionGenerator generator(path, 0x4000);
    // 4000 bytes are 125 data slots; with the header they take all 126 slots of page 0, so the
    // index entry goes first on page 1.
    generator.writeEntry("b", std::string(4000, 'x'), "binary");  // 1 + 125 slots
    ASSERT_EQ(generator.allPages().size(), 2u);
    EXPECT_EQ(generator.allPages()[0]->entryCount, 126u);
    EXPECT_EQ(generator.allPages()[0]->state(), nvs::kPageStateFull);
    EXPECT_EQ(viewEntry(generator.currentPage(), 0).type, 0x48);

    // With one slot to spare the index stays on the page.
    NvsPartitionGenerator second(pathText(dir / "second.bin"), 0x4000);
    // 3968 bytes take 1 + 124 slots, which leaves slot 125 free for the index.
    second.writeEntry("b", std::string(3968, 'x'), "binary");
    EXPECT_EQ(second.allPages().size(), 1u);
    EXPECT_EQ(viewEntry(second.currentPage(), 125).type, 0x48);
}

TEST_F(Generator, Version2BlobOfMoreThan255ChunksIsRefusedWithoutWriting) {
    // From an empty page every chunk holds 4000 bytes: 255 chunks take 1,020,000.
    const std::size_t maximum = 255 * 4000;
    {
        // 0x101000 gives a budget of 256 pages: 255 pages hold one chunk each, and the last page
        // holds the index.
        NvsPartitionGenerator generator(path, parsePartitionSize("0x101000"));
        generator.writeEntry("big", std::string(maximum, 'b'), "binary");
        const auto& pages = generator.allPages();
        ASSERT_EQ(pages.size(), 256u);
        const EntryView last = viewEntry(*pages[254], 0);
        EXPECT_EQ(last.type, 0x42);
        EXPECT_EQ(last.chunk, 254);
        // The index records the total 1,020,000 (0x0F9060, little-endian) and 255 chunks.
        EXPECT_EQ(viewEntry(*pages[255], 0).data, bytes({0x60, 0x90, 0x0F, 0x00, 255, 0, 0xFF, 0xFF}));
    }
    NvsPartitionGenerator generator(path, parsePartitionSize("0x200000"));
    generator.writeNamespace("n");
    // The namespace takes slot 0, so the first chunk can hold only 124 data slots (3968 bytes),
    // and the value then needs 256 chunks. It is refused before anything is written.
    EXPECT_EQ(messageOf<InputError>(
                  [&] { generator.writeEntry("big", std::string(maximum, 'b'), "binary"); }),
              "Size (1020000) of key `big` needs 256 blob chunks; at most 255 are allowed.");
    EXPECT_EQ(generator.allPages().size(), 1u);
    EXPECT_EQ(generator.currentPage().entryCount, 1u);
}

TEST_F(Generator, RunningOutOfPagesWhileSplittingKeepsTheChunksWritten) {
    NvsPartitionGenerator generator(path, parsePartitionSize("0x3000"));
    generator.writeNamespace("n");
    // Two pages: chunk 0 holds 3968 bytes after the namespace, chunk 1 holds 4000, and the
    // remaining 1032 bytes need a third page that does not exist.
    EXPECT_THROW(generator.writeEntry("big", std::string(9000, 'b'), "binary"),
                 InsufficientSizeError);
    const auto& pages = generator.allPages();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(viewEntry(*pages[0], 1).chunk, 0);
    EXPECT_EQ(viewEntry(*pages[1], 0).chunk, 1);
    EXPECT_EQ(pages[1]->entryCount, 126u);  // no index entry anywhere
}

TEST_F(Generator, Version1ByteStringsAreSingleBlobEntries) {
    NvsPartitionGenerator generator(path, 0x4000, nvs::kVersion1);
    // 1984 bytes are 62 data slots, a span of 63. Version 1 writes one blob entry with no chunks
    // (chunk 0xFF) and no index.
    generator.writeEntry("b", std::string(1984, 'x'), "binary");
    const EntryView entry = viewEntry(generator.currentPage(), 0);
    EXPECT_EQ(entry.type, 0x41);
    EXPECT_EQ(entry.span, 63);
    EXPECT_EQ(entry.chunk, 0xFF);
    EXPECT_EQ(entry.data[0] | entry.data[1] << 8, 1984);
    EXPECT_EQ(generator.currentPage().buffer[8], 0xFF);
}

}  // namespace
