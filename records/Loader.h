// A shared library loaded when first needed, its calls taken by name into a table.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

namespace quill::records {

class Loader {
  public:
    // dlopen's words in `Error()` when `soname` cannot be loaded.
    explicit Loader(const char* soname);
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
    CallTable(const char* soname, std::string_view what, std::string_view package, Fill fill) {
        Loader lib(soname);
        if (!lib.Loaded()) {
            error_ = std::string(what) + " cannot be loaded (" + lib.Error() + "; Debian package " +
                     std::string(package) + ")";
            return;
        }
        fill(lib, calls_);
        ok_ = lib.All();
        if (!ok_) {
            error_ = std::string(what) + " " + soname + " lacks a call this program needs";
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

} // namespace quill::records
