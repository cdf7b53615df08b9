/*
 * Builds the JSON line that describes one run and appends it to a record file. RecordLine turns
 * each value into a JSON literal through the encoder that fits its source, UTF-8 or Latin-1; both
 * encoders end in AppendCodePoint, so the escaping rules live in one place and the output is
 * UTF-8. AppendLine then hands the finished line to the system in a single write under a lock, so
 * that several processes can share a file.
 */
#include "cli/Record.h"

#include "config/SettingsFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quill::cli {
namespace {

// Control characters are escaped, so a line break inside a message cannot split the record into
// two lines. Expects a valid code point; the range is not checked here.
void AppendCodePoint(std::string& out, uint32_t cp) {
    if (cp < 0x20 || cp == '"' || cp == '\\' || cp == 0x7F) {
        switch (cp) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default: {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(cp));
            out += escape;
            return;
        }
        }
    }
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // 0xE9 becomes C3 A9: the upper bits give 3, the lower six 0x29.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Length of the well-formed UTF-8 sequence at `s` (no overlongs, no surrogates), or 0.
size_t Utf8Sequence(std::string_view s, size_t at, uint32_t* cp) {
    const auto b = [&](size_t i) { return static_cast<uint8_t>(s[at + i]); };
    const size_t left = s.size() - at;
    const uint8_t lead = b(0);
    size_t n = 0;
    uint32_t v = 0;
    uint32_t min = 0;
    // C0 and C1 could only begin overlong forms, F5 and above would pass 0x10FFFF, and 80 to BF
    // are continuation bytes; none of them can lead.
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        v = lead & 0x1Fu;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        v = lead & 0x0Fu;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        v = lead & 0x07u;
        min = 0x10000;
    } else {
        return 0;
    }
    // Must come before the loop, since `b` does not check its index.
    if (left < n) {
        return 0;
    }
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) {
            return 0;
        }
        v = (v << 6) | (b(i) & 0x3Fu);
    }
    // `min` catches the overlong forms the lead byte lets through: E0 80 AF decodes to 0x2F, below
    // 0x800. `cp` is set for accepted sequences alone.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        return 0;
    }
    *cp = v;
    return n;
}

// The opening brace is the one character present before the first field, hence the test for more
// than 1. `literal` must already be valid JSON, and `name` is not escaped.
void Field(std::string& out, std::string_view name, const std::string& literal) {
    if (out.size() > 1) {
        out.push_back(',');
    }
    out += '"';
    out += name;
    out += "\":";
    out += literal;
}

template <typename T> std::string Number(const std::optional<T>& value) {
    return value ? std::to_string(*value) : "null";
}

} // namespace

// Each Latin-1 byte equals its code point, so no input can fail. The cast to unsigned matters: a
// signed 0xE9 would otherwise widen to 0xFFFFFFE9.
std::string JsonLatin1(std::string_view latin1) {
    std::string out = "\"";
    for (const char c : latin1) {
        AppendCodePoint(out, static_cast<uint8_t>(c));
    }
    out += '"';
    return out;
}

// A byte that starts no well-formed sequence is read as Latin-1 and the scan moves on by one, so
// any file name yields valid output. For E9 74 the lead asks for three bytes and two are left, so
// the result is é and t.
std::string JsonUtf8(std::string_view utf8) {
    std::string out = "\"";
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<uint8_t>(utf8[i]);
        uint32_t cp = 0;
        if (c < 0x80) {
            AppendCodePoint(out, c);
            ++i;
        } else if (const size_t n = Utf8Sequence(utf8, i, &cp); n > 0) {
            AppendCodePoint(out, cp);
            i += n;
        } else {
            AppendCodePoint(out, c);
            ++i;
        }
    }
    out += '"';
    return out;
}

std::string UtcStamp(const std::timespec& when) {
    std::tm tm{};
    gmtime_r(&when.tv_sec, &tm);
    char text[64];
    // Cut, not rounded: 999999999 ns gives 999, so the stamp cannot run ahead into the next
    // second.
    const int millis = static_cast<int>((when.tv_nsec / 1000000) % 1000);
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return text;
}

// Every key is written in each record, with null for a missing value. The closing line break is
// part of the string because AppendLine adds none.
std::string RecordLine(const RunRecord& r) {
    const auto optUtf8 = [](const std::optional<std::string>& v) {
        return v ? JsonUtf8(*v) : std::string("null");
    };
    const auto optLatin1 = [](const std::optional<std::string>& v) {
        return v ? JsonLatin1(*v) : std::string("null");
    };
    std::string out = "{";
    Field(out, "time", JsonUtf8(r.time));
    Field(out, "tool", JsonUtf8(r.tool));
    Field(out, "program", JsonLatin1(r.program));
    Field(out, "library", JsonLatin1(r.library));
    Field(out, "command", JsonUtf8(r.command));
    Field(out, "backend", JsonUtf8(r.backend));
    Field(out, "hex_file", optUtf8(r.hexFile));
    Field(out, "hex_sha256", optUtf8(r.hexSha256));
    Field(out, "imported_bytes", Number(r.importedBytes));
    Field(out, "pages", Number(r.pages));
    Field(out, "highest_address", Number(r.highestAddress));
    Field(out, "checksum", optUtf8(r.checksum));
    Field(out, "nad", Number(r.nad));
    // Passed as a text of one character; Number would print the character's code instead.
    Field(out, "variant",
          r.variant ? JsonLatin1(std::string_view(&*r.variant, 1)) : std::string("null"));
    Field(out, "dongle", optLatin1(r.dongle));
    Field(out, "result", JsonUtf8(r.result));
    Field(out, "exit_code", std::to_string(r.exitCode));
    Field(out, "failed_step", optUtf8(r.failedStep));
    Field(out, "message", optLatin1(r.message));
    out += "}\n";
    return out;
}

bool AppendLine(const std::string& path, std::string_view line, std::string* error) {
    // A FIFO or a device would block or swallow the line: a record is a file.
    const int fd = config::OpenRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, error);
    if (fd < 0) {
        return false;
    }
    // O_APPEND makes the seek and the write one step; the lock also keeps file systems that do
    // not honour that (network mounts) from mixing lines. A lock that cannot be had is no reason
    // to lose the line.
    const bool locked = ::flock(fd, LOCK_EX) == 0;
    ssize_t written = -1;
    // Repeated only when a signal came before anything was written. A short write is not continued
    // but reported below, and its bytes stay in the file.
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    // Saved at once, because unlocking and closing may overwrite errno.
    const int writeErrno = errno;
    if (locked) {
        ::flock(fd, LOCK_UN);
    }
    // Some file systems report a failed write only on closing, so the result counts; a write error
    // found earlier is reported first.
    const bool closed = ::close(fd) == 0;
    if (written < 0) {
        *error = std::strerror(writeErrno);
        return false;
    }
    if (static_cast<size_t>(written) != line.size()) {
        *error = "only part of the line was written (disk full?)";
        return false;
    }
    if (!closed) {
        *error = "closing the record file failed";
        return false;
    }
    return true;
}

} // namespace quill::cli
