// Request reading and scripted replies of the loopback test server.
#include "tests/net/loopback_server.hpp"

#include <stdexcept>

// The reason text is "OK" only for 200 and "Error" for any other code. Content-Length comes from
// the body size, and extraHeaders must end in CRLF. For example, complete(201, "made") sends
// "HTTP/1.1 201 Error\r\nContent-Length: 4\r\nConnection: close\r\n\r\nmade" in one step with no
// pause and no hang.
Reply Reply::complete(int status, const std::string& body, const std::string& extraHeaders) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") + "\r\n" +
                       "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                       "Connection: close\r\n" + extraHeaders + "\r\n";
    return Reply{{{head + body, std::chrono::milliseconds(0)}}, false};
}

LoopbackServer::LoopbackServer(Responder responder) : responder(std::move(responder)) {
    // listenPort is still 0 here, so the system picks the port and writes it back. port() and
    // baseUrl() are valid as soon as construction finishes.
    listener = loopback::listenOnLoopback(listenPort);
    if (listener == loopback::kInvalidSocket)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    // The thread starts last. If the throw above happens, there is no thread to join.
    thread = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Setting stopping under the mutex and then notifying wakes a handle() stuck in
        // waitForStop. join then waits at most one 20 ms poll of serve.
        stopping = true;
    }
    changed.notify_all();
    thread.join();
    // The listener is closed only after join, so serve never polls a closed socket.
    loopback::closeSocket(listener);
}

std::string LoopbackServer::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(listenPort);
}

std::vector<std::string> LoopbackServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

bool LoopbackServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex);
    // With a predicate, wait_for returns the predicate's last value: true once `count` requests
    // arrived, false when `limit` expires first.
    return changed.wait_for(lock, limit, [&] { return received.size() >= count; });
}

// Connections are served one at a time, so a hanging reply blocks every later accept until the
// server stops.
void LoopbackServer::serve() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping)
                return;
        }
        // The 20 ms poll bounds how long a stop request goes unnoticed.
        if (!loopback::waitReadable(listener, 20))
            continue;
        const loopback::Socket client = loopback::acceptClient(listener);
        if (client == loopback::kInvalidSocket)
            continue;
        handle(client);
        loopback::closeSocket(client);
    }
}

void LoopbackServer::handle(loopback::Socket client) {
    std::string request;
    // A request that was not read completely is neither recorded nor answered.
    if (!readRequest(client, request))
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(request);
    }
    // The notification is sent after the lock is released, which wakes any waitForRequests caller.
    changed.notify_all();
    // The responder runs without the lock held, so it may block, or call requests() without
    // deadlocking.
    const Reply reply = responder(request);
    for (const ReplyStep& step : reply.steps) {
        // A failed send, for example because the client has gone, ends the script early.
        if (!loopback::sendAll(client, step.bytes))
            return;
        if (step.pauseAfter.count() > 0)
            std::this_thread::sleep_for(step.pauseAfter);
    }
    if (reply.hang)
        waitForStop();
}

// Lowercases the head so Content-Length is found in any case. The search starts at "\r\n" so the
// request line cannot match, and 17 is the length of "\r\ncontent-length:"; stoul skips the spaces
// after it. With a 100-byte head and a length of 7, reading stops once 107 bytes are held. Without
// the field, wanted stays 0 and the request ends at the head.
bool LoopbackServer::readRequest(loopback::Socket client, std::string& request) {
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    std::size_t wanted = 0;
    for (;;) {
        if (headEnd == std::string::npos) {
            headEnd = request.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                headEnd += 4;
                std::string lower = request.substr(0, headEnd);
                for (char& c : lower)
                    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
                const std::size_t field = lower.find("\r\ncontent-length:");
                if (field != std::string::npos)
                    wanted = std::stoul(lower.substr(field + 17));
            }
        }
        if (headEnd != std::string::npos && request.size() >= headEnd + wanted)
            return true;
        // A client that stops sending for this long has given up (or timed out itself).
        if (!loopback::waitReadable(client, 5000))
            return false;
        const long count = loopback::receiveSome(client, buffer, sizeof(buffer));
        if (count <= 0)
            return false;
        request.append(buffer, static_cast<std::size_t>(count));
    }
}

void LoopbackServer::waitForStop() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return stopping; });
}

// The port is bound with 0, read back and released at once, so nothing listens on it afterwards.
std::uint16_t unusedLoopbackPort() {
    std::uint16_t port = 0;
    const loopback::Socket socket = loopback::listenOnLoopback(port);
    loopback::closeSocket(socket);
    return port;
}
