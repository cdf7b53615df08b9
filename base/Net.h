// Names and sockets: the station's host name, a server's name looked up, and a wait on a socket.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quill::base {

// The host name, or empty.
std::string HostName();
// Whether `host` is written as an address already (no lookup needed).
bool IsNumericAddress(const std::string& host);
// The addresses of `name` as text, at most `most`, each once; 0, else the resolver's code, which
// LookupErrorText explains.
int LookUpAddresses(const std::string& name, std::size_t most, std::vector<std::string>* found);
std::string LookupErrorText(int code);

enum class SocketWait { kRead, kWrite, kEither };
// Waits up to `milliseconds` for `socket` (a descriptor, or a SOCKET on Windows): 1 ready, 0 not
// yet, -1 with errno.
int WaitSocket(long long socket, SocketWait what, int milliseconds);

// A TCP port of this process on 127.0.0.1, the number the system chose: bound only, a server
// that refuses every connection; listening, one that takes them and never says a word. For the
// tests of the line's server; Port() is 0 when none could be had.
class LoopbackPort {
  public:
    explicit LoopbackPort(bool listening);
    ~LoopbackPort();
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;
    int Port() const { return port_; }

  private:
    long long socket_ = -1;
    int port_ = 0;
};

} // namespace quill::base
