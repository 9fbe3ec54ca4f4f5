// Whole-file replacement and durable appends: what is left on disk after success and failure.
#include "platform/durable_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/platform/file_hold.hpp"
#include "tests/support/test_support.hpp"

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Sorted names of the folder's entries, so a comparison with an expected list does not depend on
// directory order. Used to show that no temporary file is left beside the target.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A folder whose name is not in any single-byte code page: the code must use wide paths.
std::filesystem::path chineseFolder(const TempDir& dir) {
    // A u8 literal keeps the characters themselves in the path.
    const std::filesystem::path folder = dir.path() / std::filesystem::path(u8"烧录 数据");
    std::filesystem::create_directory(folder);
    return folder;
}

}  // namespace

TEST(WriteFileDurably, CreatesAndReplacesLeavingNoTemporary) {
    TempDir dir;
    const auto folder = chineseFolder(dir);
    const auto target = folder / "config.json";
    std::string error;
    // CR LF must be written as is, with no text-mode translation.
    ASSERT_TRUE(writeFileDurably(target, "first\r\n", &error)) << error;
    EXPECT_EQ(readFile(target), "first\r\n");
    // The explicit length of 15 keeps the NUL and the text after it; the C-string constructor
    // would stop at the NUL.
    const std::string second("second\0with nul", 15);
    ASSERT_TRUE(writeFileDurably(target, second, &error)) << error;
    EXPECT_EQ(readFile(target), second);
    // Replacing with empty content must leave an empty file, not the old contents.
    ASSERT_TRUE(writeFileDurably(target, "", &error)) << error;
    EXPECT_EQ(readFile(target), "");
    // After three writes only the target is left, so each temporary was renamed or removed.
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"config.json"});
}

TEST(WriteFileDurably, FailureKeepsTheOldTargetAndRemovesTheTemporary) {
    TempDir dir;
    // The target is a non-empty folder: the temporary is written, the rename must fail.
    const auto target = dir / "config.json";
    std::filesystem::create_directory(target);
    writeFile(target / "inside.txt", "old");
    std::string error;
    EXPECT_FALSE(writeFileDurably(target, "new", &error));
    // Either OS prefix is accepted, so the check holds on both platforms.
    EXPECT_TRUE(error.starts_with("POSIX: ") || error.starts_with("Win32: ")) << error;
    EXPECT_EQ(readFile(target / "inside.txt"), "old");
    // Only the folder remains: the temporary written before the failed rename is gone.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(WriteFileDurably, MissingFolderFailsWithAReason) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(writeFileDurably(dir / "missing" / "config.json", "x", &error));
    // The reason names the missing folder, and the folder is not created along the way.
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    // A null error pointer is accepted on failure.
    EXPECT_FALSE(writeFileDurably(dir / "missing" / "config.json", "x", nullptr));
}

TEST(AppendFileDurably, WritesThePrefixOnlyIntoAnEmptyFile) {
    TempDir dir;
    const auto folder = chineseFolder(dir);
    const struct {
        const char* name;
        bool existsBefore;
        std::string before;
        std::string expected;
    } cases[] = {
        {"missing file", false, "", "HEAD\r\nrow1\r\nrow2\r\n"},
        {"empty file", true, "", "HEAD\r\nrow1\r\nrow2\r\n"},
        {"file with rows", true, "old\r\n", "old\r\nrow1\r\nrow2\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder / "burn-log.csv";
        // Each case starts from its own state of the file.
        std::filesystem::remove(path);
        if (c.existsBefore)
            writeFile(path, c.before);
        std::string error;
        // The prefix is passed on every append but written only when the file is missing or empty.
        // The second append therefore never repeats it, and existing rows are kept.
        ASSERT_TRUE(appendFileDurably(path, "row1\r\n", &error, "HEAD\r\n")) << error;
        ASSERT_TRUE(appendFileDurably(path, "row2\r\n", &error, "HEAD\r\n")) << error;
        EXPECT_EQ(readFile(path), c.expected);
    }
}

TEST(AppendFileDurably, FailsAtOnceWhileTheFileIsHeldAndWorksAfterwards) {
    TempDir dir;
    const auto path = dir / "burn-log.csv";
    writeFile(path, "HEAD\r\nrow1\r\n");
    {
        // While the hold lasts, the append fails at once with an OS-prefixed reason instead of
        // waiting.
        FileHold hold(path);
        std::string error;
        EXPECT_FALSE(appendFileDurably(path, "row2\r\n", &error, "HEAD\r\n"));
        EXPECT_TRUE(error.starts_with("POSIX: ") || error.starts_with("Win32: ")) << error;
    }
    std::string error;
    ASSERT_TRUE(appendFileDurably(path, "row2\r\n", &error, "HEAD\r\n")) << error;
    // After the hold ends, row2 appears exactly once, so the failed attempt wrote nothing.
    EXPECT_EQ(readFile(path), "HEAD\r\nrow1\r\nrow2\r\n");
}
