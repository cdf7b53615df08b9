/*
 * Opens a library with immediate binding and no dlclose, so calls taken from it outlive the
 * Loader; failed lookups count against All().
 */
#include "records/Loader.h"

#include <dlfcn.h>

namespace quill::records {

Loader::Loader(const char* soname) {
    lib_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) {
        const char* why = ::dlerror();
        error_ = why ? why : soname;
    }
}

void* Loader::Find(const char* name) {
    void* symbol = lib_ ? ::dlsym(lib_, name) : nullptr;
    missing_ += symbol == nullptr;
    return symbol;
}

} // namespace quill::records
