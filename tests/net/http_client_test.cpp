// HttpClient against a loopback server: statuses, slow, cut-off and silent servers, what the
// server receives, and downloads that replace a file only when complete.
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/net/loopback_server.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// Only for tests where a silent server must fail: short enough to fail quickly.
HttpTimeouts shortTimeouts() {
    // Both HttpTimeouts fields get 400 ms, so a server that never answers fails a test in well
    // under a second instead of after the defaults checked below.
    return HttpTimeouts{std::chrono::milliseconds(400), std::chrono::milliseconds(400)};
}

// Every other test: a success must not hinge on the machine's speed (sanitizers, wine, a busy
// machine), and a server that answers at once makes a failure quick anyway.
HttpTimeouts generousTimeouts() {
    // 30 s for both fields covers the largest pause used in these tests (150 ms) many times over,
    // so only a real fault can make a success case time out.
    return HttpTimeouts{std::chrono::seconds(30), std::chrono::seconds(30)};
}

// Builds a 200 head with Connection: close. An empty contentLength leaves out Content-Length, so
// the body must be framed by closing the connection or by chunking. `extra` goes in before
// Content-Length and must end in its own CRLF. For example, head("10") gives "HTTP/1.1 200
// OK\r\nConnection: close\r\nContent-Length: 10\r\n\r\n".
std::string head(const std::string& contentLength, const std::string& extra = "") {
    std::string text = "HTTP/1.1 200 OK\r\nConnection: close\r\n" + extra;
    if (!contentLength.empty())
        text += "Content-Length: " + contentLength + "\r\n";
    // The empty line ends the head, so callers append body bytes directly after the result.
    return text + "\r\n";
}

// The names in `dir`, to see that no temporary file stayed behind.
std::vector<std::string> listDir(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    // directory_iterator yields entries in no set order, so the names are sorted before being
    // compared with an exact vector.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(HttpTimeouts, DefaultsAreThirtyAndTenSeconds) {
    EXPECT_EQ(HttpTimeouts{}.download, 30s);
    EXPECT_EQ(HttpTimeouts{}.request, 10s);
}

TEST(HttpClientParseUrl, SplitsHostAndPath) {
    const struct {
        const char* url;
        bool ok;
        const char* host;
        const char* path;
    } cases[] = {
        {"x://h/a/b?q=1", true, "h", "/a/b?q=1"},
        {"h", true, "h", "/"},
        {"x://", false, "", ""},
        {"", false, "", ""},
        {"x://h:8080/p", true, "h:8080", "/p"},
        {"http://example.com", true, "example.com", "/"},
        {"http://example.com/", true, "example.com", "/"},
        {"/only/a/path", false, "", ""},
        {"a://b://c/d", true, "b:", "//c/d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // These are preset to "?" so a successful parse that forgot to write its outputs cannot
        // match the expected values.
        std::string host = "?";
        std::string path = "?";
        EXPECT_EQ(HttpClient::parseUrl(c.url, host, path), c.ok);
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(path, c.path);
        }
    }
}

// The default port is 80. A bracketed IPv6 address comes back without its brackets. Port 0, ports
// above 65535, trailing non-digits, a sign, a user part, a query and unbalanced or trailing
// bracket text are all rejected.
TEST(HttpClientSplitHost, KeepsAnExplicitPort) {
    const struct {
        const char* host;
        bool ok;
        const char* name;
        std::uint16_t port;
    } cases[] = {
        {"h", true, "h", 80},
        {"h:8080", true, "h", 8080},
        {"127.0.0.1:65535", true, "127.0.0.1", 65535},
        {"my-host_1.example", true, "my-host_1.example", 80},
        {"[::1]:8080", true, "::1", 8080},
        {"[::1]", true, "::1", 80},
        {"", false, "", 0},
        {":8080", false, "", 0},
        {"h:", false, "", 0},
        {"h:0", false, "", 0},
        {"h:65536", false, "", 0},
        {"h:80a", false, "", 0},
        {"h:-1", false, "", 0},
        {"user@h", false, "", 0},
        {"h?x", false, "", 0},
        {"[::1", false, "", 0},
        {"[::1]x", false, "", 0},
        {"[h]", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        std::string name;
        std::uint16_t port = 0;
        EXPECT_EQ(HttpClient::splitHost(c.host, name, port), c.ok);
        if (c.ok) {
            EXPECT_EQ(name, c.name);
            EXPECT_EQ(port, c.port);
        }
    }
    // https: 443 unless given
    std::string name;
    std::uint16_t port = 0;
    // The fourth argument is the port used when the host gives none; an explicit port still wins,
    // as 8443 shows.
    EXPECT_TRUE(HttpClient::splitHost("h", name, port, kHttpsDefaultPort));
    EXPECT_EQ(port, 443);
    EXPECT_TRUE(HttpClient::splitHost("h:8443", name, port, kHttpsDefaultPort));
    EXPECT_EQ(port, 8443);
}

TEST(HttpClientGet, ReturnsTheBodyOfA200AndSendsAgentAndHeaderLine) {
    // The responder ignores the request. The body ends in CRLF to show that get returns the bytes
    // unchanged, without trimming.
    LoopbackServer server([](const std::string&) { return Reply::complete(200, "1.1.0\r\n"); });
    const HttpClient client(generousTimeouts());
    std::string body;
    std::string error;
    ASSERT_TRUE(client.get(server.baseUrl() + "/burn/ver?x=1", body, error)) << error;
    EXPECT_EQ(body, "1.1.0\r\n");

    // requests() copies the list under the server's mutex. Exactly one entry means the client
    // connected once and did not retry.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& request = requests[0];
    // rfind(x, 0) can only match at position 0, so it returns 0 exactly when the request starts
    // with x: a prefix test.
    EXPECT_EQ(request.rfind("GET /burn/ver?x=1 HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nUser-Agent: Korvel/1.0\r\n"), std::string::npos) << request;
    // Even a GET with no body carries the form content type.
    EXPECT_NE(request.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos)
        << request;
    // The port is not 80, so the Host line must carry it after the address.
    EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port())), std::string::npos)
        << request;
}

// A non-200 status makes get return false with an error naming the code, but the page still lands
// in `body`.
TEST(HttpClientGet, AnotherStatusFailsAndKeepsThePage) {
    LoopbackServer server([](const std::string&) { return Reply::complete(404, "<html>not here</html>"); });
    const HttpClient client(generousTimeouts());
    std::string body;
    std::string error;
    EXPECT_FALSE(client.get(server.baseUrl() + "/burn/ver", body, error));
    EXPECT_EQ(error, "服务器返回错误状态码: 404");
    EXPECT_EQ(body, "<html>not here</html>");
}

// The steps send 5 body bytes, pause, then 3, pause, then 2: 10 in all, matching Content-Length
// 10. The client must keep reading across the pauses rather than stop at the first gap.
TEST(HttpClientGet, WaitsForASlowBody) {
    LoopbackServer server([](const std::string&) {
        return Reply{{{head("10") + "01234", 150ms}, {"567", 150ms}, {"89", 0ms}}, false};
    });
    const HttpClient client(generousTimeouts());
    std::string body;
    std::string error;
    ASSERT_TRUE(client.get(server.baseUrl() + "/", body, error)) << error;
    EXPECT_EQ(body, "0123456789");
}

TEST(HttpClientGet, FailuresCarryTheirText) {
    // cutOff promises 100 body bytes and sends 10, then handle returns and the connection closes.
    // silent has no steps and hangs, so its socket stays open and mute until the server is
    // destroyed.
    LoopbackServer cutOff([](const std::string&) { return Reply{{{head("100") + "0123456789", 0ms}}, false}; });
    LoopbackServer silent([](const std::string&) { return Reply{{}, true}; });
    // The port was bound once and released, so a connection attempt is refused.
    const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/";
    const struct {
        const char* name;
        std::string url;
        const char* errorPrefix;
    } cases[] = {
        {"body cut off", cutOff.baseUrl() + "/", "接收响应失败: "},
        {"server never answers", silent.baseUrl() + "/", "发送请求失败: "},
        {"nothing listens", refusedUrl, "发送请求失败: "},
        {"empty url", "", "无效的URL格式"},
        {"host with user part", "http://user@127.0.0.1/", "连接服务器失败: "},
        {"port out of range", "http://127.0.0.1:70000/", "连接服务器失败: "},
    };
    // Short timeouts keep the silent case to about 400 ms. A silent server and a refused port both
    // fail with the same prefix, while a malformed host (a user part, port 70000) gets a third
    // prefix.
    const HttpClient client(shortTimeouts());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body;
        std::string error;
        EXPECT_FALSE(client.get(c.url, body, error));
        // The error must start with the expected prefix; the full text is printed on a mismatch.
        EXPECT_EQ(error.rfind(c.errorPrefix, 0), 0u) << error;
    }
}

// What reaches a server from a GET of an https URL: a TLS handshake record (content type 22,
// version 3.x), never a plain request. The server closes each connection after its first bytes,
// so the GET fails (WinINet may try again: every attempt is answered the same way).
TEST(HttpClientGet, AnHttpsUrlSpeaksTls) {
    // Both spellings are tried, so scheme matching has to ignore case.
    for (const char* scheme : {"https", "HTTPS"}) {
        SCOPED_TRACE(scheme);
        std::uint16_t port = 0;
        // A hand-built listener is used instead of LoopbackServer. readRequest waits for
        // "\r\n\r\n", which a handshake never contains, and this test needs the raw first bytes of
        // every connection.
        const loopback::Socket listener = loopback::listenOnLoopback(port);
        ASSERT_NE(listener, loopback::kInvalidSocket);
        std::atomic<bool> clientDone{false};
        std::vector<std::string> firstBytes;  // of each connection
        std::thread server([&] {
            // Polling every 20 ms lets the loop notice clientDone soon after get returns. It may
            // accept several connections if the client retries.
            while (!clientDone) {
                if (!loopback::waitReadable(listener, 20))
                    continue;
                const loopback::Socket client = loopback::acceptClient(listener);
                char buffer[16];
                std::string bytes;
                // Only the first read of up to 16 bytes is kept, which is enough for the two bytes
                // checked. A connection that sends nothing within 30 s records an empty string,
                // and that empty string then fails the size check.
                if (loopback::waitReadable(client, 30000)) {
                    const long count = loopback::receiveSome(client, buffer, sizeof(buffer));
                    if (count > 0)
                        bytes.assign(buffer, static_cast<std::size_t>(count));
                }
                // firstBytes is written only by this thread; the main thread reads it after join,
                // which orders the accesses.
                firstBytes.push_back(bytes);
                loopback::closeSocket(client);
            }
        });
        std::string body;
        std::string error;
        const bool answered = HttpClient(generousTimeouts())
                                  .get(std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/burn/ver", body,
                                       error);
        // This is set only after get has returned. The server loop then exits within one 20 ms
        // poll, and join completes before firstBytes is read.
        clientDone = true;
        server.join();
        loopback::closeSocket(listener);
        EXPECT_FALSE(answered);
        ASSERT_FALSE(firstBytes.empty());
        for (const std::string& bytes : firstBytes) {
            // Every recorded connection, including any retry, must start with the two bytes
            // checked below.
            ASSERT_GE(bytes.size(), 2u) << bytes;
            EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x16u) << bytes;
            EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x03u) << bytes;
        }
    }
}

TEST(HttpClientIsHttpsUrl, LooksAtTheSchemeOnly) {
    const struct {
        const char* url;
        bool https;
    } cases[] = {
        {"https://h/", true}, {"HttpS://h", true}, {"http://h/https://", false},
        {"https:/h", false},  {"", false},         {"h/https://x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(HttpClient::isHttpsUrl(c.url), c.https);
    }
}

// sendRequest takes host-with-port, path, method and body separately, and reports the status apart
// from the response body. A 201 still counts as success here.
TEST(HttpClientSendRequest, SendsMethodBodyAndHeaderLineToTheGivenPort) {
    LoopbackServer server([](const std::string&) { return Reply::complete(201, "made"); });
    const HttpClient client(generousTimeouts());
    std::string response;
    std::uint32_t status = 0;
    std::string error;
    ASSERT_TRUE(client.sendRequest("127.0.0.1:" + std::to_string(server.port()), "/records", "POST", "a=1&b=2",
                                   response, status, error))
        << error;
    EXPECT_EQ(status, 201u);
    EXPECT_EQ(response, "made");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("POST /records HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_NE(requests[0].find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
    // 7 is the length of "a=1&b=2".
    EXPECT_NE(requests[0].find("\r\nContent-Length: 7\r\n"), std::string::npos) << requests[0];
    // readRequest stops exactly at head end plus Content-Length, so the body is the last 7
    // recorded bytes.
    EXPECT_EQ(requests[0].substr(requests[0].size() - 7), "a=1&b=2");
}

TEST(HttpClientDownload, StoresTheBodyByteForByteAndReplacesAnOldFile) {
    std::string bytes;
    // 37 is odd, so i*37 runs through all 256 byte values in each block of 256 consecutive i.
    // Within a block, i/256 is constant and only shifts the order. For example, i = 0 gives 0 and
    // i = 1 gives 37.
    for (int i = 0; i < 20000; ++i)  // several read buffers, every byte value, CR LF and NUL included
        bytes.push_back(static_cast<char>((i * 37 + i / 256) & 0xFF));
    // `bytes` is captured by reference. It is declared before the server, so it outlives the
    // serving thread.
    LoopbackServer server([&](const std::string&) { return Reply::complete(200, bytes); });
    TempDir dir;
    // An existing file forces a replace. listDir then shows that no temporary file was left beside
    // it.
    writeFile(dir / "C3.bin", "old");
    const HttpClient client(generousTimeouts());
    ASSERT_TRUE(client.downloadFile(server.baseUrl() + "/data/C3.bin", (dir / "C3.bin").string()));
    EXPECT_EQ(readFile(dir / "C3.bin"), bytes);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"C3.bin"});

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /data/C3.bin HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_NE(requests[0].find("\r\nUser-Agent: Korvel/1.0\r\n"), std::string::npos) << requests[0];
}

// Three framings of a good body: Content-Length 0, no length ended by closing the connection, and
// chunked, where "3\r\nabc\r\n" is one 3-byte chunk and "0\r\n\r\n" ends the body.
TEST(HttpClientDownload, CompleteBodiesOfEveryFraming) {
    const struct {
        const char* name;
        Reply reply;
    } cases[] = {
        {"empty body", Reply::complete(200, "")},
        {"ended by close", Reply{{{head(""), 50ms}, {"abc", 0ms}}, false}},
        {"chunked", Reply{{{head("", "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n", 50ms}, {"0\r\n\r\n", 0ms}},
                          false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // `c` is captured by reference. That is safe because the server is destroyed at the end of
        // each iteration, before `c` moves on.
        LoopbackServer server([&](const std::string&) { return c.reply; });
        TempDir dir;
        EXPECT_TRUE(HttpClient(generousTimeouts()).downloadFile(server.baseUrl() + "/f", (dir / "f").string()));
        // The expected content is chosen by case name: empty for the empty body, "abc" for the
        // other two.
        EXPECT_EQ(readFile(dir / "f"), std::string(c.name) == "empty body" ? "" : "abc");
    }
}

// A chunked body cut short is not among the cases: WinINet reports it as a normal end of data.
TEST(HttpClientDownload, FailedTransfersKeepTheOldFileAndLeaveNothingNew) {
    const std::string page = "<html><body>404 Not Found</body></html>";
    // "cut short" sends 3000 of 5000 bytes. "after a pause" sends 6 of 100 across a pause. "silent
    // after the head" sends 3 of 10 and then hangs, so only a timeout ends it. A 204 is not a 200,
    // so it also fails.
    const struct {
        const char* name;
        Reply reply;
    } cases[] = {
        {"status 404", Reply::complete(404, page)},
        {"status 500", Reply::complete(500, page)},
        {"status 204", Reply{{{"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", 0ms}}, false}},
        {"cut short", Reply{{{head("5000") + std::string(3000, 'x'), 0ms}}, false}},
        {"cut short after a pause", Reply{{{head("100") + "abc", 100ms}, {"def", 0ms}}, false}},
        {"silent after the head", Reply{{{head("10") + "abc", 0ms}}, true}},
        {"never answers", Reply{{}, true}},
    };
    // Each of the 7 cases runs with and without an old file: 14 downloads.
    for (const bool withOldFile : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (withOldFile ? ", old file" : ", no file"));
            LoopbackServer server([&](const std::string&) { return c.reply; });
            TempDir dir;
            if (withOldFile)
                writeFile(dir / "C3.bin", "old firmware");
            // Two cases hang, so the short timeouts are what let them fail quickly.
            EXPECT_FALSE(HttpClient(shortTimeouts()).downloadFile(server.baseUrl() + "/data/C3.bin",
                                                                  (dir / "C3.bin").string()));
            if (withOldFile) {
                EXPECT_EQ(readFile(dir / "C3.bin"), "old firmware");
                EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"C3.bin"});
            } else {
                // Without an old file, a failure must leave nothing behind: no partial, empty or
                // temporary file.
                EXPECT_TRUE(listDir(dir.path()).empty());
            }
        }
    }
}

TEST(HttpClientDownload, FailsWithoutAServer) {
    TempDir dir;
    const std::string url = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/data/C3.bin";
    EXPECT_FALSE(HttpClient(generousTimeouts()).downloadFile(url, (dir / "C3.bin").string()));
    // A refused connection must not create the target file either.
    EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST(HttpClientDownload, IntoAMissingFolderFailsAfterContactingTheServer) {
    LoopbackServer server([](const std::string&) { return Reply::complete(200, "abc"); });
    TempDir dir;
    // The target folder does not exist, so the write must fail. The download is still expected to
    // fail cleanly.
    EXPECT_FALSE(HttpClient(generousTimeouts()).downloadFile(server.baseUrl() + "/f", (dir / "missing" / "f").string()));
    // One recorded request shows the server was contacted before the write failed.
    EXPECT_EQ(server.requests().size(), 1u);
    // The missing folder is not created as a side effect.
    EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST(HttpClientDownload, RefusesUrlsThatAreNotHttp) {
    TempDir dir;
    writeFile(dir / "secret.txt", "local file");
    const std::string local = (dir / "secret.txt").generic_string();
    const std::string url = (local.front() == '/' ? "file://" : "file:///") + local;
    EXPECT_FALSE(HttpClient(generousTimeouts()).downloadFile(url, (dir / "copy").string()));
    // A refused scheme must not create the destination, even as an empty file.
    EXPECT_FALSE(std::filesystem::exists(dir / "copy"));
}

}  // namespace
