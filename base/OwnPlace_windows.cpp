#include "base/OwnPlace.h"

#include "base/WideText_windows.h"

#include <shellapi.h>

#include <cstdlib>
#include <vector>

namespace quill::base {

std::string OwnProgramPath() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            return {};
        if (n < path.size())
            return Narrow(path.data(), n);
        if (path.size() >= 32768)
            return {};
        path.resize(path.size() * 2);
    }
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i)
        args.push_back(Narrow(wide[i], wcslen(wide[i])));
    ::LocalFree(wide);
    return args;
}

bool SetEnv(const std::string& name, const std::string& value) {
    // The C library's copy, which getenv reads, and the system's, which children inherit.
    return ::_putenv_s(name.c_str(), value.c_str()) == 0;
}

bool UnsetEnv(const std::string& name) {
    return ::_putenv_s(name.c_str(), "") == 0;
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

std::string UserSettingsFolder(const std::string& program, const EnvLookup& env) {
    // Only an absolute folder ("C:\..." or "\\server\...") counts.
    const char* appData = env("APPDATA");
    const std::string folder = appData != nullptr ? appData : "";
    const bool absolute = (folder.size() > 2 && folder[1] == ':' && IsSeparator(folder[2])) ||
                          (folder.size() > 2 && IsSeparator(folder[0]) && IsSeparator(folder[1]));
    if (!absolute)
        return {};
    return folder + (IsSeparator(folder.back()) ? "" : "\\") + program + "\\";
}

std::string UserSettingsFolderHelp(const std::string& program) {
    return "%APPDATA%\\" + program + "\\";
}

std::string UserSettingsFolderVariables() {
    return "APPDATA";
}

std::string SystemOpener() {
    // The Windows folder as the system has it (not always C:\Windows).
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemWindowsDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return "explorer.exe";
    }
    return Narrow(folder, length) + "\\explorer.exe";
}

} // namespace quill::base
