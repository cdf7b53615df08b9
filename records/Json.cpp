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
#include <utility>
#include <variant>

namespace quill::records {
namespace {

using Json = nlohmann::ordered_json;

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
        char32_t cp = static_cast<uint8_t>(utf8[i]);
        size_t n = base::Utf8Sequence(utf8, i, &cp);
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

// The Latin-1 byte of a text of one character below U+0100; empty for any other text.
std::string Utf8ToLatin1Char(std::string_view utf8) {
    char32_t cp = 0;
    const size_t n = base::Utf8Sequence(utf8, 0, &cp);
    if (utf8.empty() || n != utf8.size() || cp > 0xFF) {
        return {};
    }
    return std::string(1, static_cast<char>(cp));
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

namespace {

template <typename... F> struct Overloaded : F... { using F::operator()...; };
template <typename... F> Overloaded(F...) -> Overloaded<F...>;

std::string StoreText(std::string_view bytes, Bytes from) {
    return from == Bytes::Latin1 ? TextFromLatin1(bytes) : TextFromUtf8(bytes);
}

FieldValue ValueOf(const RunRecord& r, const RecordField& field) {
    using Meta = std::vector<std::pair<std::string, std::string>>;
    return std::visit(
        Overloaded{
            [&](std::string RunRecord::*m) { return Text(StoreText(r.*m, field.bytes)); },
            [&](std::optional<std::string> RunRecord::*m) {
                return OptText(r.*m, field.bytes == Bytes::Latin1);
            },
            [&](std::optional<uint32_t> RunRecord::*m) { return OptInteger(r.*m); },
            [&](std::optional<int> RunRecord::*m) { return OptInteger(r.*m); },
            [&](std::optional<char> RunRecord::*m) {
                return (r.*m) ? Text(StoreText(std::string_view(&*(r.*m), 1), field.bytes))
                              : FieldValue{};
            },
            [&](std::optional<double> RunRecord::*m) {
                return (r.*m) ? FieldValue{FieldValue::Kind::Real,
                                           {},
                                           0,
                                           std::round(*(r.*m) * 1000.0) / 1000.0}
                              : FieldValue{};
            },
            [&](int RunRecord::*m) { return OptInteger(std::optional<int>(r.*m)); },
            [&](Meta RunRecord::*m) {
                // A column added without a default holds NULL for none, and reads back as such.
                if ((r.*m).empty() && field.constraints.empty()) {
                    return FieldValue{};
                }
                Json meta = Json::object();
                for (const auto& [key, value] : r.*m) {
                    meta[Utf8OrLatin1(key, false)] = Utf8OrLatin1(value, false);
                }
                return FieldValue{FieldValue::Kind::Object, meta.dump(), 0, 0};
            },
            [&](std::optional<bool> RunRecord::*m) { return OptBoolean(r.*m); },
        },
        field.member);
}

// An integer into a member of type T, if it fits.
template <typename T> void TakeInteger(const FieldValue& v, std::optional<T>& into) {
    if (v.kind == FieldValue::Kind::Integer && std::in_range<T>(v.integer)) {
        into = static_cast<T>(v.integer);
    }
}

void TakeValue(RunRecord& r, const RecordField& field, const FieldValue& v) {
    using Meta = std::vector<std::pair<std::string, std::string>>;
    const bool text = v.kind == FieldValue::Kind::Text;
    std::visit(Overloaded{
                   [&](std::string RunRecord::*m) {
                       if (text) {
                           r.*m = v.text;
                       }
                   },
                   [&](std::optional<std::string> RunRecord::*m) {
                       if (text) {
                           r.*m = v.text;
                       }
                   },
                   [&](std::optional<uint32_t> RunRecord::*m) { TakeInteger(v, r.*m); },
                   [&](std::optional<int> RunRecord::*m) { TakeInteger(v, r.*m); },
                   [&](std::optional<char> RunRecord::*m) {
                       // One character of Latin-1, held as its UTF-8 text by the stores.
                       const std::string latin1 = text ? Utf8ToLatin1Char(v.text) : std::string();
                       if (latin1.size() == 1) {
                           r.*m = latin1[0];
                       }
                   },
                   [&](std::optional<double> RunRecord::*m) {
                       if (v.kind == FieldValue::Kind::Real) {
                           r.*m = v.real;
                       } else if (v.kind == FieldValue::Kind::Integer) {
                           r.*m = static_cast<double>(v.integer);
                       }
                   },
                   [&](int RunRecord::*m) {
                       std::optional<int> n;
                       TakeInteger(v, n);
                       if (n) {
                           r.*m = *n;
                       }
                   },
                   [&](Meta RunRecord::*m) {
                       if (v.kind != FieldValue::Kind::Object && !text) {
                           return;
                       }
                       const Json meta = Json::parse(v.text, nullptr, false);
                       if (meta.is_discarded() || !meta.is_object()) {
                           return;
                       }
                       Meta pairs;
                       for (const auto& [key, value] : meta.items()) {
                           pairs.emplace_back(key, value.is_string() ? value.get<std::string>()
                                                                     : value.dump());
                       }
                       r.*m = std::move(pairs);
                   },
                   [&](std::optional<bool> RunRecord::*m) {
                       if (v.kind == FieldValue::Kind::Boolean ||
                           v.kind == FieldValue::Kind::Integer) {
                           r.*m = v.integer != 0;
                       }
                   },
               },
               field.member);
}

} // namespace

Fields ToFields(const RunRecord& r) {
    Fields f;
    f.reserve(kFieldCount);
    for (const RecordField& field : kRecordFields) {
        f.push_back(ValueOf(r, field));
    }
    return f;
}

RunRecord FromFields(const Fields& fields) {
    RunRecord r;
    for (size_t i = 0; i < kFieldCount && i < fields.size(); ++i) {
        TakeValue(r, kRecordFields[i], fields[i]);
    }
    return r;
}

namespace {

// `text` (valid UTF-8) as a JSON string literal, escaped as the JSON library writes it: a
// million lines of history are written without a document built for each.
void AppendJsonText(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    size_t plain = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.append(text, plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    out.append(text, plain, text.size() - plain);
    out += '"';
}

} // namespace

std::string JsonLine(const Fields& fields) {
    // Ordered: consumers of the lines and the files already written rely on the fields' order.
    std::string line = "{";
    for (size_t i = 0; i < kFieldCount && i < fields.size(); ++i) {
        const FieldValue& v = fields[i];
        if (i > 0) {
            line += ',';
        }
        line += '"';
        line += kFieldNames[i];
        line += "\":";
        switch (v.kind) {
        case FieldValue::Kind::Null:
            line += "null";
            break;
        case FieldValue::Kind::Text:
            AppendJsonText(line, Utf8OrLatin1(v.text, false));
            break;
        case FieldValue::Kind::Integer:
            line += std::to_string(v.integer);
            break;
        case FieldValue::Kind::Boolean:
            line += v.integer != 0 ? "true" : "false";
            break;
        case FieldValue::Kind::Real:
            // Milliseconds, as the stores keep them; the number as the JSON library writes it.
            line += Json(std::round(v.real * 1000.0) / 1000.0).dump();
            break;
        case FieldValue::Kind::Object: {
            if (v.text == "{}") {
                line += "{}";
                break;
            }
            // A store's object text that does not read as one is kept as text, not lost.
            const Json object = Json::parse(v.text, nullptr, false);
            if (object.is_discarded() || !object.is_object()) {
                AppendJsonText(line, Utf8OrLatin1(v.text, false));
            } else {
                line += object.dump();
            }
            break;
        }
        }
    }
    return line + "}\n";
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
