// Helpers shared by the test executables: temporary folders and a recorder of status messages.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder under the system's temporary directory, removed with its contents at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return root; }
    std::filesystem::path operator/(const std::string& name) const { return root / name; }

private:
    std::filesystem::path root;
};

// Changes the working directory for its lifetime (tests of code that uses relative paths).
class ScopedCurrentDir {
public:
    explicit ScopedCurrentDir(const std::filesystem::path& dir);
    ~ScopedCurrentDir();

private:
    std::filesystem::path previous;
};

// Records every message that reaches the status line while it lives. One at a time.
class StatusRecorder {
public:
    StatusRecorder();
    ~StatusRecorder();
    std::vector<std::string> messages() const;
    bool contains(const std::string& message) const;
    void clear();
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace testing_support
