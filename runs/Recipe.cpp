#include "runs/Recipe.h"

#include "base/SafeOpen.h"
#include "hex/Hex.h"
#include "runs/Checksums.h"
#include "runs/RunSession.h"
#include "runs/Sha256.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>

namespace quill::runs {
namespace {

namespace hex = orvel::hex;

constexpr std::string_view kValueNames[] = {"unit", "counter", "time"};
constexpr std::string_view kFormatNames[] = {"ascii", "le32", "be32", "bcd"};

// The recipe's own bytes, at most kMaxRecipeBytes.
bool ReadBounded(const std::string& path, std::string* bytes, std::string* error) {
    std::string why;
    const int fd = base::OpenRegularFile(path, O_RDONLY, &why);
    if (fd < 0) {
        *error = "cannot read the recipe " + path + ": " + why;
        return false;
    }
    bytes->assign(kMaxRecipeBytes + 1, '\0');
    size_t held = 0;
    while (held < bytes->size()) {
        const ssize_t got = ::read(fd, bytes->data() + held, bytes->size() - held);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *error = "cannot read the recipe " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (got == 0) {
            break;
        }
        held += static_cast<size_t>(got);
    }
    ::close(fd);
    if (held > kMaxRecipeBytes) {
        *error = "the recipe " + path + " is larger than " +
                 std::to_string(kMaxRecipeBytes / 1024) + " KiB: no recipe";
        return false;
    }
    bytes->resize(held);
    return true;
}

class Checker {
  public:
    explicit Checker(std::string path) : path_(std::move(path)) {}

    // "recipe R, line N: why"; false, so a check can return it.
    bool Fail(const toml::source_region& where, const std::string& why) {
        if (error_.empty()) {
            error_ = "recipe " + path_ +
                     (where.begin.line > 0 ? ", line " + std::to_string(where.begin.line) : "") +
                     ": " + why;
        }
        return false;
    }
    const std::string& Error() const { return error_; }

    // Every key of `table` is one of `known`.
    bool OnlyKnown(const toml::table& table, std::initializer_list<std::string_view> known,
                   std::string_view where) {
        for (const auto& [key, node] : table) {
            if (std::find(known.begin(), known.end(), key.str()) == known.end()) {
                return Fail(key.source(), "unknown key '" + std::string(key.str()) + "'" +
                                              (where.empty() ? "" : " in " + std::string(where)));
            }
        }
        return true;
    }

    bool Text(const toml::table& t, std::string_view key, std::string_view where, std::string* out,
              bool required, size_t maxSize = 256) {
        const toml::node* node = t.get(key);
        if (node == nullptr) {
            return !required ||
                   Fail(t.source(), std::string(where) + std::string(key) + " is missing");
        }
        const auto* text = node->as_string();
        if (text == nullptr || text->get().empty() || text->get().size() > maxSize) {
            return Fail(node->source(), std::string(where) + std::string(key) +
                                            " takes a text of 1 to " + std::to_string(maxSize) +
                                            " characters");
        }
        *out = text->get();
        return true;
    }

    bool Number(const toml::table& t, std::string_view key, std::string_view where, int64_t low,
                int64_t high, std::optional<int64_t>* out) {
        const toml::node* node = t.get(key);
        if (node == nullptr) {
            return true;
        }
        const auto* number = node->as_integer();
        if (number == nullptr || number->get() < low || number->get() > high) {
            char range[64];
            std::snprintf(range, sizeof range, "%lld to 0x%llX", static_cast<long long>(low),
                          static_cast<unsigned long long>(high));
            return Fail(node->source(), std::string(where) + std::string(key) +
                                            " takes a whole number from " + range);
        }
        *out = number->get();
        return true;
    }

    bool Flag(const toml::table& t, std::string_view key, std::string_view where, bool* out) {
        const toml::node* node = t.get(key);
        if (node == nullptr) {
            return true;
        }
        const auto* flag = node->as_boolean();
        if (flag == nullptr) {
            return Fail(node->source(),
                        std::string(where) + std::string(key) + " takes true or false");
        }
        *out = flag->get();
        return true;
    }

    // A table the recipe may leave out; nullptr then, and false for a key that is no table.
    bool Section(const toml::table& root, std::string_view key, const toml::table** out) {
        *out = nullptr;
        const toml::node* node = root.get(key);
        if (node == nullptr) {
            return true;
        }
        *out = node->as_table();
        return *out != nullptr || Fail(node->source(), "[" + std::string(key) + "] is a table");
    }

  private:
    std::string path_;
    std::string error_;
};

template <size_t N>
std::optional<size_t> IndexOf(const std::string_view (&names)[N], std::string_view name) {
    for (size_t i = 0; i < N; ++i) {
        if (names[i] == name) {
            return i;
        }
    }
    return std::nullopt;
}

template <size_t N> std::string Choices(const std::string_view (&names)[N]) {
    std::string out;
    for (size_t i = 0; i < N; ++i) {
        out += std::string(i == 0 ? "" : i + 1 == N ? " or " : ", ") + std::string(names[i]);
    }
    return out;
}

// Decimal digits a number of `bytes` holds at most in `format` (ASCII one a byte, BCD two).
uint64_t Digits(PatchFormat format, uint32_t bytes) {
    return format == PatchFormat::Bcd ? uint64_t{bytes} * 2 : bytes;
}

// Whether `number` fits a patch of this format and length.
bool Fits(PatchFormat format, uint32_t length, uint64_t number) {
    if (format == PatchFormat::Le32 || format == PatchFormat::Be32) {
        return number <= UINT32_MAX;
    }
    return std::to_string(number).size() <= Digits(format, length);
}

bool ReadPatch(Checker& c, const toml::table& t, PatchPlace* place) {
    place->line = static_cast<int>(t.source().begin.line);
    if (!c.OnlyKnown(t, {"address", "length", "value", "format", "start"}, "[[patch]]")) {
        return false;
    }
    std::optional<int64_t> address, length, start;
    std::string value, format;
    if (!c.Number(t, "address", "[[patch]] ", 0, hex::kImageSize - 1, &address) ||
        !c.Number(t, "length", "[[patch]] ", 1, kMaxPatchLength, &length) ||
        !c.Text(t, "value", "[[patch]] ", &value, true) ||
        !c.Text(t, "format", "[[patch]] ", &format, true) ||
        !c.Number(t, "start", "[[patch]] ", 0, INT64_MAX, &start)) {
        return false;
    }
    if (!address || !length) {
        return c.Fail(t.source(), std::string("[[patch]] ") + (!address ? "address" : "length") +
                                      " is missing");
    }
    const std::optional<size_t> v = IndexOf(kValueNames, value);
    if (!v) {
        return c.Fail(t.get("value")->source(),
                      "[[patch]] value takes " + Choices(kValueNames) + ", not '" + value + "'");
    }
    const std::optional<size_t> f = IndexOf(kFormatNames, format);
    if (!f) {
        return c.Fail(t.get("format")->source(),
                      "[[patch]] format takes " + Choices(kFormatNames) + ", not '" + format + "'");
    }
    place->address = static_cast<uint32_t>(*address);
    place->length = static_cast<uint32_t>(*length);
    place->value = static_cast<PatchValue>(*v);
    place->format = static_cast<PatchFormat>(*f);
    if (place->address + place->length > hex::kImageSize) {
        return c.Fail(t.source(), "the patch at 0x" + Format("%X", place->address) +
                                      " reaches past the 128 KiB flash");
    }
    // The reserved word and the page-0 checksum word are the kernel's and the download's own.
    if (place->address < hex::kPage0WordOffset + 4 &&
        place->address + place->length > hex::kReservedWordOffset) {
        return c.Fail(t.source(), "the patch at 0x" + Format("%X", place->address) +
                                      " covers the reserved word or the page-0 checksum word "
                                      "(0x7F8-0x7FF)");
    }
    if (start && place->value != PatchValue::Counter) {
        return c.Fail(t.get("start")->source(), "[[patch]] start is for value = \"counter\" only");
    }
    place->start = start ? static_cast<uint64_t>(*start) : 0;
    const bool word = place->format == PatchFormat::Le32 || place->format == PatchFormat::Be32;
    if (word && place->length != 4) {
        return c.Fail(t.source(), "a " + format + " patch is 4 bytes long, not " +
                                      std::to_string(place->length));
    }
    if (place->value == PatchValue::Unit && place->format != PatchFormat::Ascii) {
        return c.Fail(t.get("format")->source(), "the unit's serial is written as ascii");
    }
    if (place->value == PatchValue::Counter && !Fits(place->format, place->length, place->start)) {
        return c.Fail(t.source(), "the counter's start " + std::to_string(place->start) +
                                      " does not fit " + std::to_string(place->length) +
                                      " bytes of " + format);
    }
    // Unix time has 10 decimal digits until the year 2286, and fits 32 bits until 2106.
    if (place->value == PatchValue::Time && !word && Digits(place->format, place->length) < 10) {
        return c.Fail(t.source(), "the time (10 digits) does not fit " +
                                      std::to_string(place->length) + " bytes of " + format);
    }
    return true;
}

// A firmware name that stays beside the recipe: relative, no "..".
bool BesideTheRecipe(const std::string& name) {
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) {
        return false;
    }
    for (const auto& part : std::filesystem::path(name)) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

} // namespace

std::string_view PatchValueName(PatchValue value) {
    return kValueNames[static_cast<size_t>(value)];
}

std::string_view PatchFormatName(PatchFormat format) {
    return kFormatNames[static_cast<size_t>(format)];
}

bool ReadRecipe(const std::string& path, Recipe* recipe, std::string* error) {
    std::string bytes;
    if (!ReadBounded(path, &bytes, error)) {
        return false;
    }
    std::string why;
    if (!Sha256::Available(&why)) {
        *error = "a recipe's run records the recipe's SHA-256: " + why;
        return false;
    }
    Recipe r;
    r.path = path;
    r.sha256 = Sha256::Of(bytes);
    Checker c(path);
    toml::table root;
    try {
        root = toml::parse(bytes, path);
    } catch (const toml::parse_error& e) {
        c.Fail(e.source(), std::string(e.description()));
        *error = c.Error();
        return false;
    }
    const toml::table* firmware = nullptr;
    const toml::table* target = nullptr;
    const toml::table* download = nullptr;
    std::optional<int64_t> base, attempts;
    std::string checksum;
    bool ok = c.OnlyKnown(root, {"name", "firmware", "target", "download", "patch"}, "") &&
              c.Text(root, "name", "", &r.name, true) && c.Section(root, "firmware", &firmware) &&
              c.Section(root, "target", &target) && c.Section(root, "download", &download);
    if (ok && firmware == nullptr) {
        ok = c.Fail(root.source(), "[firmware] is missing");
    }
    ok = ok && c.OnlyKnown(*firmware, {"file", "sha256", "base"}, "[firmware]") &&
         c.Text(*firmware, "file", "[firmware] ", &r.firmware, true, 1024) &&
         c.Text(*firmware, "sha256", "[firmware] ", &r.firmwareSha256, true) &&
         c.Number(*firmware, "base", "[firmware] ", 0, hex::kImageSize - 1, &base);
    if (ok && !BesideTheRecipe(r.firmware)) {
        ok = c.Fail(firmware->get("file")->source(),
                    "[firmware] file names a file beside the recipe (no absolute path, no ..), "
                    "not '" +
                        r.firmware + "'");
    }
    if (ok) {
        std::transform(r.firmwareSha256.begin(), r.firmwareSha256.end(), r.firmwareSha256.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        if (r.firmwareSha256.size() != 64 ||
            r.firmwareSha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
            ok = c.Fail(firmware->get("sha256")->source(),
                        "[firmware] sha256 takes 64 hexadecimal digits");
        }
    }
    if (ok && target != nullptr) {
        ok = c.OnlyKnown(*target, {"expect", "read_serial"}, "[target]") &&
             c.Text(*target, "expect", "[target] ", &r.expectTarget, false) &&
             c.Flag(*target, "read_serial", "[target] ", &r.readSerial);
        if (ok && !ExpectTargetError(r.expectTarget).empty()) {
            ok = c.Fail(target->get("expect")->source(),
                        "[target] " + ExpectTargetError(r.expectTarget));
        }
    }
    if (ok && download != nullptr) {
        ok = c.OnlyKnown(*download, {"checksum", "attempts", "reset"}, "[download]") &&
             c.Text(*download, "checksum", "[download] ", &checksum, false) &&
             c.Number(*download, "attempts", "[download] ", 1, 100, &attempts) &&
             c.Flag(*download, "reset", "[download] ", &r.reset);
        if (ok && !checksum.empty()) {
            r.checksum = ChecksumChoiceOf(checksum);
            if (!r.checksum) {
                ok = c.Fail(download->get("checksum")->source(), "[download] checksum takes " +
                                                                     ChecksumNameList() +
                                                                     ", not '" + checksum + "'");
            }
        }
    }
    if (ok) {
        r.base = base ? std::optional<uint32_t>(static_cast<uint32_t>(*base)) : std::nullopt;
        r.attempts = attempts ? static_cast<int>(*attempts) : 1;
    }
    if (const toml::node* patches = root.get("patch"); ok && patches != nullptr) {
        const toml::array* list = patches->as_array();
        if (list == nullptr || !list->is_array_of_tables()) {
            ok = c.Fail(patches->source(), "patch is written [[patch]], one table per patch");
        } else if (list->size() > kMaxPatches) {
            ok = c.Fail(patches->source(), "at most " + std::to_string(kMaxPatches) + " patches");
        }
        for (size_t i = 0; ok && list != nullptr && i < list->size(); ++i) {
            PatchPlace place;
            ok = ReadPatch(c, *list->get(i)->as_table(), &place);
            for (const PatchPlace& other : r.patches) {
                if (ok && place.address < other.address + other.length &&
                    other.address < place.address + place.length) {
                    ok = c.Fail(list->get(i)->source(),
                                "the patch overlaps the one of line " + std::to_string(other.line));
                }
            }
            r.patches.push_back(place);
        }
    }
    if (!ok) {
        *error = c.Error();
        return false;
    }
    // Beside the recipe, whatever the current folder.
    const std::filesystem::path dir = std::filesystem::path(path).parent_path();
    r.firmware = (dir.empty() ? std::filesystem::path(r.firmware) : dir / r.firmware).string();
    *recipe = std::move(r);
    return true;
}

bool PatchBytes(const PatchPlace& place, const std::string& value, std::string* bytes,
                std::string* error) {
    const std::string what =
        std::string(PatchValueName(place.value)) + " '" + value.substr(0, 64) + "'";
    const std::string where = " does not fit the " + std::to_string(place.length) + " bytes of " +
                              std::string(PatchFormatName(place.format)) + " at 0x" +
                              Format("%X", place.address);
    bytes->assign(place.length, '\0');
    if (place.format == PatchFormat::Ascii) {
        if (value.size() > place.length) {
            *error = what + where;
            return false;
        }
        std::copy(value.begin(), value.end(), bytes->begin());
        return true;
    }
    uint64_t number = 0;
    if (value.empty() || value.size() > 19 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
        *error = what + " is not a number";
        return false;
    }
    number = std::stoull(value);
    if (!Fits(place.format, place.length, number)) {
        *error = what + where;
        return false;
    }
    if (place.format == PatchFormat::Bcd) {
        const std::string digits =
            std::string(Digits(place.format, place.length) - value.size(), '0') + value;
        for (uint32_t i = 0; i < place.length; ++i) {
            (*bytes)[i] =
                static_cast<char>(((digits[2 * i] - '0') << 4) | (digits[2 * i + 1] - '0'));
        }
        return true;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t shift = place.format == PatchFormat::Le32 ? 8 * i : 8 * (3 - i);
        (*bytes)[i] = static_cast<char>((number >> shift) & 0xFF);
    }
    return true;
}

} // namespace quill::runs
