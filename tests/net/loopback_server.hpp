// A tiny HTTP server on 127.0.0.1 for the network tests: the port is chosen by the system, each
// connection is answered by a scripted reply, and every request is recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace loopback {

// Socket primitives, defined in loopback_server_posix.cpp and loopback_server_win32.cpp.
using Socket = std::intptr_t;  // int on POSIX, SOCKET on Win32
inline constexpr Socket kInvalidSocket = -1;
Socket listenOnLoopback(std::uint16_t& port);  // port 0 asks the system for one
bool waitReadable(Socket socket, int timeoutMs);
Socket acceptClient(Socket listener);
long receiveSome(Socket socket, char* buffer, std::size_t size);  // 0 at end, < 0 on error
bool sendAll(Socket socket, const std::string& bytes);
void closeSocket(Socket socket);

}  // namespace loopback

// What the server sends for one request.
struct ReplyStep {
    std::string bytes;
    std::chrono::milliseconds pauseAfter{0};
};
struct Reply {
    std::vector<ReplyStep> steps;
    bool hang = false;  // after the steps keep the connection open and silent until the server stops

    static Reply complete(int status, const std::string& body, const std::string& extraHeaders = "");
};

// Builds the reply from the raw request (head and body). It may block, to hold a transfer open
// while a test does something else.
using Responder = std::function<Reply(const std::string& request)>;

class LoopbackServer {
public:
    explicit LoopbackServer(Responder responder);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return listenPort; }
    std::string baseUrl() const;  // "http://127.0.0.1:<port>"
    std::vector<std::string> requests() const;
    // Waits until `count` requests have arrived; false after `limit`.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit) const;

private:
    void serve();
    void handle(loopback::Socket client);
    bool readRequest(loopback::Socket client, std::string& request);
    void waitForStop();

    Responder responder;
    loopback::Socket listener = loopback::kInvalidSocket;
    std::uint16_t listenPort = 0;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::string> received;
    bool stopping = false;
    std::thread thread;
};

// A port on which nothing listens (bound once, then closed).
std::uint16_t unusedLoopbackPort();
