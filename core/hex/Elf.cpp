// ELF executables: the program header table says which bytes of the file go where. Read here from
// the file's bytes with every offset and size checked against the file, rather than through
// libelf: the reader needs four header fields and six program header fields, and stays a pure
// function of the bytes that the fuzzers and both front-ends link without a run-time library.
#include "hex/Firmware.h"

#include "hex/Place.h"

namespace orvel::hex {
namespace {

constexpr uint32_t kLoad = 1;         // PT_LOAD
constexpr uint32_t kXNumber = 0xFFFF; // PN_XNUM: the count lies in section 0

// Unsigned fields of either byte order; the caller has checked that they lie inside the file.
struct Fields {
    const uint8_t* bytes;
    bool bigEndian;

    uint64_t Get(uint64_t at, unsigned width) const {
        uint64_t v = 0;
        for (unsigned k = 0; k < width; ++k) {
            const unsigned shift = bigEndian ? 8 * (width - 1 - k) : 8 * k;
            v |= uint64_t{bytes[at + k]} << shift;
        }
        return v;
    }
};

// Where a class keeps what we read: offsets in the file header, then in a program header.
struct Layout {
    uint32_t headerSize;
    unsigned word; // 4 or 8
    uint32_t entry, phoff, phentsize, phnum;
    uint32_t programHeaderSize;
    uint32_t type, offset, vaddr, paddr, filesz, memsz;
};
constexpr Layout kElf32 = {52, 4, 24, 28, 42, 44, 32, 0, 4, 8, 12, 16, 20};
constexpr Layout kElf64 = {64, 8, 24, 32, 54, 56, 56, 0, 8, 16, 24, 32, 40};

using ULL = unsigned long long;

} // namespace

void ReadElf(const uint8_t* bytes, size_t size, Firmware& out) {
    using place::Refuse;
    using place::Text;
    place::Start(out, Format::Elf);
    if (size == 0) {
        Refuse(out, Refusal::EmptyFile, "0 bytes");
        return;
    }
    if (size < 16) {
        Refuse(out, Refusal::ElfHeader,
               Text("file cut off in its identification: %zu of 16 bytes", size));
        return;
    }
    if (bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') {
        Refuse(out, Refusal::ElfHeader, Text("no ELF magic number in the first %d bytes", 4));
        return;
    }
    if (bytes[4] != 1 && bytes[4] != 2) {
        Refuse(out, Refusal::ElfHeader, Text("class %u is neither 32- nor 64-bit", bytes[4]));
        return;
    }
    if (bytes[5] != 1 && bytes[5] != 2) {
        Refuse(out, Refusal::ElfHeader,
               Text("byte order %u is neither little- nor big-endian", bytes[5]));
        return;
    }
    if (bytes[6] != 1) {
        Refuse(out, Refusal::ElfHeader, Text("version %u, not 1", bytes[6]));
        return;
    }
    const Layout& l = bytes[4] == 1 ? kElf32 : kElf64;
    if (size < l.headerSize) {
        Refuse(out, Refusal::ElfHeader,
               Text("file cut off in its header: %zu of %u bytes", size, l.headerSize));
        return;
    }
    const Fields f{bytes, bytes[5] == 2};
    const uint64_t phoff = f.Get(l.phoff, l.word);
    const uint64_t phentsize = f.Get(l.phentsize, 2);
    const uint64_t phnum = f.Get(l.phnum, 2);
    if (phnum == 0) {
        Refuse(out, Refusal::ElfNoSegments, "no program header table: an object file, not linked");
        return;
    }
    if (phnum == kXNumber) {
        Refuse(out, Refusal::ElfHeader, Text("more than %u program headers", kXNumber - 1));
        return;
    }
    if (phentsize < l.programHeaderSize) {
        Refuse(out, Refusal::ElfHeader,
               Text("program headers of %llu bytes, fewer than %u", ULL{phentsize},
                    l.programHeaderSize));
        return;
    }
    if (phoff > size || phnum * phentsize > size - phoff) {
        Refuse(out, Refusal::ElfHeader,
               Text("program header table (%llu entries at 0x%llX) past the end of a %zu-byte "
                    "file",
                    ULL{phnum}, ULL{phoff}, size));
        return;
    }
    out.hasEntry = true;
    out.entry = f.Get(l.entry, l.word);

    for (uint32_t k = 0; k < phnum; ++k) {
        const uint64_t at = phoff + k * phentsize;
        const uint64_t filesz = f.Get(at + l.filesz, l.word);
        if (f.Get(at + l.type, 4) != kLoad || filesz == 0)
            continue;
        const uint64_t offset = f.Get(at + l.offset, l.word);
        const uint64_t load = f.Get(at + l.paddr, l.word);
        if (offset > size || filesz > size - offset) {
            Refuse(out, Refusal::ElfTruncated,
                   Text("segment %u: file bytes 0x%llX-0x%llX, the file ends at 0x%zX", k,
                        ULL{offset}, ULL{offset} + (filesz - 1), size));
            return;
        }
        if (load >= kImageSize || filesz > kImageSize - load) {
            Refuse(out, Refusal::BeyondFlash,
                   Text("segment %u: load address 0x%llX-0x%llX", k, ULL{load},
                        ULL{load} + (filesz - 1)));
            return;
        }
        const auto first = static_cast<uint32_t>(load);
        const auto bytesIn = static_cast<uint32_t>(filesz);
        for (uint32_t s = 0; s < out.segmentCount; ++s) {
            const Segment& o = out.segments[s];
            if (first < o.loadAddress + o.bytes && o.loadAddress < first + bytesIn) {
                Refuse(out, Refusal::Overlap,
                       Text("segment %u (0x%05X-0x%05X) overlaps segment %u (0x%05X-0x%05X)", k,
                            first, first + bytesIn - 1, o.index, o.loadAddress,
                            o.loadAddress + o.bytes - 1));
                return;
            }
        }
        if (out.segmentCount == kMaxSegments) {
            Refuse(out, Refusal::ElfHeader,
                   Text("more than %u loadable segments with bytes", kMaxSegments));
            return;
        }
        Segment& s = out.segments[out.segmentCount++];
        s.index = k;
        s.loadAddress = first;
        s.runAddress = f.Get(at + l.vaddr, l.word);
        s.bytes = bytesIn;
        s.memoryBytes = f.Get(at + l.memsz, l.word);
        place::Put(out, first, bytes + offset, bytesIn);
    }
    out.figures.recordCount = out.segmentCount;
    if (out.segmentCount == 0) {
        Refuse(out, Refusal::ElfNoSegments,
               Text("none of the %llu program headers loads bytes from the file", ULL{phnum}));
        return;
    }
    place::Finish(out);
}

} // namespace orvel::hex
