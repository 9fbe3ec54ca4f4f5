// WinINet half of HttpClient (Windows): every call opens its own handles and closes them.
#include "net/http_client.hpp"

#include <windows.h>
#include <wininet.h>

#include <optional>
#include <vector>

#include "platform/text_encoding.hpp"

namespace {

// Closes a WinINet handle on every path; declared root, connection, request, they close in reverse.
class InternetHandle {
public:
    explicit InternetHandle(HINTERNET handle) : handle(handle) {}
    ~InternetHandle() {
        if (handle != nullptr)
            InternetCloseHandle(handle);
    }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    explicit operator bool() const { return handle != nullptr; }
    HINTERNET get() const { return handle; }

private:
    HINTERNET handle;
};

// The system's text for `code`, as it comes (closing line break included); empty when there
// is none. WinINet's own codes (12xxx) have their texts in wininet.dll, not in the system table.
std::string systemMessage(DWORD code) {
    HMODULE wininet = GetModuleHandleW(L"wininet.dll");
    DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    if (wininet != nullptr)
        flags |= FORMAT_MESSAGE_FROM_HMODULE;
    wchar_t buffer[256];
    const DWORD length = FormatMessageW(flags, wininet, code, 0, buffer, 256, nullptr);
    return wideToUtf8(std::wstring(buffer, length));
}

std::string lastErrorMessage() {
    return systemMessage(GetLastError());
}

// Set on the root handle, and again on each request: Windows hands the root's time-outs down to
// its requests, wine does not and would wait for a silent server forever.
void setTimeouts(HINTERNET handle, std::chrono::milliseconds timeout) {
    DWORD value = static_cast<DWORD>(timeout.count());
    InternetSetOptionA(handle, INTERNET_OPTION_CONNECT_TIMEOUT, &value, sizeof(value));
    InternetSetOptionA(handle, INTERNET_OPTION_SEND_TIMEOUT, &value, sizeof(value));
    InternetSetOptionA(handle, INTERNET_OPTION_RECEIVE_TIMEOUT, &value, sizeof(value));
}

// Splits an http: or https: URL; anything else (ftp:, file:) is refused.
bool crackHttpUrl(const std::string& url, std::string& host, INTERNET_PORT& port, std::string& path, bool& secure) {
    std::vector<char> hostBuffer(url.size() + 1);
    std::vector<char> pathBuffer(url.size() + 1);
    std::vector<char> extraBuffer(url.size() + 1);
    URL_COMPONENTSA parts{};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = hostBuffer.data();
    parts.dwHostNameLength = static_cast<DWORD>(hostBuffer.size());
    parts.lpszUrlPath = pathBuffer.data();
    parts.dwUrlPathLength = static_cast<DWORD>(pathBuffer.size());
    parts.lpszExtraInfo = extraBuffer.data();
    parts.dwExtraInfoLength = static_cast<DWORD>(extraBuffer.size());
    if (!InternetCrackUrlA(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
        return false;
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
        return false;
    host.assign(parts.lpszHostName, parts.dwHostNameLength);
    path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty() || path.front() != '/')
        path.insert(path.begin(), '/');
    port = parts.nPort;
    secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    return !host.empty();
}

bool queryStatus(HINTERNET request, DWORD& status) {
    DWORD size = sizeof(status);
    return HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr) != FALSE;
}

// Content-Length as sent, or nothing (chunked bodies and bodies ended by closing have none).
std::optional<unsigned long long> contentLength(HINTERNET request) {
    char text[32] = {};
    DWORD size = sizeof(text) - 1;
    if (!HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH, text, &size, nullptr) || size == 0)
        return std::nullopt;
    unsigned long long value = 0;
    for (DWORD i = 0; i < size; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned long long>(text[i] - '0');
    }
    return value;
}

// INTERNET_FLAG_RELOAD: always from the server; NO_CACHE_WRITE: nor kept in the system cache.
constexpr DWORD kNoCacheFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE;

}  // namespace

bool HttpClient::fetchBody(const std::string& url, const BodySink& sink) const {
    std::string host;
    std::string path;
    INTERNET_PORT port = 0;
    bool secure = false;
    if (!crackHttpUrl(url, host, port, path, secure))
        return false;
    InternetHandle root(InternetOpenA(kHttpUserAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    if (!root)
        return false;
    setTimeouts(root.get(), timeouts.download);
    // The request is opened by hand rather than with InternetOpenUrlA so that its time-outs can be
    // set before it is sent (see setTimeouts).
    InternetHandle connection(InternetConnectA(root.get(), host.c_str(), port, nullptr, nullptr,
                                               INTERNET_SERVICE_HTTP, 0, 0));
    if (!connection)
        return false;
    const DWORD flags = kNoCacheFlags | (secure ? INTERNET_FLAG_SECURE : 0);
    InternetHandle request(HttpOpenRequestA(connection.get(), "GET", path.c_str(), nullptr, nullptr, nullptr, flags, 0));
    if (!request)
        return false;
    setTimeouts(request.get(), timeouts.download);
    if (!HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0))
        return false;
    DWORD status = 0;
    if (!queryStatus(request.get(), status) || status != 200)
        return false;
    const std::optional<unsigned long long> expected = contentLength(request.get());

    char buffer[8192];
    unsigned long long total = 0;
    for (;;) {
        DWORD received = 0;
        if (!InternetReadFile(request.get(), buffer, sizeof(buffer), &received))
            return false;
        if (received == 0)
            break;
        total += received;
        if (!sink(std::string_view(buffer, received)))
            return false;
    }
    // WinINet reports a connection closed early as a normal end of data.
    return !expected || *expected == total;
}

bool HttpClient::performRequest(const std::string& hostName, std::uint16_t port, const std::string& path,
                                const std::string& method, const std::string& body, bool secure,
                                std::string& response, std::uint32_t& status, std::string& error) const {
    InternetHandle root(InternetOpenA(kHttpUserAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    if (!root) {
        error = kHttpInitFailedText;
        return false;
    }
    setTimeouts(root.get(), timeouts.request);
    InternetHandle connection(InternetConnectA(root.get(), hostName.c_str(), port, nullptr, nullptr,
                                               INTERNET_SERVICE_HTTP, 0, 0));
    if (!connection) {
        error = std::string(kHttpConnectFailedText) + lastErrorMessage();
        return false;
    }
    const DWORD flags = kNoCacheFlags | (secure ? INTERNET_FLAG_SECURE : 0);
    InternetHandle request(HttpOpenRequestA(connection.get(), method.c_str(), path.c_str(), nullptr, nullptr,
                                            nullptr, flags, 0));
    if (!request) {
        error = std::string(kHttpOpenRequestFailedText) + lastErrorMessage();
        return false;
    }
    setTimeouts(request.get(), timeouts.request);
    void* optional = body.empty() ? nullptr : const_cast<char*>(body.data());
    if (!HttpSendRequestA(request.get(), kHttpRequestHeader, static_cast<DWORD>(-1), optional,
                          static_cast<DWORD>(body.size()))) {
        error = std::string(kHttpSendFailedText) + lastErrorMessage();
        return false;
    }
    DWORD code = 0;
    if (!queryStatus(request.get(), code)) {
        error = std::string(kHttpStatusQueryFailedText) + lastErrorMessage();
        return false;
    }
    const bool hasBody = method != "HEAD" && code >= 200 && code != 204 && code != 304;
    const std::optional<unsigned long long> expected = hasBody ? contentLength(request.get()) : std::nullopt;

    std::string received;
    char buffer[4096];
    for (;;) {
        DWORD count = 0;
        if (!InternetReadFile(request.get(), buffer, sizeof(buffer), &count)) {
            error = std::string(kHttpReceiveFailedText) + lastErrorMessage();
            return false;
        }
        if (count == 0)
            break;
        received.append(buffer, count);
    }
    if (expected && *expected != received.size()) {
        error = std::string(kHttpReceiveFailedText) + kHttpIncompleteBodyText;
        return false;
    }
    status = code;
    response = std::move(received);
    return true;
}
