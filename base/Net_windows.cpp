#include "base/Net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>

namespace quill::base {
namespace {

// Winsock wants starting once per process before any name or socket call.
bool Started() {
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

} // namespace

std::string HostName() {
    char name[256] = {};
    if (!Started() || ::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

bool IsNumericAddress(const std::string& host) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = Started() ? ::getaddrinfo(host.c_str(), nullptr, &hints, &found) : EAI_FAIL;
    if (found != nullptr)
        ::freeaddrinfo(found);
    return rc == 0;
}

int LookUpAddresses(const std::string& name, std::size_t most, std::vector<std::string>* out) {
    if (!Started())
        return EAI_FAIL;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    for (const addrinfo* a = found; a != nullptr && out->size() < most; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (::getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, sizeof text,
                          nullptr, 0, NI_NUMERICHOST) == 0 &&
            std::find(out->begin(), out->end(), text) == out->end()) {
            out->emplace_back(text);
        }
    }
    if (found != nullptr)
        ::freeaddrinfo(found);
    return rc;
}

std::string LookupErrorText(int code) {
    return ::gai_strerrorA(code);
}

int WaitSocket(long long socket, SocketWait what, int milliseconds) {
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(socket);
    p.events = what == SocketWait::kRead    ? POLLRDNORM
               : what == SocketWait::kWrite ? POLLWRNORM
                                            : POLLRDNORM | POLLWRNORM;
    const int rc = ::WSAPoll(&p, 1, milliseconds);
    if (rc == SOCKET_ERROR) {
        errno = EIO;
        return -1;
    }
    return rc;
}

LoopbackPort::LoopbackPort(bool listening) {
    if (!Started())
        return;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return;
    socket_ = static_cast<long long>(s);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        (listening && ::listen(s, 8) != 0) ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return;
    port_ = ntohs(address.sin_port);
}

LoopbackPort::~LoopbackPort() {
    if (socket_ >= 0)
        ::closesocket(static_cast<SOCKET>(socket_));
}

} // namespace quill::base
