// HttpClient: HTTP and HTTPS requests and downloads to the version and firmware service.
// WinINet on Windows, libcurl elsewhere; every call opens and closes its own handles.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

inline constexpr const char kHttpUserAgent[] = "Korvel/1.0";
// Sent with every request made by sendRequest, GET included.
inline constexpr const char kHttpRequestHeader[] = "Content-Type: application/x-www-form-urlencoded\r\n";
inline constexpr std::uint16_t kHttpDefaultPort = 80;
inline constexpr std::uint16_t kHttpsDefaultPort = 443;

// Connect, send and receive limits. A receive limit bounds each wait for data, not the whole
// transfer, so a long download on a slow line still completes.
struct HttpTimeouts {
    std::chrono::milliseconds download{30000};  // = 30 s: downloadFile
    std::chrono::milliseconds request{10000};   // = 10 s: sendRequest and get
};

class HttpClient {
public:
    // `caFile`: a PEM file of the certificate authorities an https server's certificate must
    // chain to instead of the system's (tests trust a certificate made at test time); empty:
    // the system's. Used by libcurl; WinINet always checks against the system's store.
    // Certificates are always checked.
    explicit HttpClient(HttpTimeouts timeouts = HttpTimeouts{}, std::string caFile = {})
        : timeouts(timeouts), caFile(std::move(caFile)) {}

    // GETs `url` (no cache, agent "Korvel/1.0") and stores the body in `filePath`. The body goes to
    // a temporary file beside `filePath` that replaces it only when the server answered 200 and
    // the whole body arrived (all of Content-Length when the server sent one). On false the old
    // file is as it was and no new file appears. Blocks; any thread.
    bool downloadFile(const std::string& url, const std::string& filePath) const;

    // GET whose only success is status 200, over TLS for an "https://" URL (port 443 unless
    // given) and plain HTTP otherwise. On false `error` holds the reason; for another status
    // `body` holds what the server sent. Blocks; any thread.
    bool get(const std::string& url, std::string& body, std::string& error) const;

    // One plain HTTP request to `host` ("name" or "name:port"; port 80 unless given) for `path`. True when a
    // complete response arrived, whatever its status; `response` is its body. On false `error`
    // is one of the texts below followed by the system's or the library's message.
    bool sendRequest(const std::string& host, const std::string& path, const std::string& method,
                     const std::string& body, std::string& response, std::uint32_t& status,
                     std::string& error) const;

    // "scheme://host/path?query" -> host, "/path?query". The scheme is not examined; without a
    // "/" after the host the path is "/"; a port stays in the host. False for an empty URL or an
    // empty host.
    static bool parseUrl(const std::string& url, std::string& host, std::string& path);

    // "name" -> (name, defaultPort); "name:8080" -> (name, 8080); "[::1]:8080" -> ("::1", 8080).
    // False for an empty name, characters no host name has, or a port outside 1..65535.
    static bool splitHost(const std::string& host, std::string& name, std::uint16_t& port,
                          std::uint16_t defaultPort = kHttpDefaultPort);

    // True for a URL whose scheme is https (in any case).
    static bool isHttpsUrl(const std::string& url);

private:
    // Receives one piece of a download's body; false stops the transfer.
    using BodySink = std::function<bool(std::string_view piece)>;

    // Defined in http_client_win32.cpp and http_client_posix.cpp. GETs `url` and hands the body
    // to `sink` piece by piece, only once the status is known to be 200. True only when the
    // status was 200, the body arrived whole and the sink took every piece.
    bool fetchBody(const std::string& url, const BodySink& sink) const;
    // sendRequest with the choice of TLS.
    bool request(const std::string& host, const std::string& path, const std::string& method,
                 const std::string& body, bool secure, std::string& response, std::uint32_t& status,
                 std::string& error) const;
    // The request itself, after `host` was split; the error texts are set here.
    bool performRequest(const std::string& hostName, std::uint16_t port, const std::string& path,
                        const std::string& method, const std::string& body, bool secure,
                        std::string& response, std::uint32_t& status, std::string& error) const;

    HttpTimeouts timeouts;
    std::string caFile;
};

// Texts of the failures of sendRequest and get.
inline constexpr const char kHttpInitFailedText[] = "初始化Internet连接失败";
inline constexpr const char kHttpConnectFailedText[] = "连接服务器失败: ";
inline constexpr const char kHttpOpenRequestFailedText[] = "创建请求失败: ";
inline constexpr const char kHttpSendFailedText[] = "发送请求失败: ";
inline constexpr const char kHttpStatusQueryFailedText[] = "获取响应状态码失败: ";
inline constexpr const char kHttpReceiveFailedText[] = "接收响应失败: ";
inline constexpr const char kHttpIncompleteBodyText[] = "响应不完整";
inline constexpr const char kHttpInvalidUrlText[] = "无效的URL格式";
inline constexpr const char kHttpBadStatusText[] = "服务器返回错误状态码: ";
