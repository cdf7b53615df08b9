// A shared library loaded when first needed, its calls taken by name into a table.
#pragma once

#include <string>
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

} // namespace quill::records
