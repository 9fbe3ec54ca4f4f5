// Shared half of HttpClient: URL splitting, GET, and the download that replaces a file only
// when the transfer is complete.
#include "net/http_client.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

namespace fs = std::filesystem;

namespace {

// The path is built from a u8string so the bytes are taken as UTF-8 rather than in the platform's
// narrow encoding.
fs::path pathFromUtf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

// A name beside `target` that no other download uses, so concurrent downloads never share it.
fs::path temporaryBeside(const fs::path& target) {
    // The atomic counter separates calls in this process; the random salt separates processes
    // writing beside the same target, e.g. "fw.bin.part-<salt>-0".
    static std::atomic<unsigned> counter{0};
    static const unsigned processSalt = std::random_device{}();
    fs::path name = target;
    name += ".part-" + std::to_string(processSalt) + "-" + std::to_string(counter++);
    return name;
}

bool isHostNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

bool isIpv6Char(char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
           c == '.';
}

}  // namespace

bool HttpClient::parseUrl(const std::string& url, std::string& host, std::string& path) {
    if (url.empty())
        return false;
    std::string_view rest(url);
    // Only the text before the first "://" is dropped; without one the whole URL is taken as host
    // and path.
    const std::size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos)
        rest.remove_prefix(scheme + 3);
    const std::size_t slash = rest.find('/');
    host.assign(rest.substr(0, slash));
    path.assign(slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash));
    return !host.empty();
}

bool HttpClient::isHttpsUrl(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size())
        return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const char c = url[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i])
            return false;
    }
    return true;
}

bool HttpClient::splitHost(const std::string& host, std::string& name, std::uint16_t& port,
                           std::uint16_t defaultPort) {
    std::string portText;
    // Bracket form: only ":port" may follow ']', and the name must hold a colon, so "[::1]:8080"
    // gives "::1" and 8080 while "[host]" is refused.
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string::npos)
            return false;
        name = host.substr(1, close - 1);
        const std::string after = host.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return false;
            portText = after.substr(1);
            if (portText.empty())
                return false;
        }
        if (name.empty() || name.find(':') == std::string::npos)
            return false;
        for (char c : name)
            if (!isIpv6Char(c))
                return false;
    } else {
        // Without brackets the first colon splits name from port, so an unbracketed IPv6 address
        // such as "::1" leaves an empty name and fails.
        const std::size_t colon = host.find(':');
        name = host.substr(0, colon);
        if (colon != std::string::npos) {
            portText = host.substr(colon + 1);
            if (portText.empty())
                return false;
        }
        if (name.empty())
            return false;
        for (char c : name)
            if (!isHostNameChar(c))
                return false;
    }
    if (portText.empty()) {
        port = defaultPort;
        return true;
    }
    // At most five digits keeps the sum far from overflow; "65536" still passes here and is
    // refused below, and leading zeros as in "00080" give 80.
    if (portText.size() > 5)
        return false;
    unsigned long value = 0;
    for (char c : portText) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

bool HttpClient::sendRequest(const std::string& host, const std::string& path, const std::string& method,
                             const std::string& body, std::string& response, std::uint32_t& status,
                             std::string& error) const {
    return request(host, path, method, body, false, response, status, error);
}

bool HttpClient::request(const std::string& host, const std::string& path, const std::string& method,
                         const std::string& body, bool secure, std::string& response, std::uint32_t& status,
                         std::string& error) const {
    std::string name;
    std::uint16_t port = kHttpDefaultPort;
    // The default port follows the transport: 443 with TLS, 80 without.
    if (!splitHost(host, name, port, secure ? kHttpsDefaultPort : kHttpDefaultPort)) {
        error = std::string(kHttpConnectFailedText) + "无效的主机名或端口: " + host;
        return false;
    }
    return performRequest(name, port, path, method, body, secure, response, status, error);
}

bool HttpClient::get(const std::string& url, std::string& body, std::string& error) const {
    std::string host;
    std::string path;
    if (!parseUrl(url, host, path)) {
        error = kHttpInvalidUrlText;
        return false;
    }
    std::uint32_t status = 0;
    // TLS is chosen from the URL's scheme; parseUrl left any port inside `host` for splitHost to
    // read.
    if (!request(host, path, "GET", std::string(), isHttpsUrl(url), body, status, error))
        return false;
    if (status == 200)
        return true;
    error = std::string(kHttpBadStatusText) + std::to_string(status);
    return false;
}

bool HttpClient::downloadFile(const std::string& url, const std::string& filePath) const {
    const fs::path target = pathFromUtf8(filePath);
    const fs::path temporary = temporaryBeside(target);

    // Opened at the first piece, so nothing is created before the server answered 200.
    std::optional<std::ofstream> out;
    bool writeFailed = false;
    // The stream is emplaced only on the first call; later calls report whether that one open
    // succeeded, so a failed open is never retried.
    const auto openTemporary = [&] {
        if (!out)
            out.emplace(temporary, std::ios::binary | std::ios::trunc);
        return out->is_open();
    };
    // A false return stops fetchBody's transfer; writeFailed keeps the write failure for the
    // checks below.
    const BodySink sink = [&](std::string_view piece) {
        if (!openTemporary()) {
            writeFailed = true;
            return false;
        }
        out->write(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (!*out)
            writeFailed = true;
        return !writeFailed;
    };

    // Short-circuit order matters: openTemporary runs last and only after a successful fetch,
    // creating an empty file for a 200 with no body and nothing at all when the fetch failed.
    bool complete = fetchBody(url, sink) && !writeFailed && openTemporary();  // an empty body is a file too
    if (out) {
        out->close();
        // close flushes the buffer, so a write error that surfaces only then still marks the
        // download incomplete.
        complete = complete && !out->fail();
    }
    std::error_code ec;
    if (complete) {
        // rename replaces an existing file at the target; if it fails, the temporary is removed
        // below and the old file stays.
        fs::rename(temporary, target, ec);
        if (!ec)
            return true;
    }
    // `out` is set once a piece or the final open tried to create the file; the error_code form
    // keeps removal from throwing.
    if (out)
        fs::remove(temporary, ec);
    return false;
}
