// Winsock sockets of the loopback test server.
#include "tests/net/loopback_server.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace loopback {
namespace {

// WSAStartup once per process; the test executable never calls WSACleanup.
bool startWinsock() {
    // A function-local static is initialized once, safely across threads. The result, failure
    // included, is reused by every later call.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

SOCKET toNative(Socket socket) {
    return static_cast<SOCKET>(socket);
}

}  // namespace

Socket listenOnLoopback(std::uint16_t& port) {
    if (!startWinsock())
        return kInvalidSocket;
    // No SOCK_CLOEXEC here; the listener is otherwise set up as on POSIX.
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return kInvalidSocket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // Winsock takes the address length as an int, not a socklen_t.
    int length = sizeof(address);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(s, 8) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        closesocket(s);
        return kInvalidSocket;
    }
    port = ntohs(address.sin_port);
    return static_cast<Socket>(s);
}

bool waitReadable(Socket socket, int timeoutMs) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(toNative(socket), &set);
    // Milliseconds are split into seconds and microseconds: 5000 gives {5, 0}, and 20 gives {0,
    // 20000}.
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // Winsock ignores select's first argument. A result above 0 means the one socket in the set is
    // readable.
    return select(0, &set, nullptr, nullptr, &timeout) > 0;
}

Socket acceptClient(Socket listener) {
    const SOCKET s = accept(toNative(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? kInvalidSocket : static_cast<Socket>(s);
}

long receiveSome(Socket socket, char* buffer, std::size_t size) {
    // Winsock takes the buffer size as an int and returns 0 at end of stream and SOCKET_ERROR
    // (negative) on failure, matching the header's contract.
    return recv(toNative(socket), buffer, static_cast<int>(size), 0);
}

bool sendAll(Socket socket, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // The flags are 0 because Winsock raises no signal on a closed peer; a failed send just
        // returns an error.
        const int count = send(toNative(socket), bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
        if (count <= 0)
            return false;
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

void closeSocket(Socket socket) {
    // Winsock sockets are closed with closesocket rather than close.
    if (socket != kInvalidSocket)
        closesocket(toNative(socket));
}

}  // namespace loopback
