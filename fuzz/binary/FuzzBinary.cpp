// Arbitrary bytes as a raw binary: the first four give the base address (little-endian; without
// its top bit only the low 18 bits count, so most inputs land in or near the image), the rest are
// the file.
#include "firmware/FirmwareChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    uint32_t base = uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
                    uint32_t{data[3]} << 24;
    base = (base & 0x80000000) != 0 ? base : base & 0x3FFFF;
    static auto fw = std::make_unique<orvel::hex::Firmware>();
    orvel::hex::ReadBinary(data + 4, size - 4, base, *fw);
    quill::fuzz::CheckFirmware(*fw);
    if (fw->refusal == orvel::hex::Refusal::None ||
        fw->refusal == orvel::hex::Refusal::ReservedWord)
        quill::fuzz::Check(fw->figures.importedBytes == size - 4, "a binary is taken whole");
    return 0;
}
