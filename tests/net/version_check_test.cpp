// Version check and firmware downloads against a loopback service.
#include "net/version_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "tests/net/loopback_server.hpp"
#include "tests/net/test_firmware.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::ScopedCurrentDir;
using testing_support::StatusRecorder;
using testing_support::TempDir;
using testing_support::writeFile;

// Success paths get generous limits (sanitizers and wine on a busy machine are slow); tests
// that expect a silent server to fail pass short ones.
ServiceEndpoints endpointsOf(const std::string& baseUrl, HttpTimeouts timeouts = HttpTimeouts{30s, 30s}) {
    // Starts from a default ServiceEndpoints, so any field not set here, such as caFile, keeps its
    // default value. Only the two URLs and the timeouts are pointed at the given base URL.
    ServiceEndpoints service;
    service.versionUrl = baseUrl + "/burn/ver";
    service.firmwareUrl = baseUrl + "/data/C3.bin";
    service.timeouts = timeouts;
    return service;
}

// Builds a URL on a loopback port taken from unusedLoopbackPort. The tests that use it expect the
// request to fail to send, because nothing answers there.
std::string unreachableBaseUrl() {
    return "http://127.0.0.1:" + std::to_string(unusedLoopbackPort());
}

// The names are sorted because directory_iterator visits entries in an unspecified order. The
// tests compare the sorted list to show that no partial or temporary file is left next to C3.bin.
std::vector<std::string> listDir(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A working directory with "tmpdata", as start-up leaves it.
struct WorkDir {
    // dir is declared before cwd, so the temporary directory exists when cwd is built from its
    // path. Members are destroyed in reverse order, so cwd goes before dir does.
    TempDir dir;
    ScopedCurrentDir cwd{dir.path()};
    // firmwareFilePath() is the relative path tmpdata/C3.bin (checked in the defaults test).
    // Creating tmpdata here makes the code under test write inside this temporary directory.
    WorkDir() { fs::create_directory(dir / "tmpdata"); }
    fs::path firmware() const { return dir / "tmpdata" / "C3.bin"; }
};

TEST(ServiceEndpoints, DefaultsToTheBuildsServiceUrls) {
    const ServiceEndpoints service;
    EXPECT_EQ(service.versionUrl, AppState::serviceBaseUrl() + "/burn/ver");
    EXPECT_EQ(service.firmwareUrl, AppState::serviceBaseUrl() + "/data/C3.bin");
    // Only the default request timeout is checked here; endpointsOf replaces both timeouts for the
    // other tests.
    EXPECT_EQ(service.timeouts.request, 10s);
    EXPECT_EQ(firmwareFilePath(), (fs::path("tmpdata") / "C3.bin").string());
}

TEST(CheckVersion, ComparesTheTrimmedBodyWithTheOwnVersion) {
    // Each case gives the body the server sends, the expected updateRequired and the serverVersion
    // stored afterwards. Leading and trailing spaces, tabs, CR and LF are trimmed, while inner
    // whitespace is kept, so "1.1.0 beta" is a different version. Only bodies that trim to exactly
    // "1.1.0" leave updateRequired false. An empty or all-whitespace body is stored as "" and
    // counts as a new version.
    const struct {
        std::string body;
        bool updateRequired;
        const char* serverVersion;
    } cases[] = {
        {"1.1.0\r\n", false, "1.1.0"},
        {"1.1.0", false, "1.1.0"},
        {" \t1.1.0\n\r ", false, "1.1.0"},
        {"1.1.0 beta", true, "1.1.0 beta"},
        {"1.0.9", true, "1.0.9"},
        {"1.2.0\r\n", true, "1.2.0"},
        {"", true, ""},
        {" \r\n\t", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("body \"" + c.body + "\"");
        // A fresh server is started for each case, so requests() holds only this case's request.
        LoopbackServer server([&](const std::string&) { return Reply::complete(200, c.body); });
        StatusRecorder status;
        // The flag is set to the opposite of the expected result first. The later assertion
        // therefore shows that checkVersion wrote the flag, rather than a stale value happening to
        // match.
        AppState::updateRequired = !c.updateRequired;
        // checkVersion returns true whenever the request succeeds, whether or not an update is
        // needed. Only a failed request gives false (see the next test).
        EXPECT_TRUE(checkVersion(endpointsOf(server.baseUrl())));
        EXPECT_EQ(AppState::updateRequired.load(), c.updateRequired);
        EXPECT_EQ(AppState::serverVersion, c.serverVersion);
        // A status message appears only when an update is required; a matching version produces no
        // message.
        if (c.updateRequired)
            EXPECT_EQ(status.messages(),
                      std::vector<std::string>{"检测到新版本: " + std::string(c.serverVersion) + "，请更新程序"});
        else
            EXPECT_TRUE(status.messages().empty());
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        // rfind(prefix, 0) == 0 is a starts-with test. The request line must be a GET of /burn/ver
        // over HTTP/1.1.
        EXPECT_EQ(requests[0].rfind("GET /burn/ver HTTP/1.1\r\n", 0), 0u) << requests[0];
    }
}

TEST(CheckVersion, AFailedCheckRequiresAnUpdateAndShowsTheError) {
    // This server is shared by the table below, so its baseUrl() stays valid for the whole loop.
    LoopbackServer notFound([](const std::string&) { return Reply::complete(404, "<html>no</html>"); });
    const struct {
        const char* name;
        std::string baseUrl;
        const char* errorPrefix;
    } cases[] = {
        {"status 404", notFound.baseUrl(), "服务器返回错误状态码: 404"},
        {"service stopped", unreachableBaseUrl(), "发送请求失败: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StatusRecorder status;
        // Starts false so the assertion shows that the failure itself set updateRequired to true.
        AppState::updateRequired = false;
        EXPECT_FALSE(checkVersion(endpointsOf(c.baseUrl)));
        EXPECT_TRUE(AppState::updateRequired.load());
        // On failure, serverVersion holds the error text instead of a version. The one status
        // message repeats that same text after its own prefix.
        EXPECT_EQ(AppState::serverVersion.rfind(c.errorPrefix, 0), 0u) << AppState::serverVersion;
        EXPECT_EQ(status.messages(), std::vector<std::string>{"版本检查失败: " + AppState::serverVersion});
    }
    // AppState is global, so the flag is reset here; otherwise later tests would start with
    // updateRequired set.
    AppState::updateRequired = false;
}

TEST(EnsureFirmwarePresent, DownloadsAMissingImage) {
    const std::string image = sampleFirmware();
    LoopbackServer server([&](const std::string&) { return Reply::complete(200, image); });
    WorkDir work;
    StatusRecorder status;
    // When the file is missing, the code announces the download once, makes one GET of the
    // firmware path and stores the body byte for byte.
    EXPECT_TRUE(ensureFirmwarePresent(endpointsOf(server.baseUrl())));
    EXPECT_EQ(readFile(work.firmware()), image);
    // Exactly one file remains, so no temporary or partial file is left beside the image.
    EXPECT_EQ(listDir(work.dir / "tmpdata"), std::vector<std::string>{"C3.bin"});
    EXPECT_EQ(status.messages(), std::vector<std::string>{"C3.bin文件不存在，正在从服务器下载..."});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /data/C3.bin HTTP/1.1\r\n", 0), 0u) << requests[0];
}

TEST(EnsureFirmwarePresent, LeavesAPresentFileAloneAndSaysNothing) {
    LoopbackServer server([](const std::string&) { return Reply::complete(200, sampleFirmware()); });
    WorkDir work;
    // Any existing file counts as present; its content is not checked.
    writeFile(work.firmware(), "whatever is there");
    StatusRecorder status;
    EXPECT_TRUE(ensureFirmwarePresent(endpointsOf(server.baseUrl())));
    EXPECT_EQ(readFile(work.firmware()), "whatever is there");
    // No request is made at all when the file exists.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(status.messages().empty());
}

TEST(EnsureFirmwarePresent, UnreachableServiceLeavesNoFileAndOnlyTheFirstMessage) {
    WorkDir work;
    StatusRecorder status;
    // Fails after the announcement. The failed connection adds no message of its own on this path,
    // unlike an invalid image in the next test.
    EXPECT_FALSE(ensureFirmwarePresent(endpointsOf(unreachableBaseUrl())));
    EXPECT_TRUE(listDir(work.dir / "tmpdata").empty());
    EXPECT_EQ(status.messages(), std::vector<std::string>{"C3.bin文件不存在，正在从服务器下载..."});
}

TEST(EnsureFirmwarePresent, AnInvalidImageIsReportedAndNotKept) {
    LoopbackServer server([](const std::string&) { return Reply::complete(200, "<html>portal</html>"); });
    WorkDir work;
    StatusRecorder status;
    EXPECT_FALSE(ensureFirmwarePresent(endpointsOf(server.baseUrl())));
    EXPECT_TRUE(listDir(work.dir / "tmpdata").empty());
    // The body begins with '<', which is reported as the wrong header magic value 0x3C. The
    // rejected body is not left on disk.
    EXPECT_EQ(status.messages(), (std::vector<std::string>{"C3.bin文件不存在，正在从服务器下载...",
                                                           "下载的固件无效: 映像头魔数错误 (0x3C)"}));
}

TEST(EnsureFirmwarePresent, AnUnreadablePathIsReportedByTheStartupThreadBody) {
    WorkDir work;
    // The real tmpdata directory is replaced by a symbolic link named tmpdata that points to
    // itself.
    fs::remove(work.dir / "tmpdata");
    std::error_code ec;
    fs::create_directory_symlink("tmpdata", work.dir / "tmpdata", ec);  // a loop: status gives ELOOP
    if (ec)
        GTEST_SKIP() << "no symbolic links here: " << ec.message();
    std::error_code statusError;
    const fs::file_status loop = fs::status(fs::path("tmpdata") / "C3.bin", statusError);
    // The test runs only where status reports an error other than not_found. Only then does
    // checking for the file fail, instead of seeing a missing file.
    if (!statusError || loop.type() == fs::file_type::not_found)
        GTEST_SKIP() << "a symbolic link loop reads as missing here";
    StatusRecorder status;
    // runStartupFirmwareDownload catches the failure and reports it as a status message instead of
    // throwing. The single message shows that the failing check came before any download
    // announcement.
    runStartupFirmwareDownload(endpointsOf(unreachableBaseUrl()));
    const auto messages = status.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("下载C3.bin出错: ", 0), 0u) << messages[0];
}

TEST(DownloadFirmware, StoresAValidImageByteForByte) {
    const std::string image = sampleFirmware();
    LoopbackServer server([&](const std::string&) { return Reply::complete(200, image); });
    const ServiceEndpoints service = endpointsOf(server.baseUrl());
    // The download runs once into an empty tmpdata and once over a stale file. Both runs must end
    // with exactly the new image and no leftover files.
    for (const bool withOldFile : {false, true}) {
        SCOPED_TRACE(withOldFile ? "replacing an old file" : "no file before");
        WorkDir work;
        if (withOldFile)
            writeFile(work.firmware(), "old");
        StatusRecorder status;
        EXPECT_TRUE(downloadFirmware(firmwareFilePath(), service));
        EXPECT_EQ(readFile(work.firmware()), image);
        EXPECT_EQ(listDir(work.dir / "tmpdata"), std::vector<std::string>{"C3.bin"});
        // Unlike ensureFirmwarePresent, downloadFirmware reports both the start, with the URL, and
        // the success, with the path.
        EXPECT_EQ(status.messages(), (std::vector<std::string>{"开始下载: " + service.firmwareUrl,
                                                               "文件下载成功: " + firmwareFilePath()}));
    }
}

TEST(DownloadFirmware, NothingButACompleteValidImageIsKept) {
    const std::string image = sampleFirmware();
    // A well-formed image from makeFirmwareImage is altered by flipping bit 0 of byte 50, so that
    // it fails the checksum check.
    std::string badChecksum = makeFirmwareImage({{0x40380000, patternBytes(300, 5)}}, false);
    badChecksum[50] ^= 0x01;
    // This response head promises the whole image. The truncated case sends the head with only
    // half of the body as its single piece.
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(image.size()) + "\r\n\r\n";
    const struct {
        const char* name;
        Reply reply;
        const char* lastMessagePrefix;
    } cases[] = {
        {"status 404", Reply::complete(404, "<html>404</html>"), "下载文件失败: "},
        {"status 404 with an image", Reply::complete(404, image), "下载文件失败: "},
        {"truncated", Reply{{{head + image.substr(0, image.size() / 2), 0ms}}, false}, "下载文件失败: "},
        {"html page", Reply::complete(200, "<!DOCTYPE html><html>login</html>"), "下载的固件无效: 映像头魔数错误"},
        {"bad checksum", Reply::complete(200, badChecksum), "下载的固件无效: 校验和错误"},
        {"image without its digest", Reply::complete(200, image.substr(0, image.size() - 32)),
         "下载的固件无效: SHA-256摘要超出文件末尾"},
    };
    // With an old file, a failed download must leave that file unchanged; without one, nothing may
    // appear.
    for (const bool withOldFile : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (withOldFile ? ", old file" : ", no file"));
            LoopbackServer server([&](const std::string&) { return c.reply; });
            WorkDir work;
            if (withOldFile)
                writeFile(work.firmware(), "old firmware");
            StatusRecorder status;
            EXPECT_FALSE(downloadFirmware(firmwareFilePath(), endpointsOf(server.baseUrl())));
            if (withOldFile) {
                EXPECT_EQ(readFile(work.firmware()), "old firmware");
                EXPECT_EQ(listDir(work.dir / "tmpdata"), std::vector<std::string>{"C3.bin"});
            } else {
                EXPECT_TRUE(listDir(work.dir / "tmpdata").empty());
            }
            const auto messages = status.messages();
            // There are always exactly two messages: the start announcement, then the failure
            // reason, which is checked by its prefix.
            ASSERT_EQ(messages.size(), 2u);
            EXPECT_EQ(messages[1].rfind(c.lastMessagePrefix, 0), 0u) << messages[1];
        }
    }
}

TEST(DownloadFirmware, ASecondDownloadWhileOneRunsIsRefused) {
    const std::string image = sampleFirmware();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    LoopbackServer server([&](const std::string&) {
        released.wait();  // holds the first download open
        return Reply::complete(200, image);
    });
    const ServiceEndpoints service = endpointsOf(server.baseUrl());
    WorkDir work;
    StatusRecorder status;

    bool firstResult = false;
    // The first download runs on its own thread and stays blocked inside the server handler until
    // release is set.
    std::thread first([&] { firstResult = downloadFirmware(firmwareFilePath(), service); });
    // Waiting until the server has received the request makes sure the first download is already
    // running before the checks below.
    const bool arrived = server.waitForRequests(1, 10s);
    EXPECT_TRUE(arrived);
    EXPECT_TRUE(isFirmwareDownloadRunning());
    // The first download's start message is dropped, so only the two refusals are compared.
    status.clear();
    // Both entry points are refused while a download runs, each with the same in-progress message.
    // Neither sends a request: the server sees one request in total.
    EXPECT_FALSE(downloadFirmware(firmwareFilePath(), service));
    EXPECT_FALSE(ensureFirmwarePresent(service));
    EXPECT_EQ(status.messages(), (std::vector<std::string>{"C3.bin正在下载中...", "C3.bin正在下载中..."}));
    release.set_value();
    // The thread is joined before firstResult is read, so the read does not race with the thread's
    // write.
    first.join();

    EXPECT_TRUE(firstResult);
    EXPECT_FALSE(isFirmwareDownloadRunning());
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(readFile(work.firmware()), image);
    // Free again once the first one ended.
    EXPECT_TRUE(downloadFirmware(firmwareFilePath(), service));
}

// Against scripts/local_service.py speaking HTTPS with a certificate made at test time, started
// by tests/net/local_service_test.py (Linux). The certificate is trusted through the CA file
// only: without it the check must fail, so certificates are checked.
TEST(LocalService, VersionCheckAndDownloadOverHttps) {
    const char* baseUrl = std::getenv("KORVEL_LOCAL_TLS_URL");
    const char* caFile = std::getenv("KORVEL_LOCAL_TLS_CA");
    const char* folder = std::getenv("KORVEL_LOCAL_SERVICE_DIR");
    if (baseUrl == nullptr || caFile == nullptr || folder == nullptr)
        GTEST_SKIP() << "run by local_service_test.py";
    // The base URL must be HTTPS so that this test really exercises certificate checking through
    // caFile.
    ASSERT_EQ(std::string(baseUrl).rfind("https://", 0), 0u) << baseUrl;
    WorkDir work;
    ServiceEndpoints service = endpointsOf(baseUrl);
    service.caFile = caFile;
    // Both fields start in the failure state, so a passing check is shown by checkVersion
    // overwriting them.
    AppState::updateRequired = true;
    AppState::serverVersion = "";
    // On failure, the streamed serverVersion holds the error text, which explains why the check
    // failed.
    EXPECT_TRUE(checkVersion(service)) << AppState::serverVersion;
    EXPECT_FALSE(AppState::updateRequired.load());
    EXPECT_EQ(AppState::serverVersion, "1.1.0");
    EXPECT_TRUE(ensureFirmwarePresent(service));
    // The downloaded file must equal the C3.bin in the folder the script serves.
    EXPECT_EQ(readFile(work.firmware()), readFile(fs::path(folder) / "C3.bin"));

    // The recorder is created only here, so it counts just the message of the check made without
    // the CA file.
    StatusRecorder status;
    service.caFile.clear();  // the system's authorities do not know the test's certificate
    EXPECT_FALSE(checkVersion(service));
    EXPECT_TRUE(AppState::updateRequired.load());
    ASSERT_EQ(status.messages().size(), 1u);
    EXPECT_EQ(status.messages()[0].rfind("版本检查失败: ", 0), 0u) << status.messages()[0];
}

// Against scripts/local_service.py, started by tests/net/local_service_test.py (Linux).
TEST(LocalService, StartupCheckAndDownloadAgainstTheScript) {
    const char* baseUrl = std::getenv("KORVEL_LOCAL_SERVICE_URL");
    const char* folder = std::getenv("KORVEL_LOCAL_SERVICE_DIR");
    if (baseUrl == nullptr || folder == nullptr)
        GTEST_SKIP() << "run by local_service_test.py";
    WorkDir work;
    const ServiceEndpoints service = endpointsOf(baseUrl);
    AppState::updateRequired = true;
    // This is the plain HTTP case: the same check and download as above, with no CA file.
    EXPECT_TRUE(checkVersion(service));
    EXPECT_FALSE(AppState::updateRequired.load());
    EXPECT_EQ(AppState::serverVersion, "1.1.0");
    EXPECT_TRUE(ensureFirmwarePresent(service));
    EXPECT_EQ(readFile(work.firmware()), readFile(fs::path(folder) / "C3.bin"));
}

}  // namespace
