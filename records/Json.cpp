#include "records/Record.h"

#include "base/Clock.h"
#include "base/Files.h"
#include "base/Lock.h"
#include "base/Net.h"
#include "base/Random.h"
#include "base/SafeOpen.h"
#include "base/Utf8.h"
#include "records/StorePath.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace quill::records {
namespace {

using Json = nlohmann::ordered_json;

// Length of the well-formed UTF-8 sequence at `s` (no overlongs, no surrogates), or 0.
size_t Utf8Sequence(std::string_view s, size_t at, uint32_t* cp) {
    const auto b = [&](size_t i) { return static_cast<uint8_t>(s[at + i]); };
    const size_t left = s.size() - at;
    const uint8_t lead = b(0);
    size_t n = 0;
    uint32_t v = 0;
    uint32_t min = 0;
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
    if (left < n) {
        return 0;
    }
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) {
            return 0;
        }
        v = (v << 6) | (b(i) & 0x3Fu);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        return 0;
    }
    *cp = v;
    return n;
}

// Text for the stores: Latin-1 bytes each as one character; a zero byte, which PostgreSQL text
// cannot hold, as U+FFFD.
std::string TextFromLatin1(std::string_view latin1) {
    return base::Latin1ToUtf8(latin1, base::Latin1Controls::ZeroReplaced);
}

// UTF-8 kept where valid, other bytes taken as Latin-1 characters, so the text is valid UTF-8
// whatever bytes it held; with `noZero`, a zero byte as U+FFFD.
std::string Utf8OrLatin1(std::string_view utf8, bool noZero) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp = static_cast<uint8_t>(utf8[i]);
        size_t n = cp < 0x80 ? 1 : Utf8Sequence(utf8, i, &cp);
        if (n == 0) {
            n = 1; // cp keeps the byte itself
        }
        base::AppendUtf8(out, cp == 0 && noZero ? base::kReplacementCharacter : cp);
        i += n;
    }
    return out;
}

// Text for the stores, which cannot all hold a zero byte.
std::string TextFromUtf8(std::string_view utf8) {
    return Utf8OrLatin1(utf8, true);
}

FieldValue Text(std::string text) {
    return {FieldValue::Kind::Text, std::move(text), 0, 0};
}

FieldValue OptText(const std::optional<std::string>& value, bool latin1) {
    if (!value) {
        return {};
    }
    return Text(latin1 ? TextFromLatin1(*value) : TextFromUtf8(*value));
}

FieldValue OptBoolean(const std::optional<bool>& value) {
    if (!value) {
        return {};
    }
    return {FieldValue::Kind::Boolean, {}, *value ? 1 : 0, 0};
}

template <typename T> FieldValue OptInteger(const std::optional<T>& value) {
    if (!value) {
        return {};
    }
    return {FieldValue::Kind::Integer, {}, static_cast<int64_t>(*value), 0};
}

} // namespace

std::string JsonLatin1(std::string_view latin1) {
    return Json(base::Latin1ToUtf8(latin1)).dump();
}

std::string JsonUtf8(std::string_view utf8) {
    return Json(Utf8OrLatin1(utf8, false)).dump();
}

std::string UtcStamp(const timespec& when) {
    std::tm tm{};
    base::UtcFields(when.tv_sec, &tm);
    char text[64];
    const int millis = static_cast<int>((when.tv_nsec / 1000000) % 1000);
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return text;
}

Fields ToFields(const RunRecord& r) {
    Fields f;
    f.reserve(kFieldCount);
    f.push_back(Text(TextFromUtf8(r.time)));
    f.push_back(Text(TextFromUtf8(r.tool)));
    f.push_back(Text(TextFromLatin1(r.program)));
    f.push_back(Text(TextFromLatin1(r.library)));
    f.push_back(Text(TextFromUtf8(r.command)));
    f.push_back(Text(TextFromUtf8(r.backend)));
    f.push_back(OptText(r.hexFile, false));
    f.push_back(OptText(r.hexSha256, false));
    f.push_back(OptInteger(r.importedBytes));
    f.push_back(OptInteger(r.pages));
    f.push_back(OptInteger(r.highestAddress));
    f.push_back(OptText(r.checksum, false));
    f.push_back(OptInteger(r.nad));
    f.push_back(r.variant ? Text(TextFromLatin1(std::string_view(&*r.variant, 1))) : FieldValue{});
    f.push_back(OptText(r.dongle, true));
    f.push_back(Text(TextFromUtf8(r.result)));
    f.push_back(OptInteger(r.exitCode));
    f.push_back(OptText(r.failedStep, false));
    f.push_back(OptText(r.message, true));
    f.push_back(Text(TextFromUtf8(r.runId)));
    f.push_back(Text(TextFromUtf8(r.station)));
    f.push_back(OptText(r.dongleSerial, true));
    f.push_back(OptText(r.donglePort, false));
    if (r.durationS) {
        f.push_back({FieldValue::Kind::Real, {}, 0, std::round(*r.durationS * 1000.0) / 1000.0});
    } else {
        f.push_back({});
    }
    f.push_back(OptInteger(std::optional<int>(r.attempt)));
    Json meta = Json::object();
    for (const auto& [key, value] : r.meta) {
        meta[Utf8OrLatin1(key, false)] = Utf8OrLatin1(value, false);
    }
    f.push_back({FieldValue::Kind::Object, meta.dump(), 0, 0});
    f.push_back(OptText(r.inputFormat, false));
    f.push_back(OptText(r.targetSupplier, false));
    f.push_back(OptText(r.targetFunction, false));
    f.push_back(OptText(r.targetVariant, false));
    f.push_back(OptText(r.targetSerial, true));
    f.push_back(OptText(r.unit, false));
    f.push_back(OptText(r.unitRun, false));
    f.push_back(OptText(r.batch, false));
    f.push_back(OptBoolean(r.lastAttempt));
    f.push_back(OptText(r.cause, false));
    return f;
}

std::string JsonLine(const Fields& fields) {
    // Ordered: consumers of the lines and the files already written rely on the fields' order.
    Json line = Json::object();
    for (size_t i = 0; i < kFieldCount && i < fields.size(); ++i) {
        const FieldValue& v = fields[i];
        Json& out = line[std::string(kFieldNames[i])];
        switch (v.kind) {
        case FieldValue::Kind::Null:
            break;
        case FieldValue::Kind::Text:
            out = Utf8OrLatin1(v.text, false);
            break;
        case FieldValue::Kind::Integer:
            out = v.integer;
            break;
        case FieldValue::Kind::Boolean:
            out = v.integer != 0;
            break;
        case FieldValue::Kind::Real:
            // Milliseconds, as the stores keep them.
            out = std::round(v.real * 1000.0) / 1000.0;
            break;
        case FieldValue::Kind::Object:
            // A store's object text that does not read as one is kept as text, not lost.
            out = Json::parse(v.text, nullptr, false);
            if (out.is_discarded() || !out.is_object()) {
                out = Utf8OrLatin1(v.text, false);
            }
            break;
        }
    }
    return line.dump() + "\n";
}

void EndRun(RunRecord& r, const timespec& started, const std::string& dongleSerial,
            const std::string& donglePort) {
    timespec ended{};
    clock_gettime(CLOCK_MONOTONIC, &ended);
    r.durationS = static_cast<double>(ended.tv_sec - started.tv_sec) +
                  static_cast<double>(ended.tv_nsec - started.tv_nsec) / 1e9;
    if (!dongleSerial.empty()) {
        r.dongleSerial = dongleSerial;
    }
    if (!donglePort.empty()) {
        r.donglePort = donglePort;
    }
}

std::string NewRunId() {
    uint8_t b[16];
    if (!base::RandomBytes(b, sizeof b)) {
        return {};
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40); // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
    char text[40];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

std::string HostName() {
    const std::string name = base::HostName();
    return name.empty() ? "unknown" : name;
}

bool AppendLine(const std::string& path, std::string_view line, std::string* error) {
    // A FIFO or a device would block or swallow the line: a record is a file. Checked before the
    // open too, since opening a device may act on it.
    if (!CheckStorePath(path, error)) {
        return false;
    }
    // Read access shows what the file holds; a file that only grants writing is still written.
    bool readable = true;
    int fd = base::OpenRegularFile(path, O_RDWR | O_APPEND | O_CREAT, error);
    if (fd < 0 && errno == EACCES) {
        readable = false;
        fd = base::OpenRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, error);
    }
    if (fd < 0) {
        return false;
    }
    // O_APPEND makes the seek and the write one step; the lock also keeps file systems that do
    // not honour that (network mounts) from mixing lines, and keeps other writers out while a
    // failed write is taken back. A lock that cannot be had is no reason to lose the line.
    const bool locked = base::WaitLockFile(fd, base::LockMode::kExclusive);
    std::string text(line);
    uint64_t size = 0;
    bool ok = base::SizeOfFile(fd, &size);
    if (!ok) {
        *error = std::strerror(errno);
    }
    if (ok && readable && size > 0) {
        char head[16] = {};
        char last = '\n';
        if (base::ReadAt(fd, head, sizeof head, 0) == static_cast<long long>(sizeof head) &&
            std::memcmp(head, "SQLite format 3", sizeof head) == 0) {
            *error = "it is an SQLite database, not a file of JSON lines (name it FILE.db)";
            ok = false;
        } else if (base::ReadAt(fd, &last, 1, size - 1) == 1 && last != '\n') {
            // A line left without its end (a full disk, an editor): ours starts on a line of
            // its own instead of being glued to it.
            text.insert(text.begin(), '\n');
        }
    }
    long long written = 0;
    int writeErrno = 0;
    if (ok) {
        do {
            written = base::WriteSome(fd, text.data(), text.size());
        } while (written < 0 && errno == EINTR);
        writeErrno = errno;
        if (written < 0 || static_cast<size_t>(written) != text.size()) {
            ok = false;
            *error = written < 0 ? std::strerror(writeErrno)
                                 : "only part of the line could be written (disk full?)";
            // The file as it was: the next run's line must not be glued to a fragment.
            if (written > 0 && !base::TruncateFile(fd, size)) {
                *error += "; the part written stays in the file";
            }
        }
    }
    if (locked) {
        base::UnlockFile(fd);
    }
    const bool closed = base::CloseFile(fd);
    if (ok && !closed) {
        *error = "closing the record file failed";
        return false;
    }
    return ok;
}

} // namespace quill::records
