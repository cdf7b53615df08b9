// The program's string table and resource numbers.
#pragma once

namespace quill::res {

inline constexpr int kAboutEntryString = 101;
inline constexpr int kIconResource = 143;
inline constexpr const char* kIconPath = ":/quill/quillmark.xpm";

// Latin-1 text of string `id`, or nullptr when the table has none.
inline const char* LoadString(int id) {
    switch (id) {
    case kAboutEntryString:
        return "Info about Quillmark...";
    default:
        return nullptr;
    }
}

} // namespace quill::res
