// The page-0 checksum word's choices by name, in the library's order of DoWriteCRC's choice: the
// CRC calculated over page 0, the code-development value, the word the file holds. The option,
// the record, info's lines and events and the Python package take the names from here.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quill::runs {

inline constexpr std::string_view kChecksumNames[] = {"calc", "dev", "file"};

namespace detail {
constexpr size_t ChoicesSize() {
    size_t n = 0;
    for (const std::string_view name : kChecksumNames) {
        n += name.size() + 1; // a separator after each but the last, and the end
    }
    return n;
}
inline constexpr std::array<char, ChoicesSize()> kChoices = [] {
    std::array<char, ChoicesSize()> out{};
    size_t at = 0;
    for (const std::string_view name : kChecksumNames) {
        if (at != 0) {
            out[at++] = '|';
        }
        for (const char c : name) {
            out[at++] = c;
        }
    }
    return out;
}();
} // namespace detail

// "calc|dev|file", what --help calls the option's value.
inline constexpr std::string_view kChecksumChoices(detail::kChoices.data(),
                                                   detail::kChoices.size() - 1);

// The choice a name stands for; none for any other text.
inline std::optional<int> ChecksumChoiceOf(std::string_view name) {
    for (size_t i = 0; i < std::size(kChecksumNames); ++i) {
        if (kChecksumNames[i] == name) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

// "calc, dev or file", for a message that names them.
inline std::string ChecksumNameList() {
    std::string out;
    for (size_t i = 0; i < std::size(kChecksumNames); ++i) {
        out += i == 0 ? "" : i + 1 == std::size(kChecksumNames) ? " or " : ", ";
        out += kChecksumNames[i];
    }
    return out;
}

} // namespace quill::runs
