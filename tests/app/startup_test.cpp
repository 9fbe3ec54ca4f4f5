// Start-up directory steps: messages, creation and failures.
#include "app/startup.hpp"

#include <gtest/gtest.h>

#include "state/app_state.hpp"
#include "platform/system_names.hpp"
#include "platform/text_encoding.hpp"
#include "tests/support/test_support.hpp"

using namespace testing_support;

TEST(Startup, CreatesMissingDirectoriesAndWarnsAboutTheFlasher) {
    TempDir dir;
    ScopedCurrentDir cwd(dir.path());
    StatusRecorder status;
    // prepareTempDir runs before prepareToolsDir, and that order fixes the order of the first two
    // recorded messages. The test runs in an empty temporary folder made current, so both relative
    // folders are missing.
    prepareTempDir();
    const StartupPaths paths = prepareToolsDir();
    EXPECT_TRUE(std::filesystem::is_directory(dir / "tmpdata"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "tools"));
    EXPECT_EQ(paths.toolsDir, dir / "tools");
    EXPECT_FALSE(paths.esptoolPresent);
    // The tmpdata message names the folder relatively, but the tools message names its full path
    // converted to UTF-8. The warning follows because the new tools folder holds no flasher file.
    const std::vector<std::string> expected = {
        "已创建临时数据目录: tmpdata",
        "已创建tools目录: " + pathToUtf8(dir / "tools"),
        flasherMissingWarning(),
    };
    EXPECT_EQ(status.messages(), expected);
}

TEST(Startup, ExistingDirectoriesAndFlasherReportNothing) {
    TempDir dir;
    std::filesystem::create_directories(dir / "tmpdata");
    std::filesystem::create_directories(dir / "tools");
    // The flasher file's content does not matter: only its presence under the platform's file name
    // sets esptoolPresent.
    writeFile(dir / "tools" / esptoolFileName(), "x");
    ScopedCurrentDir cwd(dir.path());
    StatusRecorder status;
    prepareTempDir();
    const StartupPaths paths = prepareToolsDir();
    EXPECT_TRUE(paths.esptoolPresent);
    EXPECT_TRUE(status.messages().empty());
}

TEST(Startup, ADirectoryThatCannotBeCreatedIsReportedAndStartupGoesOn) {
    TempDir dir;
    // A plain file named tmpdata makes directory creation fail. prepareTempDir reports this as one
    // status line and returns normally, so the test reaches its checks.
    writeFile(dir / "tmpdata", "a file where the folder should be");
    ScopedCurrentDir cwd(dir.path());
    StatusRecorder status;
    prepareTempDir();
    const auto messages = status.messages();
    ASSERT_EQ(messages.size(), 1u);
    // rfind from position 0 acts as a starts-with check, because the reason after the parenthesis
    // comes from the filesystem and is not fixed.
    EXPECT_EQ(messages[0].rfind("无法创建目录: tmpdata (", 0), 0u) << messages[0];
}

TEST(Startup, WarningNamesThePlatformsFlasher) {
    // The warning is built around whatever file name the platform gives the flasher, and that name
    // appears in it twice.
    const std::string name = esptoolFileName();
    EXPECT_EQ(flasherMissingWarning(),
              "警告: " + name + "不存在，烧录功能将不可用。请将" + name + "放入tools目录。");
}
