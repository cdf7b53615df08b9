#include "base/Terminal.h"

#include "base/Files.h"
#include "base/WideText_windows.h"

#include <fcntl.h>
#include <io.h>

namespace quill::base {

bool IsTerminal(int fd) {
    return ::_isatty(fd) != 0;
}

bool IsTerminal(std::FILE* stream) {
    return IsTerminal(::_fileno(stream));
}

int TerminalColumns(std::FILE* stream) {
    const HANDLE out = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(out, &info))
        return 0;
    // The rows are drawn with escape sequences: the console reads them as such once asked to.
    DWORD mode = 0;
    if (::GetConsoleMode(out, &mode))
        ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    return info.srWindow.Right - info.srWindow.Left + 1;
}

int WaitForInput(int fd, int milliseconds) {
    const HANDLE in = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (in == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    if (::GetFileType(in) == FILE_TYPE_PIPE) {
        // A pipe cannot be waited on: it is looked at until the time is up.
        for (int waited = 0;; waited += 10) {
            DWORD waiting = 0;
            if (!::PeekNamedPipe(in, nullptr, 0, nullptr, &waiting, nullptr) || waiting > 0)
                return 1; // bytes, or the end, which the read then finds
            if (waited >= milliseconds)
                return 0;
            ::Sleep(10);
        }
    }
    if (::GetFileType(in) != FILE_TYPE_CHAR)
        return 1; // a file is always ready
    const DWORD rc = ::WaitForSingleObject(in, static_cast<DWORD>(milliseconds));
    if (rc == WAIT_OBJECT_0) {
        // A console wakes for every event, mouse and focus among them: only keys count.
        INPUT_RECORD records[16];
        DWORD seen = 0;
        if (::PeekConsoleInputW(in, records, 16, &seen)) {
            for (DWORD i = 0; i < seen; ++i) {
                if (records[i].EventType == KEY_EVENT && records[i].Event.KeyEvent.bKeyDown)
                    return 1;
            }
            ::FlushConsoleInputBuffer(in);
            return 0;
        }
        return 1;
    }
    return rc == WAIT_TIMEOUT ? 0 : -1;
}

void OpenMissingStandardStreams() {
    for (int fd : {kStandardInput, kStandardOutput, kStandardError}) {
        if (IsOpen(fd))
            continue;
        const int null = ::_open(NullDevice(), fd == kStandardInput ? _O_RDONLY : _O_WRONLY);
        if (null >= 0 && null != fd) {
            ::_dup2(null, fd);
            ::_close(null);
        }
    }
}

} // namespace quill::base
