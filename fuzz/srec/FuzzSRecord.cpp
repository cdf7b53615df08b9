// Arbitrary bytes as an S-record file.
#include "firmware/FirmwareChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto fw = std::make_unique<orvel::hex::Firmware>();
    orvel::hex::ReadSRecord(data, size, *fw);
    quill::fuzz::CheckFirmware(*fw);
    return 0;
}
