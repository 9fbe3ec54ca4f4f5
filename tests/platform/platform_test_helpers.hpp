// What the platform tests need from the system beyond the code under test. Defined in
// platform_test_helpers_posix.cpp and platform_test_helpers_win32.cpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// True in the Windows build (port names and file names differ there).
bool onWindows();

// The arguments CommandLineToArgvW splits a UTF-8 command line into (Windows); nothing on POSIX,
// where children get an argument vector and no line is split.
std::optional<std::vector<std::string>> splitWindowsCommandLine(const std::string& line);

// Open file descriptors (POSIX) or handles (Win32) of this process.
std::size_t openHandleCount();

// This process's environment, as a child started without changes inherits it.
std::optional<std::string> getVariable(const std::string& name);
void setVariable(const std::string& name, const std::optional<std::string>& value);

// Sets or removes a variable for its lifetime, then puts the old value back.
class ScopedVariable {
public:
    ScopedVariable(std::string name, const std::optional<std::string>& value)
        : name(std::move(name)), previous(getVariable(this->name)) {
        setVariable(this->name, value);
    }
    ~ScopedVariable() { setVariable(name, previous); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string name;
    std::optional<std::string> previous;
};
