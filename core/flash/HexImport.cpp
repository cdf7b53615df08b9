// Intel HEX import into the flash image.
#include "flash/Image.h"
#include "link/Link.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace orvel {
namespace {

constexpr std::string_view kEndOfFile = ":00000001FF";
constexpr uint32_t kMaxAddress24 = 0xFFFFFF;
constexpr size_t kMaxShownPath = 1024; // of a path named in a box

constexpr std::string_view kFileNotExist = "File not exist";
constexpr std::string_view kReservedWord = "Hex file contains data at reserved location 0x7f8";
constexpr std::string_view kChecksumFailure = "Checksum failure";
constexpr std::string_view kNoEndOfFile = "Hex file ends without end-of-file record";
constexpr std::string_view kTooManyRecords = "Hex file has more than 12000 data records";
constexpr std::string_view kTooManyBytes = "Hex record has more than 32 data bytes";
constexpr std::string_view kTokenTooLong = "Hex record longer than 519 characters";
constexpr std::string_view kBeyond24Bits = "Hex data address beyond 0xFFFFFF";
constexpr std::string_view kInvalidCharacter = "Hex record holds a non-hex character";
constexpr std::string_view kReadFailed = "Can\xB4t read hex file";

constexpr std::array<int8_t, 256> MakeHexTable() {
    std::array<int8_t, 256> table{};
    for (auto& v : table)
        v = -1;
    for (int c = '0'; c <= '9'; ++c)
        table[c] = static_cast<int8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c)
        table[c] = static_cast<int8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c)
        table[c] = static_cast<int8_t>(c - 'a' + 10);
    return table;
}
constexpr std::array<int8_t, 256> kHexDigit = MakeHexTable();

constexpr std::array<bool, 256> MakeSpaceTable() {
    std::array<bool, 256> table{};
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'})
        table[c] = true;
    return table;
}
constexpr std::array<bool, 256> kWhiteSpace = MakeSpaceTable();

int HexDigit(char c) {
    return kHexDigit[static_cast<unsigned char>(c)];
}

// A field starts with a hex digit inside the token and takes up to `width` digits; anything else
// is unreadable.
bool ReadField(std::string_view token, size_t pos, unsigned width, uint32_t* value) {
    if (pos >= token.size() || HexDigit(token[pos]) < 0)
        return false;
    uint32_t v = 0;
    for (size_t i = pos; i < token.size() && i < pos + width; ++i) {
        const int d = HexDigit(token[i]);
        if (d < 0)
            break;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}

// A value field whose every character must be a hex digit.
bool ReadStrictByte(std::string_view token, size_t pos, uint8_t* value) {
    const int hi = HexDigit(token[pos]);
    const int lo = HexDigit(token[pos + 1]);
    if (hi < 0 || lo < 0)
        return false;
    *value = static_cast<uint8_t>(hi * 16 + lo);
    return true;
}

} // namespace

ParsedRecord ParseRecord(std::string_view token, uint32_t addressOffset) {
    ParsedRecord out;
    uint32_t count = 0;
    uint32_t address = 0;
    uint32_t type = 0;
    if (!ReadField(token, 1, 2, &count) || !ReadField(token, 3, 4, &address) ||
        !ReadField(token, 7, 2, &type))
        return out;
    if (type != 0x00 && type != 0x02 && type != 0x04)
        return out;

    uint32_t checksum = 0;
    const size_t checksumPos = 9 + 2 * size_t{count};
    if (!ReadField(token, checksumPos, 2, &checksum)) {
        // A cut-off record cannot be checked: a damaged file, as much as a wrong sum.
        out.kind = RecordKind::ChecksumFailure;
        return out;
    }
    uint32_t sum = count + (address >> 8) + (address & 0xFF) + type + checksum;

    if (type == 0x00) {
        // The data field lies before the checksum field, so it is inside the token.
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t byte = 0;
            if (!ReadStrictByte(token, 9 + 2 * size_t{i}, &byte)) {
                out.kind = RecordKind::InvalidCharacter;
                return out;
            }
            sum += byte;
            if (i < kMaxRecordData)
                out.data[i] = byte;
        }
        if ((sum & 0xFF) != 0) {
            out.kind = RecordKind::ChecksumFailure;
        } else if (count > kMaxRecordData) {
            out.kind = RecordKind::TooManyBytes;
        } else if (count > 0) {
            out.kind = RecordKind::Data;
            out.address = address + addressOffset;
            out.length = static_cast<uint8_t>(count);
        }
        return out;
    }

    // Address records: a 16-bit value at positions 9..12.
    if (token.size() < 13)
        return out;
    uint8_t hi = 0;
    uint8_t lo = 0;
    if (!ReadStrictByte(token, 9, &hi) || !ReadStrictByte(token, 11, &lo)) {
        out.kind = RecordKind::InvalidCharacter;
        return out;
    }
    sum += hi + lo;
    if ((sum & 0xFF) != 0) {
        out.kind = RecordKind::ChecksumFailure;
        return out;
    }
    const uint32_t value = uint32_t{hi} << 8 | lo;
    out.kind = RecordKind::AddressOffset;
    out.offset = type == 0x02 ? value * 16 : value << 16;
    return out;
}

void BuildImage() {
    FlashState& f = Flash();
    f.FlashImage.fill(0xFF);
    // Stable bucket order by the page of the first byte: pages ascending, file order within one.
    static std::array<uint16_t, kRecordCapacity> order;
    std::array<uint32_t, kPageCount + 1> start{};
    const uint32_t count = std::min(f.RecordCount, kRecordCapacity);
    for (uint32_t i = 0; i < count; ++i) {
        const RecordEntry& e = f.RecordTable[i];
        if (e.inUse == 1 && e.Address() < kImageSize)
            ++start[e.Address() / kPageSize + 1];
    }
    for (uint32_t p = 0; p < kPageCount; ++p)
        start[p + 1] += start[p];
    const uint32_t placed = start[kPageCount];
    for (uint32_t i = 0; i < count; ++i) {
        const RecordEntry& e = f.RecordTable[i];
        if (e.inUse == 1 && e.Address() < kImageSize)
            order[start[e.Address() / kPageSize]++] = static_cast<uint16_t>(i);
    }
    for (uint32_t k = 0; k < placed; ++k) {
        const RecordEntry& e = f.RecordTable[order[k]];
        const uint32_t at = e.Address();
        const uint32_t n =
            std::min<uint32_t>(std::min<uint32_t>(e.length, kMaxRecordData), kImageSize - at);
        std::memcpy(f.FlashImage.data() + at, e.data, n);
    }
}

namespace {

// Reads the file token by token into the record table. Returns "" when the end-of-file record
// was reached, otherwise the reason the file cannot be imported as it stands.
class HexReader {
  public:
    explicit HexReader(int fd) : fd_(fd) {}

    std::string_view Run() {
        static std::array<char, 1 << 16> block;
        for (;;) {
            const ssize_t got = ::read(fd_, block.data(), block.size());
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return kReadFailed;
            }
            if (got == 0)
                break;
            for (ssize_t i = 0; i < got; ++i) {
                const char c = block[static_cast<size_t>(i)];
                if (!kWhiteSpace[static_cast<unsigned char>(c)]) {
                    if (length_ == kMaxTokenLength) {
                        // Only an end-of-file record may run on: nothing after it is read.
                        if (IsEndOfFile())
                            return {};
                        return kTokenTooLong;
                    }
                    token_[length_++] = c;
                } else if (length_ > 0) {
                    if (const Step s = Token(); s != Step::kGoOn)
                        return s == Step::kEnd ? std::string_view{} : failure_;
                }
            }
        }
        if (length_ > 0) {
            if (const Step s = Token(); s != Step::kGoOn)
                return s == Step::kEnd ? std::string_view{} : failure_;
        }
        return kNoEndOfFile;
    }

  private:
    enum class Step { kGoOn, kEnd, kFail };

    bool IsEndOfFile() const {
        return length_ >= kEndOfFile.size() &&
               std::string_view(token_.data(), kEndOfFile.size()) == kEndOfFile;
    }

    Step Fail(std::string_view why) {
        failure_ = why;
        return Step::kFail;
    }

    Step Token() {
        const std::string_view token(token_.data(), length_);
        length_ = 0;
        if (token.substr(0, kEndOfFile.size()) == kEndOfFile)
            return Step::kEnd;
        FlashState& f = Flash();
        const ParsedRecord r = ParseRecord(token, f.AddressOffset);
        switch (r.kind) {
        case RecordKind::Ignored:
            return Step::kGoOn;
        case RecordKind::AddressOffset:
            f.AddressOffset = r.offset;
            return Step::kGoOn;
        case RecordKind::ChecksumFailure:
            // Programming the rest would leave a hole of 0xFF where the record belongs.
            return Fail(kChecksumFailure);
        case RecordKind::InvalidCharacter:
            return Fail(kInvalidCharacter);
        case RecordKind::TooManyBytes:
            return Fail(kTooManyBytes);
        case RecordKind::Data:
            break;
        }
        // The record table keeps 24-bit addresses; a byte beyond them has no faithful place.
        const uint64_t last = uint64_t{r.address} + r.length - 1;
        if (last > kMaxAddress24)
            return Fail(kBeyond24Bits);
        if (f.RecordCount >= kRecordCapacity)
            return Fail(kTooManyRecords);

        RecordEntry& e = f.RecordTable[f.RecordCount];
        e.inUse = 1;
        e.length = r.length;
        e.address[0] = static_cast<uint8_t>(r.address >> 16);
        e.address[1] = static_cast<uint8_t>(r.address >> 8);
        e.address[2] = static_cast<uint8_t>(r.address);
        std::memcpy(e.data, r.data, r.length);

        for (const uint64_t a : {uint64_t{r.address}, last}) {
            if (a < kImageSize) {
                PageEntry& page = f.PageTable[a / kPageSize];
                page.eraseFlag = 1;
                page.writeFlag = 1;
            }
        }
        f.ImportedBytes += r.length;
        f.HighestAddress = std::max(f.HighestAddress, static_cast<uint32_t>(last));
        ++f.RecordCount;
        return Step::kGoOn;
    }

    int fd_;
    std::array<char, kMaxTokenLength> token_{};
    uint32_t length_ = 0;
    std::string_view failure_;
};

void ClearPageMarks() {
    FlashState& f = Flash();
    for (uint32_t n = 0; n < kPageCount; ++n)
        f.PageTable[n] = PageEntry{0, static_cast<uint8_t>(n), 0};
}

// A path that names a regular file. Opened without blocking, so a FIFO or a device is refused
// instead of waiting for ever; directories open on Linux but do not read.
int OpenHexFile(const char* path) {
    if (path == nullptr || *path == '\0')
        return -1;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st {};
    const int status = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || status == -1 ||
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

} // namespace orvel

extern "C" uint8_t ImportHexData(const char* path, char* statusText, uint8_t* statusLength) {
    using namespace orvel;
    ReportStatus("", kNoError, statusText, statusLength);
    FlashState& f = Flash();
    ClearPageMarks();
    f.Page0Erased = 0;
    const int fd = OpenHexFile(path);
    f.ImportedBytes = 0;
    f.AddressOffset = 0;
    if (fd < 0) {
        // The box names the file on a second line, so the operator sees which path is wrong.
        std::string box(kFileNotExist);
        if (path != nullptr && *path != '\0')
            box.append("\n").append(path, strnlen(path, kMaxShownPath));
        ReportStatus(box, kFileNotExist, statusText, statusLength);
        return 1;
    }
    const uint32_t previousCount = std::min(f.RecordCount, kRecordCapacity);
    f.RecordCount = 0;
    f.HighestAddress = 0;

    const std::string_view failure = HexReader(fd).Run();
    ::close(fd);
    // Entries of an earlier, longer import are no records of this one.
    for (uint32_t i = f.RecordCount; i < previousCount; ++i)
        f.RecordTable[i].inUse = 0;
    // Nothing of a file that could not be read as it stands may be erased or programmed.
    if (!failure.empty())
        ClearPageMarks();

    f.PagesToErase =
        static_cast<uint8_t>(std::count_if(f.PageTable.begin(), f.PageTable.end(),
                                           [](const PageEntry& p) { return p.eraseFlag == 1; }));
    BuildImage();
    uint8_t* word = f.FlashImage.data() + kPage0WordOffset;
    std::copy_n(word, 4, f.SavedPage0Word.begin());
    std::fill_n(word, 4, 0xFF);

    if (!failure.empty()) {
        ReportStatus(failure, failure, statusText, statusLength);
        return 1;
    }
    const uint8_t* reserved = f.FlashImage.data() + kReservedWordOffset;
    if (std::any_of(reserved, reserved + 4, [](uint8_t b) { return b != 0xFF; })) {
        ReportStatus(kReservedWord, kReservedWord, statusText, statusLength);
        return 1;
    }
    return 0;
}

extern "C" void GetImportInfo(uint32_t* highestAddress, uint32_t* importedBytes,
                              uint8_t* pagesToErase, uint32_t* addressOffset) {
    using namespace orvel;
    const FlashState& f = Flash();
    if (highestAddress)
        *highestAddress = f.HighestAddress;
    if (importedBytes)
        *importedBytes = f.ImportedBytes;
    if (pagesToErase)
        *pagesToErase = f.PagesToErase;
    if (addressOffset)
        *addressOffset = f.AddressOffset;
    State().PagesLeftToErase = f.PagesToErase;
}
