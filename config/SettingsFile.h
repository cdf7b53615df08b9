// The binary settings file: a headerless stream of sixteen items, numbers little-endian,
// strings behind a length prefix of 1, 3, 7 or 15 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

class CAppData;

namespace quill::config {

inline constexpr int kSettingsItems = 16;

// Appends the length prefix and the bytes of `text`.
void AppendString(std::vector<std::uint8_t>& out, std::string_view text);
// The whole settings file for the settings of `data`.
std::vector<std::uint8_t> EncodeSettings(const CAppData& data);

enum class ReadStatus {
    Ok,
    Truncated,   // the file ends inside the item
    FormatError, // a string prefix that cannot be decoded or claims more bytes than are left
};

// Reads a stream item by item; `available` bounds every length the stream claims.
class ArchiveReader {
  public:
    ArchiveReader(std::FILE* in, std::uint64_t available) : m_In(in), m_Available(available) {}

    ReadStatus ReadU8(std::uint8_t& value);
    ReadStatus ReadU16(std::uint16_t& value);
    ReadStatus ReadU32(std::uint32_t& value);
    ReadStatus ReadU64(std::uint64_t& value);
    ReadStatus ReadI32(std::int32_t& value);
    // Narrow strings as they are; the UTF-16LE form converted to the local encoding.
    ReadStatus ReadString(std::string& value);

  private:
    ReadStatus ReadBytes(void* target, std::size_t count);
    ReadStatus ReadLength(std::uint64_t& length, bool& wide);

    std::FILE* m_In;
    std::uint64_t m_Available; // bytes the stream still holds, buffered ones included
    std::uint8_t m_Buffer[4096] = {};
    std::size_t m_Next = 0;
    std::size_t m_End = 0;
};

// The runs' section after the sixteen items: its tag and the version this program writes.
inline constexpr std::string_view kRunSectionTag = "Quillmark runs";
inline constexpr std::int32_t kRunSectionVersion = 1;

enum class RunSection {
    Absent,  // not there (an older file), or bytes after item 16 that are not the section
    Read,    // its settings were taken
    Damaged, // it is there but ends early or cannot be decoded: its settings keep their values
};

struct LoadResult {
    int itemsRead = 0; // items taken from the file, in file order
    ReadStatus stopReason = ReadStatus::Ok;
    RunSection runs = RunSection::Absent;
    bool Complete() const { return itemsRead == kSettingsItems; }
};

// Reads the settings items of an open stream straight into `data`; it stops at the first item
// that is truncated or cannot be decoded, so that item and the ones after it keep their values.
LoadResult ReadSettings(std::FILE* in, CAppData& data);

// UTF-16LE code units to UTF-8; an unpaired surrogate becomes '?'.
std::string Utf16ToLocal(const std::uint8_t* bytes, std::size_t units);

// Replaces `path` with `bytes` through a temporary file in the same folder, so a failure at any
// point leaves the previous file as it was. `throughLink`: a `path` that is a symbolic link gets
// its target replaced and stays a link (a shared settings file); otherwise the link itself is
// replaced and nothing is written through it. Something that is not a regular file is left alone.
// False on any failure.
bool ReplaceFile(const std::string& path, const std::vector<std::uint8_t>& bytes,
                 bool throughLink = false);

// The folder part of a program path, with its trailing '/', or empty without any '/'.
std::string ProgramDirOf(std::string_view programPath);
// The program file's own full path, or empty when it cannot be read.
std::string OwnProgramPath();

} // namespace quill::config
