// POSIX half of the USB detector: kernel uevents of the tty subsystem over netlink. No udevd is
// needed (containers have none); the periodic re-enumeration covers dropped messages.
#include "devices/usb_detector.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr unsigned kKernelUeventGroup = 1;
constexpr std::size_t kUeventBufferSize = 8192;

}  // namespace

bool platformRescansPorts() {
    return true;
}

void UsbDetector::prepareNotifications() {}

bool UsbDetector::openNotifications() {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0)
        return false;  // carry on with the re-enumeration alone
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = kKernelUeventGroup;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return false;
    }
    ueventSocket = fd;
    return true;
}

void UsbDetector::pumpNotifications() {
    if (ueventSocket < 0)
        return;
    char buffer[kUeventBufferSize];
    sockaddr_nl sender{};
    iovec part{buffer, sizeof(buffer)};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof(sender);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t size = ::recvmsg(ueventSocket, &message, MSG_DONTWAIT);
    if (size <= 0 || (message.msg_flags & MSG_TRUNC) != 0)
        return;
    // Only the kernel (port id 0) speaks for devices; anything else is ignored.
    if (message.msg_namelen != sizeof(sender) || sender.nl_pid != 0)
        return;
    onDeviceChange(classifyUevent(buffer, static_cast<std::size_t>(size)));
}

void UsbDetector::closeNotifications() {
    if (ueventSocket >= 0) {
        ::close(ueventSocket);
        ueventSocket = -1;
    }
}

void UsbDetector::releaseNotifications() {}
