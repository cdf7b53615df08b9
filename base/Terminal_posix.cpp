/*
 * Asks the system about terminals, their width and waiting input, and puts the null device on
 * closed standard descriptors; the stream overload of IsTerminal reduces its stream to a
 * descriptor first.
 */
#include "base/Terminal.h"

#include "base/Files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace quill::base {

bool IsTerminal(int fd) {
    return ::isatty(fd) == 1;
}

bool IsTerminal(std::FILE* stream) {
    return IsTerminal(::fileno(stream));
}

int TerminalColumns(std::FILE* stream) {
    winsize size{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

int WaitForInput(int fd, int milliseconds) {
    pollfd p{fd, POLLIN, 0};
    // The result is poll's own: 1 on input or hang-up, 0 on timeout, -1 on error.
    return ::poll(&p, 1, milliseconds);
}

void OpenMissingStandardStreams() {
    for (int fd : {kStandardInput, kStandardOutput, kStandardError}) {
        if (IsOpen(fd))
            continue;
        const int null = ::open(NullDevice(), fd == kStandardInput ? O_RDONLY : O_WRONLY);
        // The lowest free descriptor: this very one, as the ones below are open.
        if (null >= 0 && null != fd)
            ::close(null);
    }
}

} // namespace quill::base
