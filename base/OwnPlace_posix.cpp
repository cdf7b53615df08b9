#include "base/OwnPlace.h"

#include "base/Files.h"

#include <cctype>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace quill::base {

std::string OwnProgramPath() {
    return ReadLink("/proc/self/exe");
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

bool SetEnv(const std::string& name, const std::string& value) {
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool UnsetEnv(const std::string& name) {
    return ::unsetenv(name.c_str()) == 0;
}

bool IsSeparator(char c) {
    return c == '/';
}

namespace {

std::string Lowercase(std::string name) {
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

} // namespace

std::string UserSettingsFolder(const std::string& program, const EnvLookup& env) {
    const std::string name = Lowercase(program);
    // A relative value is not valid for the variable and is ignored, as other tools do.
    const char* xdg = env("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/" + name + "/";
    const char* home = env("HOME");
    std::string base = home != nullptr && home[0] == '/' ? home : "";
    if (base.empty()) {
        const passwd* user = ::getpwuid(::getuid());
        if (user == nullptr || user->pw_dir == nullptr || user->pw_dir[0] != '/')
            return {};
        base = user->pw_dir;
    }
    return base + "/.config/" + name + "/";
}

std::string UserSettingsFolderHelp(const std::string& program) {
    const std::string name = Lowercase(program);
    return "~/.config/" + name + "/ (or $XDG_CONFIG_HOME/" + name + "/)";
}

std::string UserSettingsFolderVariables() {
    return "XDG_CONFIG_HOME, HOME";
}

std::string SystemOpener() {
    return "/usr/bin/xdg-open";
}

} // namespace quill::base
