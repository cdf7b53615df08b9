#include "base/Net.h"

#include <algorithm>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quill::base {

std::string HostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

bool IsNumericAddress(const std::string& host) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (found != nullptr)
        ::freeaddrinfo(found);
    return rc == 0;
}

int LookUpAddresses(const std::string& name, std::size_t most, std::vector<std::string>* out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM; // as libpq asks
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    for (const addrinfo* a = found; a != nullptr && out->size() < most; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0,
                          NI_NUMERICHOST) == 0 &&
            std::find(out->begin(), out->end(), text) == out->end()) {
            out->emplace_back(text);
        }
    }
    if (found != nullptr)
        ::freeaddrinfo(found);
    return rc;
}

std::string LookupErrorText(int code) {
    return ::gai_strerror(code);
}

int WaitSocket(long long socket, SocketWait what, int milliseconds) {
    const short events = what == SocketWait::kRead    ? POLLIN
                         : what == SocketWait::kWrite ? POLLOUT
                                                      : POLLIN | POLLOUT;
    pollfd p{static_cast<int>(socket), events, 0};
    return ::poll(&p, 1, milliseconds);
}

LoopbackPort::LoopbackPort(bool listening) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return;
    socket_ = s;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        (listening && ::listen(s, 8) != 0) ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return;
    port_ = ntohs(address.sin_port);
}

LoopbackPort::~LoopbackPort() {
    if (socket_ >= 0)
        ::close(static_cast<int>(socket_));
}

} // namespace quill::base
