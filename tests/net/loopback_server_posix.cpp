// POSIX sockets of the loopback test server.
#include "tests/net/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace loopback {

Socket listenOnLoopback(std::uint16_t& port) {
    // SOCK_CLOEXEC keeps the socket from leaking into child processes.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return kInvalidSocket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A port of 0 lets the system choose. getsockname below reads back the port actually bound,
    // and any failed step closes the descriptor.
    address.sin_port = htons(port);
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return kInvalidSocket;
    }
    port = ntohs(address.sin_port);
    return fd;
}

bool waitReadable(Socket socket, int timeoutMs) {
    // poll returns true only when there is data, a pending connection or end of stream, and false
    // on a timeout or an error. EINTR restarts the wait with the full timeout.
    pollfd entry{static_cast<int>(socket), POLLIN, 0};
    int result;
    do {
        result = poll(&entry, 1, timeoutMs);
    } while (result < 0 && errno == EINTR);
    return result > 0;
}

Socket acceptClient(Socket listener) {
    // accept4 sets close-on-exec on the accepted descriptor.
    const int fd = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? kInvalidSocket : fd;
}

long receiveSome(Socket socket, char* buffer, std::size_t size) {
    return static_cast<long>(recv(static_cast<int>(socket), buffer, size, 0));
}

bool sendAll(Socket socket, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE
        // and ending the process. The loop resends whatever a partial send left over.
        const ssize_t count = send(static_cast<int>(socket), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0)
            return false;
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

void closeSocket(Socket socket) {
    if (socket != kInvalidSocket)
        close(static_cast<int>(socket));
}

}  // namespace loopback
