// ELF executables: the program header table says which bytes of the file go where, the section
// header table which of them are contents. Read here from the file's bytes with every offset and
// size checked against the file, rather than through libelf: the reader needs a few fields of each
// table, and stays a pure function of the bytes that the fuzzers and both front-ends link without a
// run-time library.
#include "hex/Firmware.h"

#include "hex/Place.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace orvel::hex {
namespace {

constexpr uint32_t kLoad = 1;         // PT_LOAD
constexpr uint32_t kXNumber = 0xFFFF; // PN_XNUM: the count lies in section 0
constexpr uint32_t kNoBits = 8;       // SHT_NOBITS: zeroed at start, nothing in the file
constexpr uint64_t kAlloc = 2;        // SHF_ALLOC: part of the program's memory image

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

// Where a class keeps what we read: offsets in the file header, then in a program header, then in
// a section header.
struct Layout {
    uint32_t headerSize;
    unsigned word; // 4 or 8
    uint32_t entry, phoff, phentsize, phnum;
    uint32_t shoff, shentsize, shnum;
    uint32_t programHeaderSize;
    uint32_t type, offset, vaddr, paddr, filesz, memsz;
    uint32_t sectionHeaderSize;
    uint32_t shType, shFlags, shOffset, shSize;
};
constexpr Layout kElf32 = {.headerSize = 52,
                           .word = 4,
                           .entry = 24,
                           .phoff = 28,
                           .phentsize = 42,
                           .phnum = 44,
                           .shoff = 32,
                           .shentsize = 46,
                           .shnum = 48,
                           .programHeaderSize = 32,
                           .type = 0,
                           .offset = 4,
                           .vaddr = 8,
                           .paddr = 12,
                           .filesz = 16,
                           .memsz = 20,
                           .sectionHeaderSize = 40,
                           .shType = 4,
                           .shFlags = 8,
                           .shOffset = 16,
                           .shSize = 20};
constexpr Layout kElf64 = {.headerSize = 64,
                           .word = 8,
                           .entry = 24,
                           .phoff = 32,
                           .phentsize = 54,
                           .phnum = 56,
                           .shoff = 40,
                           .shentsize = 58,
                           .shnum = 60,
                           .programHeaderSize = 56,
                           .type = 0,
                           .offset = 8,
                           .vaddr = 16,
                           .paddr = 24,
                           .filesz = 32,
                           .memsz = 40,
                           .sectionHeaderSize = 64,
                           .shType = 4,
                           .shFlags = 8,
                           .shOffset = 24,
                           .shSize = 32};

// The section header table, when the file has one: objcopy writes the allocated sections with
// bytes in the file, not whole segments, so the file header and program headers a linker puts at
// the start of the first segment, and the padding between sections, are no part of the image.
struct Section {
    uint64_t offset; // in the file
    uint64_t bytes;
    uint64_t index; // in the table
};

// More allocated sections with bytes than a 128 KiB flash has bytes cannot all give it some: a
// file with more is refused before any work grows with their number.
constexpr uint64_t kMaxSections = kImageSize;

// The allocated sections with bytes, by their offset in the file (table order among equals), so
// a segment finds its own without looking at every section: the work stays bounded by what the
// flash can take, whatever the counts in the file.
struct Sections {
    bool present = false;
    std::vector<Section> contents;

    // The sections that begin within the segment of `filesz` bytes at file offset `segment`.
    std::pair<const Section*, const Section*> Starting(uint64_t segment, uint64_t filesz) const {
        const auto by = [](const Section& s, uint64_t at) { return s.offset < at; };
        const auto* first =
            std::lower_bound(contents.data(), contents.data() + contents.size(), segment, by);
        const auto* last =
            std::lower_bound(first, contents.data() + contents.size(), segment + filesz, by);
        return {first, last};
    }
};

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
    Sections sections;
    if (const uint64_t shoff = f.Get(l.shoff, l.word); shoff != 0) {
        const uint64_t entrySize = f.Get(l.shentsize, 2);
        uint64_t count = f.Get(l.shnum, 2);
        if (entrySize < l.sectionHeaderSize || shoff > size || size - shoff < entrySize) {
            Refuse(out, Refusal::ElfHeader,
                   Text("section header table at 0x%llX (entries of %llu bytes) past the end of "
                        "a %zu-byte file",
                        ULL{shoff}, ULL{entrySize}, size));
            return;
        }
        if (count == 0) // SHN_LORESERVE or more: the count lies in section 0's size
            count = f.Get(shoff + l.shSize, l.word);
        if (count > (size - shoff) / entrySize) {
            Refuse(out, Refusal::ElfHeader,
                   Text("section header table (%llu entries at 0x%llX) past the end of a %zu-byte "
                        "file",
                        ULL{count}, ULL{shoff}, size));
            return;
        }
        sections.present = true;
        for (uint64_t n = 0; n < count; ++n) {
            const uint64_t h = shoff + n * entrySize;
            if (f.Get(h + l.shType, 4) == kNoBits || (f.Get(h + l.shFlags, l.word) & kAlloc) == 0)
                continue;
            const uint64_t bytes = f.Get(h + l.shSize, l.word);
            if (bytes == 0)
                continue;
            if (sections.contents.size() == kMaxSections) {
                Refuse(out, Refusal::ElfHeader,
                       Text("more than %llu allocated sections with bytes, more than a %u KiB "
                            "flash can take",
                            ULL{kMaxSections}, kImageSize / 1024));
                return;
            }
            sections.contents.push_back({f.Get(h + l.shOffset, l.word), bytes, n});
        }
        std::stable_sort(sections.contents.begin(), sections.contents.end(),
                         [](const Section& a, const Section& b) { return a.offset < b.offset; });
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
        // ELF forbids it: the bytes past the memory would belong to whatever follows.
        const uint64_t memsz = f.Get(at + l.memsz, l.word);
        if (filesz > memsz) {
            Refuse(out, Refusal::ElfHeader,
                   Text("segment %u: %llu bytes in the file, more than its %llu in memory", k,
                        ULL{filesz}, ULL{memsz}));
            return;
        }
        if (load >= kImageSize || filesz > kImageSize - load) {
            Refuse(out, Refusal::BeyondFlash,
                   Text("segment %u: load address 0x%llX-0x%llX", k, ULL{load},
                        ULL{load} + (filesz - 1)));
            return;
        }
        // The part of the segment that is contents: all of it in a file without sections.
        uint64_t from = 0, to = filesz;
        std::vector<Section> within; // in table order, as they are placed
        if (sections.present) {
            from = filesz;
            to = 0;
            const auto [begin, end] = sections.Starting(offset, filesz);
            for (const Section* c = begin; c != end; ++c) {
                const uint64_t o = c->offset - offset;
                // Its bytes past the segment's would belong to nothing the file loads.
                if (c->bytes > filesz - o) {
                    Refuse(out, Refusal::ElfHeader,
                           Text("section %llu (file bytes 0x%llX-0x%llX) runs past the end of "
                                "segment %u",
                                ULL{c->index}, ULL{c->offset}, ULL{c->offset} + (c->bytes - 1), k));
                    return;
                }
                from = std::min(from, o);
                to = std::max(to, o + c->bytes);
                within.push_back(*c);
            }
            if (from >= to)
                continue; // nothing objcopy would write
            std::sort(within.begin(), within.end(),
                      [](const Section& a, const Section& b) { return a.index < b.index; });
        }
        const auto first = static_cast<uint32_t>(load + from);
        const auto bytesIn = static_cast<uint32_t>(to - from);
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
        s.runAddress = f.Get(at + l.vaddr, l.word) + from;
        s.bytes = bytesIn;
        s.memoryBytes = memsz > from ? memsz - from : 0;
        if (!sections.present) {
            place::Put(out, first, bytes + offset, bytesIn);
            continue;
        }
        for (const Section& c : within) {
            const auto address = static_cast<uint32_t>(load + (c.offset - offset));
            const auto length = static_cast<uint32_t>(c.bytes);
            uint32_t given = 0;
            if (place::AnyPresent(out, address, length, &given)) {
                Refuse(
                    out, Refusal::Overlap,
                    Text("section %llu gives 0x%05X again (segment %u)", ULL{c.index}, given, k));
                return;
            }
            place::Put(out, address, bytes + c.offset, length);
        }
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
