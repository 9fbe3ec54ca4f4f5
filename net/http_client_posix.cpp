// libcurl half of HttpClient (Linux): one easy handle per call.
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

void initCurlOnce() {
    // curl_global_init is not safe to race with the first easy handle of another thread.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// WinINet's send and receive time-outs bound each wait for data; libcurl only offers a limit on
// the whole transfer or a speed limit in whole seconds, so a progress callback aborts a transfer
// that has moved no byte for the limit once it is connected (the connect time-out covers the rest).
struct InactivityWatch {
    CURL* handle = nullptr;
    std::chrono::milliseconds limit{0};
    Clock::time_point lastActivity = Clock::now();
    curl_off_t lastReceived = 0;
    curl_off_t lastSent = 0;
    bool connected = false;
    bool expired = false;

    void touch() { lastActivity = Clock::now(); }
};

int onProgress(void* data, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* watch = static_cast<InactivityWatch*>(data);
    if (!watch->connected) {
        curl_off_t connectTime = 0;
        if (curl_easy_getinfo(watch->handle, CURLINFO_CONNECT_TIME_T, &connectTime) != CURLE_OK ||
            connectTime == 0)
            return 0;
        watch->connected = true;
        watch->touch();
    }
    if (received != watch->lastReceived || sent != watch->lastSent) {
        watch->lastReceived = received;
        watch->lastSent = sent;
        watch->touch();
        return 0;
    }
    if (Clock::now() - watch->lastActivity > watch->limit) {
        watch->expired = true;
        return 1;
    }
    return 0;
}

size_t onHeader(char*, size_t size, size_t count, void* data) {
    static_cast<InactivityWatch*>(data)->touch();
    return size * count;
}

// Settings shared by downloads and requests.
bool configure(CURL* handle, const std::string& url, std::chrono::milliseconds timeout, const std::string& caFile,
               InactivityWatch& watch, char* errorBuffer) {
    watch.handle = handle;
    watch.limit = timeout;
    // Only where to find the trusted authorities changes; peer and host checks stay on.
    if (!caFile.empty() && curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str()) != CURLE_OK)
        return false;
    return curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK &&
           // Only HTTP: a URL must never make this read a local file or speak another protocol.
           curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
           // WinINet follows redirects by itself; do the same.
           curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_USERAGENT, kHttpUserAgent) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count())) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &onProgress) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &watch) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeader) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_HEADERDATA, &watch) == CURLE_OK;
}

std::string describe(CURLcode code, const char* errorBuffer, const InactivityWatch& watch) {
    if (watch.expired)
        return curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
    if (errorBuffer[0] != '\0')
        return errorBuffer;
    return curl_easy_strerror(code);
}

long responseCode(CURL* handle) {
    long code = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
        return 0;
    return code;
}

struct DownloadState {
    CURL* handle = nullptr;
    const std::function<bool(std::string_view)>* sink = nullptr;
    bool rejected = false;  // another status than 200, or the sink refused a piece
};

size_t onDownloadData(char* data, size_t size, size_t count, void* state) {
    auto* download = static_cast<DownloadState*>(state);
    // Called only for the final response of a redirect chain; its status is known by now.
    if (responseCode(download->handle) != 200 || !(*download->sink)(std::string_view(data, size * count))) {
        download->rejected = true;
        return 0;  // stops the transfer
    }
    return size * count;
}

size_t onResponseData(char* data, size_t size, size_t count, void* response) {
    static_cast<std::string*>(response)->append(data, size * count);
    return size * count;
}

}  // namespace

bool HttpClient::fetchBody(const std::string& url, const BodySink& sink) const {
    initCurlOnce();
    CurlHandle curl(curl_easy_init());
    if (!curl)
        return false;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    InactivityWatch watch;
    DownloadState state{curl.get(), &sink, false};
    if (!configure(curl.get(), url, timeouts.download, caFile, watch, errorBuffer) ||
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &onDownloadData) != CURLE_OK ||
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &state) != CURLE_OK)
        return false;
    // A body shorter than its Content-Length ends in CURLE_PARTIAL_FILE.
    const CURLcode result = curl_easy_perform(curl.get());
    return result == CURLE_OK && !state.rejected && responseCode(curl.get()) == 200;
}

bool HttpClient::performRequest(const std::string& hostName, std::uint16_t port, const std::string& path,
                                const std::string& method, const std::string& body, bool secure,
                                std::string& response, std::uint32_t& status, std::string& error) const {
    initCurlOnce();
    CurlHandle curl(curl_easy_init());
    if (!curl) {
        error = kHttpInitFailedText;
        return false;
    }
    char errorBuffer[CURL_ERROR_SIZE] = {};
    InactivityWatch watch;
    const std::string bracketed = hostName.find(':') != std::string::npos ? "[" + hostName + "]" : hostName;
    const std::string url = (secure ? "https://" : "http://") + bracketed + ":" + std::to_string(port) + path;

    // The header line without its CR LF (libcurl adds it); "Expect:" keeps a larger body from
    // waiting for a "100 Continue" that a small server never sends.
    std::string contentType = kHttpRequestHeader;
    contentType.resize(contentType.size() - 2);
    HeaderList headers(curl_slist_append(nullptr, contentType.c_str()));
    if (headers)
        curl_slist_append(headers.get(), "Expect:");

    std::string received;
    CURL* handle = curl.get();
    bool configured = headers && configure(handle, url, timeouts.request, caFile, watch, errorBuffer) &&
                      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
                      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onResponseData) == CURLE_OK &&
                      curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received) == CURLE_OK;
    if (configured) {
        if (method == "GET" && body.empty()) {
            configured = curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L) == CURLE_OK;
        } else if (method == "HEAD" && body.empty()) {
            configured = curl_easy_setopt(handle, CURLOPT_NOBODY, 1L) == CURLE_OK;
        } else {
            configured = curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK;
            if (configured && !body.empty())
                configured = curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                                              static_cast<curl_off_t>(body.size())) == CURLE_OK &&
                             curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
        }
    }
    if (!configured) {
        error = std::string(kHttpOpenRequestFailedText) + describe(CURLE_FAILED_INIT, errorBuffer, watch);
        return false;
    }

    const CURLcode result = curl_easy_perform(handle);
    const long code = responseCode(handle);
    if (result != CURLE_OK) {
        // Before a status line arrived the request failed as a whole; after it, the body was cut.
        const char* prefix = code == 0 ? kHttpSendFailedText : kHttpReceiveFailedText;
        error = std::string(prefix) + describe(result, errorBuffer, watch);
        return false;
    }
    if (code <= 0) {
        error = std::string(kHttpStatusQueryFailedText) + describe(CURLE_WEIRD_SERVER_REPLY, errorBuffer, watch);
        return false;
    }
    status = static_cast<std::uint32_t>(code);
    response = std::move(received);
    return true;
}
