#include "base/Process.h"

#include "base/Files.h"
#include "base/OwnPlace.h"
#include "base/WideText_windows.h"

#include <cstring>
#include <fcntl.h>
#include <io.h>

namespace quill::base {
namespace {

constexpr const wchar_t* kStopEventVariable = L"QUILL_STOP_EVENT";

// One argument as the C runtime's parser reads it back: quoted when it holds a blank or a quote,
// backslashes doubled only before a quote.
void AppendArgument(std::wstring& line, const std::wstring& argument) {
    if (!line.empty())
        line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < argument.size() && argument[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == argument.size()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (argument[i] == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += argument[i];
    }
    line += L'"';
}

std::string LastErrorText(const char* what) {
    return std::string(what) + " (error " + std::to_string(::GetLastError()) + ")";
}

} // namespace

bool StartChild(const std::string& program, const std::string& argv0,
                const std::vector<std::string>& args, ChildProcess* child, std::string* error) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!::CreatePipe(&outRead, &outWrite, &inherit, 0) ||
        !::CreatePipe(&errRead, &errWrite, &inherit, 0)) {
        *error = LastErrorText("cannot make a pipe");
        for (HANDLE h : {outRead, outWrite, errRead, errWrite}) {
            if (h != nullptr)
                ::CloseHandle(h);
        }
        return false;
    }
    // The parent's ends stay its own.
    ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    const HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = in;
    start.hStdOutput = outWrite;
    start.hStdError = errWrite;
    std::wstring line;
    AppendArgument(line, Widen(argv0));
    for (const std::string& a : args)
        AppendArgument(line, Widen(a));
    // A stop is passed on through an event of its own, which the child's stop handlers wait for:
    // a console's Ctrl-Break reaches only a child on the same console.
    const HANDLE stop = ::CreateEventW(&inherit, FALSE, FALSE, nullptr);
    if (stop != nullptr) {
        ::SetEnvironmentVariableW(
            kStopEventVariable,
            std::to_wstring(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(stop)))
                .c_str());
    }
    PROCESS_INFORMATION info{};
    // Its own process group: the console's Ctrl-C reaches the parent only, which passes one on
    // to each child as Ctrl-Break.
    const BOOL started =
        ::CreateProcessW(Widen(program).c_str(), line.data(), nullptr, nullptr, TRUE,
                         CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &start, &info);
    const std::string why = started ? std::string() : LastErrorText("cannot start a process");
    ::SetEnvironmentVariableW(kStopEventVariable, nullptr);
    ::CloseHandle(outWrite);
    ::CloseHandle(errWrite);
    if (in != INVALID_HANDLE_VALUE)
        ::CloseHandle(in);
    if (!started) {
        if (stop != nullptr)
            ::CloseHandle(stop);
        *error = why;
        ::CloseHandle(outRead);
        ::CloseHandle(errRead);
        return false;
    }
    ::CloseHandle(info.hThread);
    child->id = info.dwProcessId;
    child->handle = info.hProcess;
    child->stop = stop;
    child->out = ::_open_osfhandle(reinterpret_cast<intptr_t>(outRead), _O_RDONLY | _O_BINARY);
    child->err = ::_open_osfhandle(reinterpret_cast<intptr_t>(errRead), _O_RDONLY | _O_BINARY);
    return true;
}

std::string OwnProgramForChildren() {
    return OwnProgramPath();
}

int WaitForPipes(const std::vector<int>& fds, int milliseconds, std::vector<bool>* ready) {
    // Anonymous pipes cannot be waited on: each is looked at until one has bytes or its end, or
    // the time is up.
    ready->assign(fds.size(), false);
    for (int waited = 0;; waited += 10) {
        int count = 0;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            DWORD waiting = 0;
            const HANDLE pipe = reinterpret_cast<HANDLE>(::_get_osfhandle(fds[i]));
            if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) || waiting > 0) {
                (*ready)[i] = true;
                ++count;
            }
        }
        if (count > 0 || waited >= milliseconds)
            return count;
        ::Sleep(10);
    }
}

void InterruptChild(const ChildProcess& child) {
    if (child.stop != nullptr)
        ::SetEvent(child.stop);
    if (child.id > 0)
        ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(child.id));
}

std::string SignalName(int signal) {
    return "signal " + std::to_string(signal); // no child ends by a signal here
}

ChildEnd PollChild(ChildProcess& child) {
    ChildEnd end;
    if (child.handle == nullptr) {
        end.state = ChildEnd::kLost;
        return end;
    }
    const DWORD rc = ::WaitForSingleObject(child.handle, 0);
    if (rc == WAIT_TIMEOUT)
        return end;
    DWORD code = 0;
    if (rc == WAIT_OBJECT_0 && ::GetExitCodeProcess(child.handle, &code)) {
        end.state = ChildEnd::kExited;
        end.code = static_cast<int>(code);
    } else {
        end.state = ChildEnd::kLost;
    }
    ::CloseHandle(child.handle);
    child.handle = nullptr;
    if (child.stop != nullptr)
        ::CloseHandle(child.stop);
    child.stop = nullptr;
    return end;
}

void KeepChildEnds() {}

} // namespace quill::base
