// What every firmware reader's result must satisfy, whatever the input: the figures agree with
// the bytes given, nothing outside them is touched, and an accepted image written as Intel HEX
// reads back through the library's reader as the same image and pages.
#pragma once

#include "hex/Firmware.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace quill::fuzz {

[[noreturn]] inline void Broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}
inline void Check(bool ok, const char* what) {
    if (!ok)
        Broken(what);
}

inline void CheckFirmware(const orvel::hex::Firmware& fw) {
    namespace hex = orvel::hex;
    using hex::Refusal;
    Check(fw.refusal == Refusal::None || !hex::RefusalText(fw.refusal).empty(), "refusal text");
    if (fw.refusal != Refusal::None && fw.refusal != Refusal::ReservedWord) {
        Check(!fw.detail.empty(), "a refusal says which record or segment");
        return; // the rest is whatever was read by then
    }
    uint64_t pages = 0;
    uint32_t given = 0;
    uint32_t highest = 0;
    for (uint32_t a = 0; a < hex::kImageSize; ++a) {
        if (fw.Present(a)) {
            pages |= uint64_t{1} << (a / hex::kPageSize);
            ++given;
            highest = a;
        } else {
            Check(fw.image[a] == 0xFF, "0xFF where nothing is given");
        }
    }
    Check(pages == fw.figures.pages, "pages are those of the bytes given");
    Check(given == fw.figures.importedBytes, "imported bytes are the bytes given");
    Check(highest == fw.figures.highestAddress, "highest address is the last byte given");
    const bool reserved =
        std::any_of(fw.image.begin() + hex::kReservedWordOffset,
                    fw.image.begin() + hex::kPage0WordOffset, [](uint8_t b) { return b != 0xFF; });
    Check(reserved == (fw.refusal == Refusal::ReservedWord), "reserved word verdict");
    // A segment is the span of the bytes it gives: it starts and ends with one, may have gaps
    // (padding between sections), and never shares a byte with another segment.
    uint32_t segmentBytes = 0;
    for (uint32_t s = 0; s < fw.segmentCount; ++s) {
        const hex::Segment& seg = fw.segments[s];
        Check(seg.bytes > 0 && seg.loadAddress + uint64_t{seg.bytes} <= hex::kImageSize,
              "segments inside the image");
        Check(fw.Present(seg.loadAddress) && fw.Present(seg.loadAddress + seg.bytes - 1),
              "a segment starts and ends with a byte given");
        for (uint32_t t = 0; t < s; ++t) {
            const hex::Segment& o = fw.segments[t];
            Check(seg.loadAddress >= o.loadAddress + o.bytes ||
                      o.loadAddress >= seg.loadAddress + seg.bytes,
                  "segments do not overlap");
        }
        segmentBytes += seg.bytes;
    }
    if (fw.format == hex::Format::Elf)
        Check(segmentBytes >= given, "every byte given lies in a segment");

    const std::string text = hex::WriteIntelHex(fw);
    static auto back = std::make_unique<hex::Firmware>();
    hex::ReadIntelHex(reinterpret_cast<const uint8_t*>(text.data()), text.size(), *back);
    Check(back->refusal == fw.refusal, "written HEX gets the same verdict");
    Check(back->image == fw.image && back->present == fw.present, "written HEX gives the image");
    Check(back->figures.pages == fw.figures.pages, "written HEX marks the same pages");
}

} // namespace quill::fuzz
