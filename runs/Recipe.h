// A recipe: the TOML file a line engineer locks, naming the firmware (beside the recipe, with its
// SHA-256), the target it is for, the download's choices and the per-unit data patched into each
// unit's image. Read once, checked whole: a recipe the tool cannot follow exactly is refused with
// the line that says why, before anything reaches a device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quill::runs {

// A larger file is no recipe: refused unread.
inline constexpr uint64_t kMaxRecipeBytes = 64 * 1024;
inline constexpr size_t kMaxPatches = 16;
inline constexpr uint32_t kMaxPatchLength = 64;

enum class PatchValue { Unit, Counter, Time };
enum class PatchFormat { Ascii, Le32, Be32, Bcd };

struct PatchPlace {
    uint32_t address = 0;
    uint32_t length = 0;
    PatchValue value = PatchValue::Unit;
    PatchFormat format = PatchFormat::Ascii;
    uint64_t start = 0; // counter: the first value
    int line = 0;       // of its [[patch]] in the recipe
};

struct Recipe {
    std::string path;   // as given
    std::string sha256; // of the recipe file's bytes
    std::string name;
    std::string firmware;       // the firmware file: its name in the recipe, beside the recipe
    std::string firmwareSha256; // lower case
    std::optional<uint32_t> base;
    std::string expectTarget; // empty: any
    bool readSerial = false;
    std::optional<int> checksum; // none: the settings' choice
    int attempts = 1;
    bool reset = false;
    std::vector<PatchPlace> patches; // in recipe order, none overlapping
};

// Reads and checks the recipe at `path`. False with `error`: "recipe R, line N: why" for what is
// wrong inside it, or why it cannot be read at all.
bool ReadRecipe(const std::string& path, Recipe* recipe, std::string* error);

std::string_view PatchValueName(PatchValue value);
std::string_view PatchFormatName(PatchFormat format);

// The bytes a patch writes for `value` (unit: the serial's text; counter and time: the number in
// decimal), `place.length` of them: ASCII left-aligned and padded with 0x00, 32-bit little or big
// endian, packed BCD right-aligned with leading zeros. False with `error` when the value does
// not fit.
bool PatchBytes(const PatchPlace& place, const std::string& value, std::string* bytes,
                std::string* error);

} // namespace quill::runs
