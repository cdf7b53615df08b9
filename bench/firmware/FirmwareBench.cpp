// A full 128 KiB image from each firmware format: read from its file into the image, and imported
// the way the front-ends do it (a format other than Intel HEX written as Intel HEX into a private
// in-memory file that the library imports).
#include "Orvel_Core.h"
#include "hex/Firmware.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace hex = orvel::hex;

// The order is relied on: DenseRange walks from kIntelHex to kBinary, and BM_ImportFullImage casts
// the value to hex::Format for its label.
enum Kind { kIntelHex, kSRecord, kElf, kBinary };

std::vector<uint8_t> FullImage() {
    // A fixed seed gives the same bytes in each run, so timings stay comparable.
    std::mt19937 random(128);
    std::vector<uint8_t> image(hex::kImageSize);
    for (auto& b : image)
        b = static_cast<uint8_t>(random());
    std::fill_n(image.begin() + hex::kReservedWordOffset, 4, 0xFF);
    return image;
}

// Records of 16 data bytes, as objcopy writes a 128 KiB image (the writer's are of 32).
std::string IntelHex(const std::vector<uint8_t>& image) {
    static const char* kDigits = "0123456789ABCDEF";
    std::string text;
    auto put = [&](uint8_t b) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0xF];
    };
    for (uint32_t at = 0; at < image.size(); at += 16) {
        // A data record holds only 16 address bits, so the upper half needs an extended address
        // record first. Its checksum: 02 + 04 + 01 = 07, and 0x100 - 07 = F9.
        if (at == 0x10000)
            text += ":020000040001F9\n";
        // Count and address bytes; the record type is 0 and adds nothing.
        unsigned sum = 16 + ((at >> 8) & 0xFF) + (at & 0xFF);
        text += ':';
        put(16);
        put(static_cast<uint8_t>(at >> 8));
        put(static_cast<uint8_t>(at));
        put(0);
        for (uint32_t i = 0; i < 16; ++i) {
            put(image[at + i]);
            sum += image[at + i];
        }
        // Makes all bytes of the record add up to 0 modulo 256. A sum of 0x1F0 gives 0x10; a low
        // byte of 0 gives 0x100, which the cast cuts to 0.
        put(static_cast<uint8_t>(0x100 - (sum & 0xFF)));
        text += '\n';
    }
    return text + ":00000001FF\n";
}

// S2 records of 16 data bytes, as objcopy writes a 128 KiB image.
std::string SRecords(const std::vector<uint8_t>& image) {
    static const char* kDigits = "0123456789ABCDEF";
    std::string text = "S00600004844521B\n";
    for (uint32_t at = 0; at < image.size(); at += 16) {
        // S2 carries a 24-bit address, so no extra record is needed at 0x10000.
        uint8_t fields[3 + 16] = {static_cast<uint8_t>(at >> 16), static_cast<uint8_t>(at >> 8),
                                  static_cast<uint8_t>(at)};
        std::copy_n(image.begin() + at, 16, fields + 3);
        // The count covers the address, the data and the checksum byte: 3 + 16 + 1 = 20, written
        // as 14. It is part of the sum too.
        unsigned sum = sizeof fields + 1;
        text += "S2";
        auto put = [&](uint8_t b) {
            text += kDigits[b >> 4];
            text += kDigits[b & 0xF];
        };
        put(sizeof fields + 1);
        for (uint8_t b : fields) {
            put(b);
            sum += b;
        }
        // One's complement, not the two's complement of Intel HEX: the closing record sums to 04
        // and ends in FB.
        put(static_cast<uint8_t>(~sum));
        text += '\n';
    }
    return text + "S804000000FB\n";
}

// A 32-bit little-endian ELF with the image as one loadable segment.
std::vector<uint8_t> Elf(const std::vector<uint8_t>& image) {
    // A 52-byte file header and one 32-byte program header, so the image starts at offset 84.
    // Fields not set below stay 0, the segment's load addresses among them.
    std::vector<uint8_t> f(52 + 32, 0);
    auto put = [&](size_t at, uint32_t v, unsigned width) {
        for (unsigned k = 0; k < width; ++k)
            f[at + k] = static_cast<uint8_t>(v >> (8 * k));
    };
    f[0] = 0x7F, f[1] = 'E', f[2] = 'L', f[3] = 'F', f[4] = 1, f[5] = 1, f[6] = 1;
    // Executable type, version 1, program headers at 52, header size 52, entry size 32, one entry.
    put(16, 2, 2);
    put(20, 1, 4);
    put(28, 52, 4);
    put(40, 52, 2);
    put(42, 32, 2);
    put(44, 1, 2);
    put(52, 1, 4);      // PT_LOAD
    put(52 + 4, 84, 4); // offset
    // File size and memory size are equal, so no zero-filled tail follows the segment.
    put(52 + 16, hex::kImageSize, 4);
    put(52 + 20, hex::kImageSize, 4);
    f.insert(f.end(), image.begin(), image.end());
    return f;
}

// Writes the image in the given format and returns the path, which the caller removes. The process
// id and the kind in the name keep processes and formats apart.
std::string WriteTemp(Kind kind) {
    static const std::vector<uint8_t> image = FullImage();
    std::vector<uint8_t> bytes;
    switch (kind) {
    case kIntelHex: {
        const std::string text = IntelHex(image);
        bytes.assign(text.begin(), text.end());
        break;
    }
    case kSRecord: {
        const std::string text = SRecords(image);
        bytes.assign(text.begin(), text.end());
        break;
    }
    case kElf:
        bytes = Elf(image);
        break;
    case kBinary:
        bytes = image;
        break;
    }
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("firmware_bench_" + std::to_string(getpid()) + "_" + std::to_string(kind)))
            .string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Empty when the file can't be opened, and cut to what was read when reading stops early.
std::vector<uint8_t> ReadWhole(const std::string& path) {
    std::vector<uint8_t> bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    bytes.resize(std::filesystem::file_size(path));
    size_t got = 0;
    // read may return less than asked for, so it goes on until the size is reached.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    ::close(fd);
    return bytes;
}

// Raw binary is picked by kind; ReadFirmware is given the bytes alone, with no hint of their
// format.
void Read(const std::vector<uint8_t>& bytes, Kind kind, hex::Firmware& fw) {
    if (kind == kBinary)
        hex::ReadBinary(bytes.data(), bytes.size(), 0, fw);
    else
        hex::ReadFirmware(bytes.data(), bytes.size(), fw);
}

// The file read into memory and read into the image.
void BM_ReadFullImage(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const std::string path = WriteTemp(kind);
    auto fw = std::make_unique<hex::Firmware>();
    for (auto _ : state) {
        Read(ReadWhole(path), kind, *fw);
        if (fw->refusal != hex::Refusal::None) {
            state.SkipWithError(hex::RefusalNotice(*fw).c_str());
            break;
        }
        benchmark::DoNotOptimize(fw->image.data());
    }
    state.SetLabel(std::string(hex::FormatName(fw->format)));
    // Counts file bytes, not image bytes. An Intel HEX record here takes 44 characters for 16 data
    // bytes, so compare formats by time rather than by rate.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::filesystem::file_size(path)));
    std::filesystem::remove(path);
}
BENCHMARK(BM_ReadFullImage)
    ->DenseRange(kIntelHex, kBinary)
    ->ArgName("format")
    ->Unit(benchmark::kMicrosecond);

// A crafted 64-bit ELF: `segments` one-byte loadable segments and `sections` allocated one-byte
// sections, none of them inside a segment (the count in section 0, as for very many). With the
// arguments of a hostile file seen on a bench (65,534 segments, 900,000 sections: 61 MB) the
// reading must stay bounded by what a 128 KiB flash can take, not by their product.
std::vector<uint8_t> CraftedElf(uint32_t segments, uint32_t sections) {
    constexpr uint32_t kHeader = 64, kProgram = 56, kSection = 64;
    const uint64_t data = kHeader + uint64_t{kProgram} * segments;
    const uint64_t table = data + segments;
    std::vector<uint8_t> f(table + uint64_t{kSection} * (sections + 1), 0);
    auto put = [&](uint64_t at, uint64_t v, unsigned width) {
        for (unsigned k = 0; k < width; ++k)
            f[at + k] = static_cast<uint8_t>(v >> (8 * k));
    };
    f[0] = 0x7F, f[1] = 'E', f[2] = 'L', f[3] = 'F', f[4] = 2, f[5] = 1, f[6] = 1;
    put(16, 2, 2);
    put(20, 1, 4);
    put(32, kHeader, 8);
    put(40, table, 8);
    put(52, kHeader, 2);
    put(54, kProgram, 2);
    put(56, segments, 2);
    put(58, kSection, 2);
    put(60, 0, 2); // the count lies in section 0's size
    put(table + 32, uint64_t{sections} + 1, 8);
    for (uint32_t k = 0; k < segments; ++k) {
        const uint64_t at = kHeader + uint64_t{kProgram} * k;
        put(at, 1, 4);            // PT_LOAD
        put(at + 8, data + k, 8); // offset
        put(at + 24, k % hex::kImageSize, 8);
        put(at + 32, 1, 8);
        put(at + 40, 1, 8);
    }
    for (uint32_t n = 1; n <= sections; ++n) {
        const uint64_t at = table + uint64_t{kSection} * n;
        put(at + 4, 1, 4);  // SHT_PROGBITS
        put(at + 8, 2, 8);  // SHF_ALLOC
        put(at + 24, 0, 8); // within the file header, outside every segment
        put(at + 32, 1, 8);
    }
    return f;
}

void BM_ReadCraftedElf(benchmark::State& state) {
    const std::vector<uint8_t> file =
        CraftedElf(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    auto fw = std::make_unique<hex::Firmware>();
    for (auto _ : state) {
        hex::ReadElf(file.data(), file.size(), *fw);
        benchmark::DoNotOptimize(fw->refusal);
    }
    std::string notice = hex::RefusalNotice(*fw);
    std::replace(notice.begin(), notice.end(), '\n', ' ');
    state.SetLabel(std::to_string(file.size() >> 20) + " MiB: " + notice);
}
BENCHMARK(BM_ReadCraftedElf)
    ->Args({65534, 900000})
    ->Args({65534, 131072})
    ->ArgNames({"segments", "sections"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The writer alone, from an image read from a binary.
void BM_WriteIntelHex(benchmark::State& state) {
    const std::vector<uint8_t> image = FullImage();
    auto fw = std::make_unique<hex::Firmware>();
    hex::ReadBinary(image.data(), image.size(), 0, *fw);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = hex::WriteIntelHex(*fw);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    // The rate is of text written, the same length in each pass.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteIntelHex)->Unit(benchmark::kMicrosecond);

// As a front-end imports it: Intel HEX by the library from its file; any other format read,
// written as Intel HEX to a private in-memory file, and that imported by the library.
void BM_ImportFullImage(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const std::string path = WriteTemp(kind);
    auto fw = std::make_unique<hex::Firmware>();
    char text[100];
    uint8_t length = 0;
    for (auto _ : state) {
        uint8_t result = 0;
        if (kind == kIntelHex) {
            result = ImportHexData(path.c_str(), text, &length);
        } else {
            Read(ReadWhole(path), kind, *fw);
            const std::string hexText = hex::WriteIntelHex(*fw);
            const int fd = memfd_create("firmware.hex", MFD_CLOEXEC);
            if (fd < 0 ||
                write(fd, hexText.data(), hexText.size()) != static_cast<ssize_t>(hexText.size())) {
                state.SkipWithError("memory file");
                break;
            }
            // Opening this path starts reading at offset 0, although fd itself stands at the end
            // after the write. fd must stay open until the import is done.
            const std::string memPath = "/proc/self/fd/" + std::to_string(fd);
            result = ImportHexData(memPath.c_str(), text, &length);
            close(fd);
        }
        if (result != 0) {
            // The length is passed along, so the message needs no terminating zero.
            state.SkipWithError(std::string(text, length).c_str());
            break;
        }
    }
    state.SetLabel(std::string(hex::FormatName(hex::Format(kind))));
    std::filesystem::remove(path);
}
BENCHMARK(BM_ImportFullImage)
    ->DenseRange(kIntelHex, kBinary)
    ->ArgName("format")
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
