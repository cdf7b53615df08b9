// Text as UTF-8: one code point, or Latin-1 bytes (the library's and the sequences' texts). Every
// place that writes UTF-8 by hand goes through here, so none can write a sequence another reads
// differently.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quill::base {

// What stands for a value that has no UTF-8 form.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Appends the UTF-8 bytes of `cp`. A surrogate (U+D800-U+DFFF) or a value above U+10FFFF has no
// UTF-8 form: it is appended as U+FFFD, so the text stays valid whatever the caller hands in.
void AppendUtf8(std::string& out, char32_t cp);

// The length of the well-formed UTF-8 sequence at `at` of `text` (1 for ASCII), with its code
// point in `cp`; 0 when none starts there: a stray byte, a sequence cut short, an overlong form,
// a surrogate or a value above U+10FFFF. The one decoder every reader of UTF-8 goes through.
size_t Utf8Sequence(std::string_view text, size_t at, char32_t* cp);

// C0, DEL and C1 (0x80-0x9F): what a terminal may take as a command rather than a character.
inline bool IsControl(unsigned char c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

// What becomes of Latin-1 control characters on their way to UTF-8.
enum class Latin1Controls {
    Keep,         // every byte is its own character, zero included
    ZeroReplaced, // a zero byte as U+FFFD (for a store whose text cannot hold U+0000)
    Masked,       // IsControl bytes as '?': for a terminal
};

// Each Latin-1 byte as its character in UTF-8, controls as `controls` says.
std::string Latin1ToUtf8(std::string_view latin1, Latin1Controls controls = Latin1Controls::Keep);

} // namespace quill::base
