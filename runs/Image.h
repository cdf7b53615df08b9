// The bytes a download leaves in the target's flash, found without a device: what the record's
// image_sha256 and `info` name, so one firmware given as HEX and as ELF has one hash.
#pragma once

#include "hex/Firmware.h"

#include <array>
#include <cstdint>
#include <string>

namespace quill::runs {

using FlashBytes = std::array<uint8_t, orvel::hex::kImageSize>;

// The 131,072 bytes of an erased flash after the download of `firmware` (read and not refused)
// with the page-0 word `checksumMode` chooses: the pages the import marks hold the image, 0xFF
// where the file gives nothing; the word at 0x7FC is written only when page 0 is programmed (the
// library keeps the word of a page it did not erase) and only for a choice it knows.
void ProgrammedImage(const orvel::hex::Firmware& firmware, int32_t checksumMode, FlashBytes& out);

// Its SHA-256, lower-case hex; empty when no hash can be had (no nettle).
std::string ImageSha256(const orvel::hex::Firmware& firmware, int32_t checksumMode);

} // namespace quill::runs
