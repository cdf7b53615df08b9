// The run record: one JSON line per run, appended to a file that several runs may share.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace quill::cli {

struct RunRecord {
    std::string time; // UTC, ISO 8601 with milliseconds
    std::string tool;
    std::string program; // the program's version banner (Latin-1)
    std::string library; // the library's version banner (Latin-1)
    std::string command;
    std::string backend;                // usb or sim
    std::optional<std::string> hexFile; // bytes of the path as given (UTF-8 where valid)
    std::optional<std::string> hexSha256;
    std::optional<uint32_t> importedBytes;
    std::optional<uint32_t> pages;
    std::optional<uint32_t> highestAddress;
    std::optional<std::string> checksum; // calc, dev, file or the mode number
    std::optional<int> nad;              // the node address the target answers to after connecting
    std::optional<char> variant;
    std::optional<std::string> dongle; // identification up to its first zero byte (Latin-1)
    std::string result;
    int exitCode = 0;
    std::optional<std::string> failedStep;
    std::optional<std::string> message; // the last error line (Latin-1)
};

// The line for `record`, ending in a line feed.
std::string RecordLine(const RunRecord& record);

// A JSON string literal: `latin1` bytes each as one character, or `utf8` text whose invalid bytes
// are taken as Latin-1 characters so the literal stays valid.
std::string JsonLatin1(std::string_view latin1);
std::string JsonUtf8(std::string_view utf8);

// "2024-05-01T12:34:56.789Z"
std::string UtcStamp(const std::timespec& when);

// Appends `line` with one write to a file opened for appending, so lines of runs that append at
// the same time never mix. False with `error` when the line could not be written whole.
bool AppendLine(const std::string& path, std::string_view line, std::string* error);

} // namespace quill::cli
