#include "config/SettingsFile.h"

#include "base/Files.h"
#include "base/OwnPlace.h"
#include "base/Utf8.h"
#include "config/AppData.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <type_traits>

namespace quill::config {
namespace {

void AppendLe(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    // Lowest byte first whatever the host's byte order: 0x012C in two bytes gives 2C 01.
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void AppendI32(std::vector<std::uint8_t>& out, std::int32_t value) {
    AppendLe(out, static_cast<std::uint32_t>(value), 4);
}

// Size of a stream from its current position, without reading it; 0 when it cannot seek.
std::uint64_t BytesLeft(std::FILE* in) {
    // A pipe fails here and yields 0. Numbers can still be read then, but ReadString refuses every
    // string that is not empty.
    const off_t here = ftello(in);
    if (here < 0 || fseeko(in, 0, SEEK_END) != 0)
        return 0;
    const off_t end = ftello(in);
    // The position must be put back, since ArchiveReader starts reading from wherever the stream
    // stands.
    if (fseeko(in, here, SEEK_SET) != 0 || end < here)
        return 0;
    return static_cast<std::uint64_t>(end - here);
}

} // namespace

void AppendString(std::vector<std::uint8_t>& out, std::string_view text) {
    const std::uint64_t length = text.size();
    // 0xFF is the escape to the next wider form, so one byte holds at most 254. A length of 254 is
    // written as FE, 255 as FF FF 00.
    if (length < 0xFF) {
        AppendLe(out, length, 1);
    } else {
        out.push_back(0xFF);
        // Stops at 0xFFFD because ReadLength takes 0xFFFE as the UTF-16 marker and 0xFFFF as the
        // next escape. A length of 65534 therefore becomes FF FF FF FE FF 00 00, seven bytes in
        // all.
        if (length <= 0xFFFD) {
            AppendLe(out, length, 2);
        } else {
            AppendLe(out, 0xFFFF, 2);
            if (length <= 0xFFFFFFFE) {
                AppendLe(out, length, 4);
            } else {
                AppendLe(out, 0xFFFFFFFF, 4);
                AppendLe(out, length, 8);
            }
        }
    }
    out.insert(out.end(), text.begin(), text.end());
}

std::vector<std::uint8_t> EncodeSettings(const CAppData& data) {
    std::vector<std::uint8_t> out;
    out.reserve(64 + data.m_BrowserPath.size() + data.m_HelpPath.size() + data.m_HexFile.size() +
                data.m_ProtectionKey.size());
    AppendString(out, data.m_BrowserPath);
    AppendString(out, data.m_HelpPath);
    AppendI32(out, data.m_AutoClear);
    AppendI32(out, data.m_ColorList);
    AppendString(out, data.m_HexFile);
    AppendI32(out, data.m_MassErase);
    AppendI32(out, data.m_SpareFlag);
    AppendI32(out, data.m_Program);
    AppendI32(out, data.m_Verify);
    AppendI32(out, data.m_Protect);
    AppendLe(out, data.m_ProtectionValue, 4);
    AppendI32(out, data.m_RunCommand);
    AppendI32(out, data.m_ChecksumMode);
    AppendLe(out, data.m_UserNad, 1);
    AppendI32(out, data.m_LastPage);
    AppendString(out, data.m_ProtectionKey);
    // Without run settings the file is the sixteen items alone, as every older program wrote it.
    if (!data.m_StationName.empty() || !data.m_RecordStore.empty() || data.m_ReadSerial != 0 ||
        !data.m_ExpectTarget.empty()) {
        AppendString(out, kRunSectionTag);
        AppendI32(out, kRunSectionVersion);
        AppendString(out, data.m_StationName);
        AppendString(out, data.m_RecordStore);
        AppendI32(out, data.m_ReadSerial);
        AppendString(out, data.m_ExpectTarget);
    }
    return out;
}

// Copies across buffer refills: with 4 bytes buffered and 10 wanted, it takes 4, refills and takes
// 6. A count of 0 succeeds without touching the file. On failure the target may be partly filled,
// so the callers read into locals.
ReadStatus ArchiveReader::ReadBytes(void* target, std::size_t count) {
    auto* out = static_cast<std::uint8_t*>(target);
    while (count > 0) {
        if (m_Next == m_End) {
            m_Next = 0;
            m_End = std::fread(m_Buffer, 1, sizeof m_Buffer, m_In);
            // fread gives 0 at the end of the file and on a read error alike; both are reported as
            // Truncated.
            if (m_End == 0)
                return ReadStatus::Truncated;
        }
        const std::size_t take = std::min(count, m_End - m_Next);
        std::memcpy(out, m_Buffer + m_Next, take);
        m_Next += take;
        out += take;
        count -= take;
        // Clamped at zero because the starting count may be 0 for a stream that cannot seek; a
        // plain subtraction would wrap to a huge limit.
        m_Available -= std::min<std::uint64_t>(m_Available, take);
    }
    return ReadStatus::Ok;
}

ReadStatus ArchiveReader::ReadU8(std::uint8_t& value) {
    return ReadBytes(&value, 1);
}

ReadStatus ArchiveReader::ReadU16(std::uint16_t& value) {
    std::uint8_t b[2];
    const ReadStatus status = ReadBytes(b, sizeof b);
    if (status == ReadStatus::Ok)
        value = static_cast<std::uint16_t>(b[0] | b[1] << 8);
    return status;
}

ReadStatus ArchiveReader::ReadU32(std::uint32_t& value) {
    std::uint8_t b[4];
    const ReadStatus status = ReadBytes(b, sizeof b);
    // Each byte is widened before its shift: as an int, a top byte of 0x80 or more shifted by 24
    // would reach the sign bit.
    if (status == ReadStatus::Ok)
        value = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                std::uint32_t{b[3]} << 24;
    return status;
}

ReadStatus ArchiveReader::ReadU64(std::uint64_t& value) {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    ReadStatus status = ReadU32(low);
    if (status == ReadStatus::Ok)
        status = ReadU32(high);
    if (status == ReadStatus::Ok)
        value = std::uint64_t{high} << 32 | low;
    return status;
}

ReadStatus ArchiveReader::ReadI32(std::int32_t& value) {
    std::uint32_t raw = 0;
    const ReadStatus status = ReadU32(raw);
    if (status == ReadStatus::Ok)
        value = static_cast<std::int32_t>(raw);
    return status;
}

// Undoes the prefix of AppendString, trying 1, 2, 4 and 8 bytes in turn and moving on when a form
// holds its escape value. The bytes FF FE FF 05 mean five UTF-16 units: the marker sets `wide`,
// then the loop reads 05 as a fresh prefix.
ReadStatus ArchiveReader::ReadLength(std::uint64_t& length, bool& wide) {
    wide = false;
    for (;;) {
        std::uint8_t b = 0;
        if (ReadStatus s = ReadU8(b); s != ReadStatus::Ok)
            return s;
        if (b < 0xFF) {
            length = b;
            return ReadStatus::Ok;
        }
        std::uint16_t w = 0;
        if (ReadStatus s = ReadU16(w); s != ReadStatus::Ok)
            return s;
        if (w == 0xFFFE) {
            // The UTF-16 marker; the prefix starts over and counts characters. A second marker
            // has no meaning.
            if (wide)
                return ReadStatus::FormatError;
            wide = true;
            continue;
        }
        if (w < 0xFFFF) {
            length = w;
            return ReadStatus::Ok;
        }
        std::uint32_t d = 0;
        if (ReadStatus s = ReadU32(d); s != ReadStatus::Ok)
            return s;
        if (d < 0xFFFFFFFF) {
            length = d;
            return ReadStatus::Ok;
        }
        std::uint64_t q = 0;
        if (ReadStatus s = ReadU64(q); s != ReadStatus::Ok)
            return s;
        if (q > 0x7FFFFFFF)
            return ReadStatus::FormatError;
        length = q;
        return ReadStatus::Ok;
    }
}

ReadStatus ArchiveReader::ReadString(std::string& value) {
    std::uint64_t length = 0;
    bool wide = false;
    if (ReadStatus s = ReadLength(length, wide); s != ReadStatus::Ok)
        return s;
    // Cannot overflow: ReadLength returns at most 0xFFFFFFFE, and twice that fits in 64 bits.
    const std::uint64_t bytes = wide ? length * 2 : length;
    // The prefix is outside input: never allocate more than the file still holds.
    if (bytes > m_Available)
        return ReadStatus::FormatError;
    std::string raw(static_cast<std::size_t>(bytes), '\0');
    if (ReadStatus s = ReadBytes(raw.data(), raw.size()); s != ReadStatus::Ok)
        return s;
    if (wide)
        value = Utf16ToLocal(reinterpret_cast<const std::uint8_t*>(raw.data()), length);
    else
        value = std::move(raw);
    return ReadStatus::Ok;
}

namespace {

// The runs' section, whole or not at all: half a section could record a run elsewhere than
// the operator chose, or check it against another target.
RunSection ReadRunSection(ArchiveReader& reader, CAppData& data) {
    std::string tag;
    if (reader.ReadString(tag) != ReadStatus::Ok || tag != kRunSectionTag)
        return RunSection::Absent; // other bytes after item 16 are ignored, as always
    std::int32_t version = 0;
    std::string station;
    std::string store;
    std::int32_t readSerial = 0;
    std::string expect;
    // A later version may add settings after these; a version below 1 was never written.
    if (reader.ReadI32(version) != ReadStatus::Ok || version < 1 ||
        reader.ReadString(station) != ReadStatus::Ok ||
        reader.ReadString(store) != ReadStatus::Ok ||
        reader.ReadI32(readSerial) != ReadStatus::Ok || reader.ReadString(expect) != ReadStatus::Ok)
        return RunSection::Damaged;
    data.m_StationName = std::move(station);
    data.m_RecordStore = std::move(store);
    data.m_ReadSerial = readSerial;
    data.m_ExpectTarget = std::move(expect);
    return RunSection::Read;
}

} // namespace

LoadResult ReadSettings(std::FILE* in, CAppData& data) {
    ArchiveReader reader(in, BytesLeft(in));
    LoadResult result;
    auto item = [&](auto& field) {
        if (result.stopReason != ReadStatus::Ok)
            return;
        using Field = std::remove_reference_t<decltype(field)>;
        Field value{};
        ReadStatus status;
        if constexpr (std::is_same_v<Field, std::string>)
            status = reader.ReadString(value);
        else if constexpr (std::is_same_v<Field, std::int32_t>)
            status = reader.ReadI32(value);
        else if constexpr (std::is_same_v<Field, std::uint32_t>)
            status = reader.ReadU32(value);
        else
            status = reader.ReadU8(value);
        result.stopReason = status;
        if (status == ReadStatus::Ok) {
            field = std::move(value);
            ++result.itemsRead;
        }
    };
    item(data.m_BrowserPath);
    item(data.m_HelpPath);
    item(data.m_AutoClear);
    item(data.m_ColorList);
    item(data.m_HexFile);
    item(data.m_MassErase);
    item(data.m_SpareFlag);
    item(data.m_Program);
    item(data.m_Verify);
    item(data.m_Protect);
    item(data.m_ProtectionValue);
    item(data.m_RunCommand);
    item(data.m_ChecksumMode);
    item(data.m_UserNad);
    item(data.m_LastPage);
    item(data.m_ProtectionKey);
    if (result.Complete())
        result.runs = ReadRunSection(reader, data);
    return result;
}

std::string Utf16ToLocal(const std::uint8_t* bytes, std::size_t units) {
    std::string out;
    out.reserve(units);
    // Puts each unit together from single bytes, so neither the buffer's alignment nor the host's
    // byte order matters.
    auto unit = [bytes](std::size_t i) {
        return static_cast<std::uint32_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    };
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t u = unit(i);
        // The length test comes before unit(i + 1), which would otherwise read past the end when
        // the last unit is a high surrogate.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 &&
            unit(i + 1) <= 0xDFFF) {
            // Ten bits come from each half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            // The extra step of `i` then skips the low half.
            base::AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            out += '?';
        } else {
            base::AppendUtf8(out, u);
        }
    }
    return out;
}

bool ReplaceFile(const std::string& rawPath, const std::vector<std::uint8_t>& bytes,
                 bool throughLink) {
    std::string path = rawPath;
    if (base::IsSymlink(path)) {
        if (!throughLink) {
            // Replaced like a file; whatever it points to stays as it is.
            base::RemoveFile(path);
        } else {
            path = base::RealPath(path);
            if (path.empty())
                return false;
        }
    }
    const base::FileKind kind = base::KindOf(path);
    const bool exists = kind != base::FileKind::kMissing;
    if (exists && kind != base::FileKind::kRegular)
        return false;
    // A settings file the operator made read-only stays as it is, as a direct write would.
    if (exists && !base::MayWrite(path))
        return false;

    // A fixed name: a leftover of an interrupted save is simply overwritten. It is removed first,
    // so a link or a FIFO planted there is never written through.
    const std::string temp = path + ".new";
    base::RemoveFile(temp);
    const int fd = base::OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0)
        return false;
    bool ok = true;
    if (exists)
        ok = base::CopyPermissions(fd, path);
    for (std::size_t done = 0; ok && done < bytes.size();) {
        const long long put = base::WriteSome(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        ok = put > 0;
        done += ok ? static_cast<std::size_t>(put) : 0;
    }
    // On disk before it replaces the old file, so a crash leaves one or the other whole.
    ok = ok && base::SyncFile(fd);
    ok = base::CloseFile(fd) && ok;
    if (ok)
        ok = base::RenameReplacing(temp, path);
    if (!ok)
        base::RemoveFile(temp);
    return ok;
}

std::string ProgramDirOf(std::string_view programPath) {
    const std::size_t slash = programPath.find_last_of(base::kSeparators);
    if (slash == std::string_view::npos)
        return {};
    return std::string(programPath.substr(0, slash + 1));
}

std::string OwnProgramPath() {
    return base::OwnProgramPath();
}

} // namespace quill::config
