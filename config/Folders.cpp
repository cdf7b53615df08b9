#include "config/Folders.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QUILL_DATA_FROM_BIN
#define QUILL_DATA_FROM_BIN "../share/quillmark"
#endif

namespace quill::config {
namespace {

bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

EnvLookup ProcessEnvironment() {
    return [](const char* name) -> const char* { return std::getenv(name); };
}

std::string UserConfigFolder(const EnvLookup& env) {
    // A relative value is not valid for the variable and is ignored, as other tools do.
    const char* xdg = env("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/quillmark/";
    const char* home = env("HOME");
    std::string base = home != nullptr && home[0] == '/' ? home : "";
    if (base.empty()) {
        const passwd* user = ::getpwuid(::getuid());
        if (user == nullptr || user->pw_dir == nullptr || user->pw_dir[0] != '/')
            return {};
        base = user->pw_dir;
    }
    return base + "/.config/quillmark/";
}

Folders LocateFolders(const std::string& programDir, const std::string& dataFromBin,
                      const EnvLookup& env) {
    Folders portable{false, programDir, programDir};
    // The operator's own choice first: a settings file beside the program keeps it portable.
    if (IsFile(programDir + "Quillmark.ini"))
        return portable;
    // A build tree has its cache one level up; it never counts as installed.
    if (programDir.empty() || IsFile(programDir + "../CMakeCache.txt"))
        return portable;
    const std::string data = programDir + dataFromBin + "/";
    if (!IsFile(data + "sample.hex"))
        return portable;
    std::string config = UserConfigFolder(env);
    if (config.empty())
        return portable;
    // The default paths the listing shows read better without the "bin/../".
    char* real = ::realpath(data.c_str(), nullptr);
    const std::string folder = real != nullptr ? std::string(real) + "/" : data;
    std::free(real);
    return Folders{true, folder == "//" ? "/" : folder, config};
}

Folders LocateFolders(const std::string& programDir) {
    return LocateFolders(programDir, QUILL_DATA_FROM_BIN, ProcessEnvironment());
}

} // namespace quill::config
