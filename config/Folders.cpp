#include "config/Folders.h"

#include "base/Files.h"

#include <cstdlib>

#ifndef QUILL_DATA_FROM_BIN
#define QUILL_DATA_FROM_BIN "../share/quillmark"
#endif

namespace quill::config {
namespace {

bool IsFile(const std::string& path) {
    return base::IsRegularFile(path);
}

} // namespace

EnvLookup ProcessEnvironment() {
    return [](const char* name) -> const char* { return std::getenv(name); };
}

std::string UserConfigFolder(const EnvLookup& env) {
    return base::UserSettingsFolder("Quillmark", env);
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
    const std::string real = base::RealPath(data);
    const std::string folder = !real.empty() ? real + "/" : data;
    return Folders{true, folder == "//" ? "/" : folder, config};
}

Folders LocateFolders(const std::string& programDir) {
    return LocateFolders(programDir, QUILL_DATA_FROM_BIN, ProcessEnvironment());
}

} // namespace quill::config
