// The operator's words for a file that is refused.
#include "hex/Hex.h"

#include <cstring>

namespace orvel::hex {
namespace {

constexpr size_t kMaxShownPath = 1024; // of a path named in a notice

} // namespace

std::string_view RefusalText(Refusal refusal) {
    switch (refusal) {
    case Refusal::None:
        return {};
    case Refusal::FileNotExist:
        return "File not exist";
    case Refusal::ReadFailed:
        return "Can\xB4t read hex file";
    case Refusal::ChecksumFailure:
        return "Checksum failure";
    case Refusal::InvalidCharacter:
        return "Hex record holds a non-hex character";
    case Refusal::TooManyBytes:
        return "Hex record has more than 32 data bytes";
    case Refusal::Beyond24Bits:
        return "Hex data address beyond 0xFFFFFF";
    case Refusal::TooManyRecords:
        return "Hex file has more than 12000 data records";
    case Refusal::TokenTooLong:
        return "Hex record longer than 519 characters";
    case Refusal::NoEndOfFile:
        return "Hex file ends without end-of-file record";
    case Refusal::ReservedWord:
        return "Hex file contains data at reserved location 0x7f8";
    case Refusal::EmptyFile:
        return "Firmware file is empty";
    case Refusal::FileTooLarge:
        return "Firmware file larger than 64 MiB";
    case Refusal::SRecordMalformed:
        return "S-record malformed";
    case Refusal::SRecordCount:
        return "S-record count does not match the data records";
    case Refusal::NoTermination:
        return "S-record file ends without termination record";
    case Refusal::BeyondFlash:
        return "Firmware data beyond 128 KiB flash";
    case Refusal::Overlap:
        return "Firmware data overlaps";
    case Refusal::ElfHeader:
        return "ELF header damaged";
    case Refusal::ElfTruncated:
        return "ELF segment claims more bytes than the file holds";
    case Refusal::ElfNoSegments:
        return "ELF file has no loadable segment";
    case Refusal::NotBinary:
        return "ELF file named as raw binary";
    case Refusal::HexMalformed:
        return "Hex record malformed";
    }
    return {};
}

std::string RefusalNotice(Refusal refusal, std::string_view detail) {
    std::string notice(RefusalText(refusal));
    if (!notice.empty() && !detail.empty())
        notice.append("\n").append(detail);
    return notice;
}

std::string FileNotExistNotice(const char* path) {
    std::string notice(RefusalText(Refusal::FileNotExist));
    if (path != nullptr && *path != '\0')
        notice.append("\n").append(path, strnlen(path, kMaxShownPath));
    return notice;
}

} // namespace orvel::hex
