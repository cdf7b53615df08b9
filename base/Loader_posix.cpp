#include "base/Loader.h"

#include "base/Files.h"
#include "base/OwnPlace.h"

#include <dlfcn.h>

namespace quill::base {

const char* ForThisSystem(const LibraryName& name) {
    return name.posix;
}

void* LoadLibraryFile(const std::string& file, std::string* error) {
    void* lib = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* why = ::dlerror();
        *error = why ? why : file;
    }
    return lib;
}

void* FindCall(void* library, const char* name) {
    return library ? ::dlsym(library, name) : nullptr;
}

std::string FolderOfCode(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return {};
    std::string path = info.dli_fname;
    // The program itself is named as it was started ("bin/tool"): its own link is absolute.
    if (path.front() != '/') {
        const std::string self = OwnProgramPath();
        path = RealPath(path) == RealPath(self) ? self : RealPath(path);
    }
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

Loader::Loader(const char* file) {
    lib_ = LoadLibraryFile(file, &error_);
}

void* Loader::Find(const char* name) {
    void* symbol = FindCall(lib_, name);
    missing_ += symbol == nullptr;
    return symbol;
}

} // namespace quill::base
