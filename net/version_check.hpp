// Start-up version check and the downloads of the firmware image C3.bin from the service.
#pragma once

#include <string>

#include "state/app_state.hpp"
#include "net/http_client.hpp"

inline constexpr const char kFirmwareFileName[] = "C3.bin";

// The service to ask and the time-outs to use. Production takes the defaults (the build's
// service URL); tests point it at a loopback server and shorten the time-outs.
struct ServiceEndpoints {
    std::string versionUrl = AppState::versionUrl;
    std::string firmwareUrl = AppState::firmwareUrl;
    HttpTimeouts timeouts{};
    std::string caFile;  // empty: the system's certificate authorities (see HttpClient)
};

// "tmpdata" joined with "C3.bin" by the platform's separator, relative to the working directory.
std::string firmwareFilePath();

// Asks the service for its version; sets AppState::serverVersion (the version, or the error
// text when the request failed) and AppState::updateRequired (failure or any difference from
// appVersion). True when the service answered 200. Blocks; start-up calls it before any window.
bool checkVersion(const ServiceEndpoints& service = ServiceEndpoints{});

// Downloads C3.bin into "tmpdata" when nothing is there. True when something was there or a
// valid image was stored. Throws std::filesystem::filesystem_error when the path's status
// cannot be read for another reason than "not found". Blocks; runs on a worker thread.
bool ensureFirmwarePresent(const ServiceEndpoints& service = ServiceEndpoints{});

// Downloads the firmware into `filePath` on the operator's request and reports the outcome on
// the status line. True when a valid image was stored. Blocks; runs on a worker thread.
bool downloadFirmware(const std::string& filePath, const ServiceEndpoints& service = ServiceEndpoints{});

// True while a firmware download of this process runs; a second one is refused meanwhile.
bool isFirmwareDownloadRunning();

// Start-up: the version check with any exception it lets escape ignored. Main thread.
void runStartupVersionCheck();

// Start-up: ensureFirmwarePresent on a detached thread; a standard exception is reported as
// "下载C3.bin出错: " followed by its message. Returns at once.
void startFirmwareDownloadThread();
// The body of that thread, for callers that already are on a worker thread.
void runStartupFirmwareDownload(const ServiceEndpoints& service = ServiceEndpoints{});

inline constexpr const char kVersionCheckFailedText[] = "版本检查失败: ";
inline constexpr const char kNewVersionText[] = "检测到新版本: ";
inline constexpr const char kNewVersionSuffix[] = "，请更新程序";
inline constexpr const char kFirmwareMissingText[] = "C3.bin文件不存在，正在从服务器下载...";
inline constexpr const char kFirmwareDownloadBusyText[] = "C3.bin正在下载中...";
inline constexpr const char kFirmwareInvalidText[] = "下载的固件无效: ";
inline constexpr const char kDownloadStartText[] = "开始下载: ";
inline constexpr const char kDownloadSucceededText[] = "文件下载成功: ";
inline constexpr const char kDownloadFailedText[] = "下载文件失败: ";
inline constexpr const char kFirmwareThreadErrorText[] = "下载C3.bin出错: ";
