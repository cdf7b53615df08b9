#include "base/Loader.h"

#include "base/WideText_windows.h"

namespace quill::base {

const char* ForThisSystem(const LibraryName& name) {
    return name.windows;
}

void* LoadLibraryFile(const std::string& file, std::string* error) {
    // A bare name is searched in the program's folder and the system's, never the current one.
    const bool bare = file.find_first_of("/\\") == std::string::npos;
    const HMODULE lib = ::LoadLibraryExW(Widen(file).c_str(), nullptr,
                                         bare ? LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
                                              : LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
                                                    LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (lib == nullptr) {
        const DWORD code = ::GetLastError();
        wchar_t* text = nullptr;
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                             FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        std::string words = text != nullptr ? Narrow(text, wcslen(text)) : std::string();
        ::LocalFree(text);
        while (!words.empty() &&
               (words.back() == '\n' || words.back() == '\r' || words.back() == ' '))
            words.pop_back();
        *error = file + ": " + (words.empty() ? "error " + std::to_string(code) : words);
    }
    return reinterpret_cast<void*>(lib);
}

void* FindCall(void* library, const char* name) {
    return library ? reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name))
                   : nullptr;
}

std::string FolderOfCode(const void* address) {
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCWSTR>(address), &module))
        return {};
    wchar_t path[32768];
    const DWORD n = ::GetModuleFileNameW(module, path, 32767);
    if (n == 0 || n >= 32767)
        return {};
    const std::string file = Narrow(path, n);
    const std::size_t slash = file.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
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
