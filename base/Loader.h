// Shared libraries loaded when first needed (dlopen, LoadLibraryW), their calls taken by name
// into a table.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

namespace quill::base {

// A library's file name on each system ("libsqlite3.so.0", "sqlite3.dll"); the one that applies
// is taken.
struct LibraryName {
    const char* posix;
    const char* windows;
};
const char* ForThisSystem(const LibraryName& name);

// Loads the library at `file` (a bare name is searched as the system does), or null with the
// system's words in `error`. It stays loaded.
void* LoadLibraryFile(const std::string& file, std::string* error);
void* FindCall(void* library, const char* name);
// The folder of the file (program or library) that holds the code at `address`, ending in the
// separator, or empty.
std::string FolderOfCode(const void* address);

class Loader {
  public:
    // The system's words in `Error()` when `file` cannot be loaded.
    explicit Loader(const char* file);
    bool Loaded() const { return lib_ != nullptr; }
    const std::string& Error() const { return error_; }

    // Fills `slot` with the call named `name`; All() tells whether every one was found.
    template <typename Call> void Take(Call& slot, const char* name) {
        void* symbol = Find(name);
        slot = reinterpret_cast<std::remove_reference_t<Call>>(symbol);
    }
    bool All() const { return lib_ != nullptr && missing_ == 0; }

  private:
    void* Find(const char* name);

    void* lib_ = nullptr;
    int missing_ = 0;
    std::string error_;
};

// The table of calls `Calls` from one library, loaded once: `fill` takes each call from the
// loader. Get() gives the table, or null with why it cannot be had.
template <typename Calls> class CallTable {
  public:
    template <typename Fill>
    CallTable(const LibraryName& name, std::string_view what, std::string_view package, Fill fill) {
        const char* file = ForThisSystem(name);
        Loader lib(file);
        if (!lib.Loaded()) {
            error_ = std::string(what) + " cannot be loaded (" + lib.Error() + "; Debian package " +
                     std::string(package) + ")";
            return;
        }
        fill(lib, calls_);
        ok_ = lib.All();
        if (!ok_) {
            error_ = std::string(what) + " " + file + " lacks a call this program needs";
        }
    }

    const Calls* Get(std::string* error) const {
        if (!ok_) {
            *error = error_;
            return nullptr;
        }
        return &calls_;
    }

  private:
    Calls calls_{};
    std::string error_;
    bool ok_ = false;
};

} // namespace quill::base
