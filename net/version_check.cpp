// Version check and firmware downloads. A downloaded image is kept only when it is complete and
// well formed: C3.bin is written to boards at 0x0, where a broken image bricks the boot loader.
#include "net/version_check.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "net/firmware_image.hpp"
#include "platform/text_encoding.hpp"

namespace fs = std::filesystem;

namespace {

// Both the start-up download and the panel's write the same file: one at a time per process.
std::atomic<bool> firmwareDownloadRunning{false};

// Claims the process-wide flag for the guard's lifetime. Only a guard that itself turned the flag
// from false to true owns it, so a refused second guard never clears the claim of the download
// that is running.
class FirmwareDownloadGuard {
public:
    // exchange returns the old value: true means another download holds the flag, so this guard
    // owns nothing.
    FirmwareDownloadGuard() : owned(!firmwareDownloadRunning.exchange(true)) {}
    ~FirmwareDownloadGuard() {
        if (owned)
            firmwareDownloadRunning.store(false);
    }
    FirmwareDownloadGuard(const FirmwareDownloadGuard&) = delete;
    FirmwareDownloadGuard& operator=(const FirmwareDownloadGuard&) = delete;
    bool acquired() const { return owned; }

private:
    bool owned;
};

// The bytes are passed as a u8string, so a non-ASCII name is read as UTF-8 and not in the
// platform's narrow encoding.
fs::path pathFromUtf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

// Stored: the checked image is under its final name. Failed: the download, the read-back or the
// rename failed. Invalid: isValidFirmwareImage refused the bytes and `reason` says why.
enum class FetchResult { Stored, Failed, Invalid };

// Downloads to a staging file beside `filePath`, checks the image there and only then gives it
// the real name, so no flash job can pick up an unchecked file.
FetchResult fetchFirmware(const ServiceEndpoints& service, const std::string& filePath, std::string& reason) {
    // For example "tmpdata/C3.bin" is staged as "tmpdata/C3.bin.download".
    const std::string staging = filePath + ".download";
    const HttpClient client(service.timeouts, service.caFile);
    if (!client.downloadFile(service.firmwareUrl, staging))
        return FetchResult::Failed;

    // Clean-up reports errors into `ec`, so a failed remove never throws over a result that is
    // already decided.
    std::error_code ec;
    std::string bytes;
    {
        std::ifstream in(pathFromUtf8(staging), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // bad() catches a read error partway through the file, and is_open() catches a staging
        // file that could not be opened at all.
        if (in.bad() || !in.is_open()) {
            fs::remove(pathFromUtf8(staging), ec);
            return FetchResult::Failed;
        }
    }
    if (!isValidFirmwareImage(bytes, reason)) {
        fs::remove(pathFromUtf8(staging), ec);
        return FetchResult::Invalid;
    }
    // The rename happens only after validation, so the final name only ever receives a checked
    // image.
    fs::rename(pathFromUtf8(staging), pathFromUtf8(filePath), ec);
    if (ec) {
        fs::remove(pathFromUtf8(staging), ec);
        return FetchResult::Failed;
    }
    return FetchResult::Stored;
}

// Cuts blanks and line breaks from both ends, e.g. " 1.2.3\r\n" gives first 1 and last 5, so
// substr(1, 5) is "1.2.3". A body made only of blanks gives an empty string.
std::string trimVersion(const std::string& body) {
    const char* blanks = " \n\r\t";
    const std::size_t first = body.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    const std::size_t last = body.find_last_not_of(blanks);
    return body.substr(first, last - first + 1);
}

}  // namespace

std::string firmwareFilePath() {
    return pathToUtf8(fs::path(AppState::tempDir) / kFirmwareFileName);
}

bool isFirmwareDownloadRunning() {
    return firmwareDownloadRunning.load();
}

bool checkVersion(const ServiceEndpoints& service) {
    const HttpClient client(service.timeouts, service.caFile);
    std::string body;
    std::string error;
    // On failure the error text also goes into serverVersion, and an update is marked as required.
    if (!client.get(service.versionUrl, body, error)) {
        setStatus(kVersionCheckFailedText + error);
        AppState::updateRequired = true;
        AppState::serverVersion = error;
        return false;
    }
    AppState::serverVersion = trimVersion(body);
    // An exact string comparison, so "v1.2.3" against "1.2.3" counts as a new version.
    if (AppState::serverVersion == AppState::appVersion) {
        AppState::updateRequired = false;
        return true;
    }
    AppState::updateRequired = true;
    setStatus(kNewVersionText + AppState::serverVersion + kNewVersionSuffix);
    return true;
}

bool ensureFirmwarePresent(const ServiceEndpoints& service) {
    const fs::path path = fs::path(AppState::tempDir) / kFirmwareFileName;
    std::error_code ec;
    // The error_code overload does not throw, so the error is examined below.
    const fs::file_status status = fs::status(path, ec);
    // A path whose status fails with "not found" is treated as missing. Any existing entry counts
    // as present without its contents being checked.
    if (status.type() != fs::file_type::not_found) {
        if (ec)
            throw fs::filesystem_error("status", path, ec);
        return true;
    }
    const FirmwareDownloadGuard guard;
    if (!guard.acquired()) {
        setStatus(kFirmwareDownloadBusyText);
        return false;
    }
    setStatus(kFirmwareMissingText);
    std::string reason;
    // fetchFirmware turns the UTF-8 text back into a path through pathFromUtf8.
    const FetchResult result = fetchFirmware(service, pathToUtf8(path), reason);
    if (result == FetchResult::Invalid)
        setStatus(kFirmwareInvalidText + reason);
    return result == FetchResult::Stored;
}

bool downloadFirmware(const std::string& filePath, const ServiceEndpoints& service) {
    const FirmwareDownloadGuard guard;
    if (!guard.acquired()) {
        setStatus(kFirmwareDownloadBusyText);
        return false;
    }
    setStatus(kDownloadStartText + service.firmwareUrl);
    std::string reason;
    switch (fetchFirmware(service, filePath, reason)) {
    case FetchResult::Stored:
        setStatus(kDownloadSucceededText + filePath);
        return true;
    case FetchResult::Invalid:
        setStatus(kFirmwareInvalidText + reason);
        return false;
    // Failed falls out of the switch to the shared download-failed message.
    case FetchResult::Failed:
        break;
    }
    setStatus(kDownloadFailedText + service.firmwareUrl);
    return false;
}

// catch (...) swallows every exception, including ones not derived from std::exception.
void runStartupVersionCheck() {
    try {
        checkVersion();
    } catch (...) {
        // Start-up goes on whatever the check did; updateRequired says what it found.
    }
}

void runStartupFirmwareDownload(const ServiceEndpoints& service) {
    try {
        // A filesystem_error thrown by ensureFirmwarePresent derives from std::exception and ends
        // up on the status line.
        ensureFirmwarePresent(service);
    } catch (const std::exception& e) {
        setStatus(kFirmwareThreadErrorText + std::string(e.what()));
    }
}

void startFirmwareDownloadThread() {
    try {
        // Once detached, the thread runs on its own. If the thread cannot be started, std::thread
        // throws std::system_error, which is reported the same way.
        std::thread([] { runStartupFirmwareDownload(); }).detach();
    } catch (const std::exception& e) {
        setStatus(kFirmwareThreadErrorText + std::string(e.what()));
    }
}
