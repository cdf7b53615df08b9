// Starts a Windows program as the tests' child with CreateProcessW: UTF-8 arguments and
// environment made wide, standard output and error to files, standard input on NUL. No shell
// is in between, so the arguments reach the program as given.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quill::wintest {

// Asks for the length first, then converts into a buffer of exactly that size. Since the source
// length is passed explicitly, `n` counts no terminator and embedded NULs are kept.
inline std::wstring Wide(const std::string& text) {
    // A source length of zero is an error to MultiByteToWideChar, so empty text never reaches it.
    if (text.empty())
        return {};
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

inline std::string Narrow(const std::wstring& text) {
    if (text.empty())
        return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                          nullptr, nullptr);
    return out;
}

// One argument quoted as CommandLineToArgvW and the C runtime read it back.
inline std::wstring Quote(const std::wstring& arg) {
    // An empty argument still needs quotes, or it would vanish from the command line. Backslashes
    // alone need none: C:\a\b passes unchanged.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return arg;
    std::wstring out = L"\"";
    // Length of the current run of backslashes, held back until the next character shows whether
    // they must be doubled.
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Backslashes are special only before a quote: n of them become 2n+1, the last escaping
        // the quote itself, so a\"b turns into a\\\"b. Before any other character they stay as
        // they are.
        if (c == L'"')
            out.append(2 * slashes + 1, L'\\');
        else
            out.append(slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(2 * slashes, L'\\');
    out += L'"';
    return out;
}

// Binary mode keeps CR LF visible to the tests. A file that cannot be opened reads as an empty
// string.
inline std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Variables to set; an empty optional removes the variable.
using Env = std::map<std::string, std::optional<std::string>>;

struct Result {
    int exitCode = -1; // -1: it could not start, or was ended at the time limit
    std::string out;
    std::string err;
    std::string startError;
};

// Filled by Start. The process and thread handles stay open until Finish closes them, so each
// started child needs exactly one Finish.
struct Child {
    PROCESS_INFORMATION info{};
    std::filesystem::path out, err;
};

// This process's environment with `env` applied (names compare without case, as on Windows).
inline std::wstring EnvironmentBlock(const Env& env) {
    // Names differing only in case are one key: setting "PATH" over an inherited "Path" replaces
    // the value and keeps the old spelling.
    std::map<std::wstring, std::wstring, bool (*)(const std::wstring&, const std::wstring&)> vars(
        [](const std::wstring& a, const std::wstring& b) {
            return _wcsicmp(a.c_str(), b.c_str()) < 0;
        });
    wchar_t* block = ::GetEnvironmentStringsW();
    // The block is a row of NUL-terminated strings ended by an empty one.
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
        const std::wstring entry = p;
        const size_t eq = entry.find(L'=', 1); // "=C:=C:\..." entries start with '='
        if (eq != std::wstring::npos)
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    ::FreeEnvironmentStringsW(block);
    for (const auto& [name, value] : env) {
        if (value)
            vars[Wide(name)] = Wide(*value);
        else
            vars.erase(Wide(name));
    }
    std::wstring out;
    for (const auto& [name, value] : vars)
        out += name + L"=" + value + L'\0';
    // The extra NUL after the last entry's own marks the end of the block.
    out += L'\0';
    return out;
}

// The security attributes let the child inherit the handle; the share modes let a test read an
// output file while the child still writes it. The caller closes the handle.
inline HANDLE Inheritable(const std::filesystem::path& path, bool write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return ::CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                         write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Starts `program` with output to `dir`/<tag>.out and .err. `flags` e.g. CREATE_NEW_PROCESS_GROUP.
inline bool Start(const std::string& program, const std::vector<std::string>& args, const Env& env,
                  const std::filesystem::path& dir, const std::string& tag, DWORD flags,
                  Child* child, std::string* error) {
    child->out = dir / (tag + ".out");
    child->err = dir / (tag + ".err");
    HANDLE in = Inheritable(L"NUL", false);
    HANDLE out = Inheritable(child->out, true);
    HANDLE err = Inheritable(child->err, true);
    std::wstring line = Quote(Wide(program));
    for (const std::string& a : args)
        line += L" " + Quote(Wide(a));
    std::wstring envBlock = EnvironmentBlock(env);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    // CreateProcessW may write into the command line, hence the mutable `line.data()`. Without
    // CREATE_UNICODE_ENVIRONMENT the wide block would be read as ANSI text.
    const BOOL ok = ::CreateProcessW(Wide(program).c_str(), line.data(), nullptr, nullptr, TRUE,
                                     CREATE_UNICODE_ENVIRONMENT | flags, envBlock.data(), nullptr,
                                     &si, &child->info);
    // Taken before the CloseHandle calls, which could overwrite it.
    const DWORD code = ::GetLastError();
    ::CloseHandle(in);
    ::CloseHandle(out);
    ::CloseHandle(err);
    if (!ok) {
        *error = "CreateProcessW(" + program + ") failed: error " + std::to_string(code);
        return false;
    }
    return true;
}

// Waits for `child` up to `limit`, then ends it; its exit code and output.
inline Result Finish(Child& child, std::chrono::milliseconds limit) {
    Result r;
    // TerminateProcess only requests the end, so a second wait follows before the output is read.
    // `exitCode` then stays -1, not the 1 passed there.
    if (::WaitForSingleObject(child.info.hProcess, static_cast<DWORD>(limit.count())) !=
        WAIT_OBJECT_0) {
        ::TerminateProcess(child.info.hProcess, 1);
        ::WaitForSingleObject(child.info.hProcess, INFINITE);
        r.startError = "ended at the time limit";
    } else {
        DWORD code = 0;
        ::GetExitCodeProcess(child.info.hProcess, &code);
        // Exit codes are unsigned: a crash with 0xC0000005 shows here as -1073741819.
        r.exitCode = static_cast<int>(code);
    }
    ::CloseHandle(child.info.hProcess);
    ::CloseHandle(child.info.hThread);
    r.out = ReadAll(child.out);
    r.err = ReadAll(child.err);
    return r;
}

// The tag is fixed, so a later run in the same `dir` overwrites run.out and run.err; earlier
// results hold their own copies.
inline Result Run(const std::string& program, const std::vector<std::string>& args, const Env& env,
                  const std::filesystem::path& dir,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    Child child;
    Result r;
    if (!Start(program, args, env, dir, "run", 0, &child, &r.startError))
        return r;
    return Finish(child, limit);
}

} // namespace quill::wintest
