// Directory preparation at start-up.
#include "app/startup.hpp"

#include <system_error>

#include "state/app_state.hpp"
#include "platform/system_names.hpp"
#include "platform/text_encoding.hpp"

namespace {

// Creates `dir` with its parents when missing. Reports creation with `createdText`, failure
// with the system's reason. Returns whether the directory exists afterwards.
bool ensureDirectory(const std::filesystem::path& dir, const std::string& shownName,
                     const std::string& createdText) {
    std::error_code error;
    if (std::filesystem::is_directory(dir, error))
        return true;
    if (std::filesystem::create_directories(dir, error) && !error) {
        setStatus(createdText + shownName);
        return true;
    }
    if (!error)
        error = std::make_error_code(std::errc::not_a_directory);  // a file stands in the way
    setStatus("无法创建目录: " + shownName + " (" + nativeToUtf8(error.message()) + ")");
    return false;
}

}  // namespace

std::string flasherMissingWarning() {
    const std::string name = esptoolFileName();
    return "警告: " + name + "不存在，烧录功能将不可用。请将" + name + "放入tools目录。";
}

void prepareTempDir() {
    ensureDirectory(AppState::tempDir, AppState::tempDir, "已创建临时数据目录: ");
}

StartupPaths prepareToolsDir() {
    StartupPaths paths;
    std::error_code error;
    const std::filesystem::path cwd = std::filesystem::current_path(error);
    paths.toolsDir = cwd / "tools";
    ensureDirectory(paths.toolsDir, pathToUtf8(paths.toolsDir), "已创建tools目录: ");
    paths.esptoolPath = paths.toolsDir / esptoolFileName();
    paths.esptoolPresent = std::filesystem::exists(paths.esptoolPath, error);
    if (!paths.esptoolPresent)
        setStatus(flasherMissingWarning());
    return paths;
}
