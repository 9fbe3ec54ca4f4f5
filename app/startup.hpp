// Start-up steps that prepare the working directory: "tmpdata", "tools" and the flasher check.
#pragma once

#include <filesystem>
#include <string>

struct StartupPaths {
    std::filesystem::path toolsDir;     // absolute: working directory joined with "tools"
    std::filesystem::path esptoolPath;  // toolsDir joined with the flasher's file name
    bool esptoolPresent = false;
};

// Creates "tmpdata" (relative to the working directory) when missing and reports it.
// A directory that can't be created is reported ("无法创建目录: " + path + reason) and start-up
// goes on. Main thread.
void prepareTempDir();

// Works out the tools directory, creates it when missing (reported the same way), and warns
// once when the flasher is not in it. Main thread.
StartupPaths prepareToolsDir();

// Status texts of these steps, exposed for tests.
std::string flasherMissingWarning();  // names esptool.exe on Windows, esptool on Linux
