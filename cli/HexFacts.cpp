/*
 * Streams a hex file block by block through a reader that cuts it into tokens at white space,
 * decodes each as a record, and notes which image pages the records touch and what page 0 holds.
 * The reader keeps its state between blocks and must be ended once after the last one, which takes
 * the final token and moves the saved word out of page 0. A file that was read but whose records
 * do not hold up still returns true; `usable` tells the difference. The word for page 0 is then
 * chosen from these facts: calculated, fixed, or as saved in the file.
 */
#include "cli/HexFacts.h"

#include "cli/Interrupt.h"

#include "cli/Sha256.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::cli {
namespace {

constexpr std::string_view kEndOfFile = ":00000001FF";
constexpr size_t kMaxToken = 519;
constexpr uint32_t kMaxRecordData = 32;
constexpr uint32_t kImageBytes = kImagePages * kPage0Bytes;
constexpr uint32_t kMaxAddress24 = 0xFFFFFF;

constexpr std::array<int8_t, 256> MakeHexTable() {
    std::array<int8_t, 256> table{};
    // -1 marks what is not a hex digit; 0 cannot, being the value of '0'.
    for (auto& v : table) {
        v = -1;
    }
    for (int c = '0'; c <= '9'; ++c) {
        table[static_cast<size_t>(c)] = static_cast<int8_t>(c - '0');
    }
    for (int c = 'A'; c <= 'F'; ++c) {
        table[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'A' + 10);
    }
    for (int c = 'a'; c <= 'f'; ++c) {
        table[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'a' + 10);
    }
    return table;
}
constexpr std::array<int8_t, 256> kHexDigit = MakeHexTable();

constexpr std::array<bool, 256> MakeSpaceTable() {
    std::array<bool, 256> table{};
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) {
        table[c] = true;
    }
    return table;
}
constexpr std::array<bool, 256> kSpace = MakeSpaceTable();

int HexDigit(char c) {
    // The cast matters: where char is signed, a byte from 0x80 up would give a negative index.
    return kHexDigit[static_cast<unsigned char>(c)];
}

bool IsSpace(char c) {
    return kSpace[static_cast<unsigned char>(c)];
}

// A field starts with a hex digit inside the token and takes up to `width` digits.
bool ReadField(std::string_view token, size_t pos, unsigned width, uint32_t* value) {
    if (pos >= token.size() || HexDigit(token[pos]) < 0) {
        return false;
    }
    uint32_t v = 0;
    // A field may be short: "1G" read with width 2 gives 1, as does a lone "1" at the token's end.
    for (size_t i = pos; i < token.size() && i < pos + width; ++i) {
        const int d = HexDigit(token[i]);
        if (d < 0) {
            break;
        }
        v = v * 16 + static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}

// Unlike ReadField, needs both digits: "7G" or a lone "7" is refused.
bool ReadStrictByte(std::string_view token, size_t pos, uint8_t* value) {
    if (pos + 1 >= token.size()) {
        return false;
    }
    const int hi = HexDigit(token[pos]);
    const int lo = HexDigit(token[pos + 1]);
    if (hi < 0 || lo < 0) {
        return false;
    }
    *value = static_cast<uint8_t>(hi * 16 + lo);
    return true;
}

class Reader {
  public:
    // Bytes of page 0 that no record sets read as 0xFF.
    explicit Reader(HexFacts& facts) : facts_(facts) { facts_.page0.fill(0xFF); }

    // A token cut by the end of a block stays in `token_` and goes on with the next call. After a
    // stop the remaining bytes are ignored.
    void Feed(const char* bytes, size_t size) {
        for (size_t i = 0; i < size && !stopped_; ++i) {
            const char c = bytes[i];
            if (!IsSpace(c)) {
                if (length_ == kMaxToken) {
                    // Only the end-of-file record may run on.
                    Stop(Token().substr(0, kEndOfFile.size()) == kEndOfFile);
                    return;
                }
                token_[length_++] = c;
            } else if (length_ > 0) {
                TakeToken();
            }
        }
    }

    void End() {
        if (!stopped_ && length_ > 0) {
            TakeToken();
        }
        if (!stopped_) {
            Stop(false); // no end-of-file record
        }
        // Copy first, then blank: the other way round the saved word would always be 0xFF. For the
        // same reason a second End would lose it.
        std::copy_n(facts_.page0.begin() + kPage0WordOffset, 4, facts_.savedWord.begin());
        std::fill_n(facts_.page0.begin() + kPage0WordOffset, 4, uint8_t{0xFF});
    }

  private:
    void Stop(bool usable) {
        stopped_ = true;
        facts_.usable = usable;
    }

    std::string_view Token() const { return std::string_view(token_.data(), length_); }

    void TakeToken() {
        const std::string_view token = Token();
        // The view still points at the characters in `token_`; they stay intact until Feed stores
        // the next one.
        length_ = 0;
        if (token.substr(0, kEndOfFile.size()) == kEndOfFile) {
            Stop(true);
            return;
        }
        Record(token);
    }

    void Record(std::string_view token) {
        uint32_t count = 0;
        uint32_t address = 0;
        uint32_t type = 0;
        // Count, address and type stand at positions 1, 3 and 7, data from 9. A token without
        // these fields, or of another type, is passed over and does not spoil the file.
        if (!ReadField(token, 1, 2, &count) || !ReadField(token, 3, 4, &address) ||
            !ReadField(token, 7, 2, &type)) {
            return;
        }
        if (type != 0x00 && type != 0x02 && type != 0x04) {
            return;
        }
        uint32_t checksum = 0;
        // The count places the checksum: in ":02001000ABCD76" it is at 9 + 4 = 13. A count larger
        // than the token's data points past its end and is refused here.
        if (!ReadField(token, 9 + 2 * size_t{count}, 2, &checksum)) {
            Stop(false); // refused, as the import refuses a record it cannot check
            return;
        }
        // All bytes together must end in 00: 02 + 10 + AB + CD + 76 is 0x200.
        uint32_t sum = count + (address >> 8) + (address & 0xFF) + type + checksum;
        if (type == 0x00) {
            uint8_t data[kMaxRecordData] = {};
            for (uint32_t i = 0; i < count; ++i) {
                uint8_t byte = 0;
                if (!ReadStrictByte(token, 9 + 2 * size_t{i}, &byte)) {
                    Stop(false);
                    return;
                }
                sum += byte;
                // Bytes past the 32nd still enter the sum but are not stored, which keeps the
                // write inside `data`; such a record is refused below.
                if (i < kMaxRecordData) {
                    data[i] = byte;
                }
            }
            if ((sum & 0xFF) != 0) {
                Stop(false); // refused, as the import refuses it
                return;
            }
            if (count > kMaxRecordData) {
                Stop(false);
                return;
            }
            // With no data, Data's last address would be one before the first, and would wrap at
            // address 0.
            if (count > 0) {
                Data(address + offset_, data, count);
            }
            return;
        }
        // With a count of 0 or 1 the checksum can be found in a token too short for the two bytes
        // read below.
        if (token.size() < 13) {
            return;
        }
        uint8_t hi = 0;
        uint8_t lo = 0;
        if (!ReadStrictByte(token, 9, &hi) || !ReadStrictByte(token, 11, &lo)) {
            Stop(false);
            return;
        }
        sum += hi + lo;
        if ((sum & 0xFF) != 0) {
            Stop(false);
            return;
        }
        const uint32_t value = uint32_t{hi} << 8 | lo;
        // The new offset replaces the old one and holds until the next such record: type 02 with
        // 0x1000 and type 04 with 0x0001 both give 0x10000.
        offset_ = type == 0x02 ? value * 16 : value << 16;
    }

    void Data(uint32_t address, const uint8_t* data, uint32_t count) {
        // Computed in 64 bits, as an address near the top of 32 bits would wrap to a small one and
        // pass the check.
        const uint64_t last = uint64_t{address} + count - 1;
        if (last > kMaxAddress24) {
            Stop(false);
            return;
        }
        // The first and last byte's pages cover the whole record as long as a page is no smaller
        // than 32 bytes. Addresses past the image mark no page but are not refused.
        for (const uint64_t a : {uint64_t{address}, last}) {
            if (a < kImageBytes) {
                facts_.pages.set(static_cast<size_t>(a / kPage0Bytes));
            }
        }
        // Page 0 is the first page, so only records that start in it reach it.
        if (address < kPage0Bytes) {
            // A record that runs over the end of page 0 is cut there; where records overlap, the
            // later one wins.
            const uint32_t n = std::min(count, kPage0Bytes - address);
            std::copy_n(data, n, facts_.page0.begin() + address);
        }
    }

    HexFacts& facts_;
    std::array<char, kMaxToken> token_{};
    size_t length_ = 0;
    uint32_t offset_ = 0;
    bool stopped_ = false;
};

} // namespace

bool ReadHexFacts(const std::string& path, HexFacts* facts, std::string* error, bool hash) {
    *facts = HexFacts{};
    // Non-blocking, so a FIFO is refused below instead of waiting for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Asks about the open descriptor, not the path, so the answer is for the very file that is
    // read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = "not a regular file";
        return false;
    }
    Sha256 sha;
    Reader reader(*facts);
    // One buffer shared by all calls, so two threads must not be in here at once.
    static char block[1 << 16];
    for (;;) {
        if (Interrupted()) { // a huge file must not keep Ctrl-C waiting
            *error = "interrupted";
            ::close(fd);
            return false;
        }
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0) {
            if (errno == EINTR) {
                // Goes back through the interrupt check, so a Ctrl-C that broke off the read ends
                // the loop.
                continue;
            }
            *error = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (got == 0) {
            break;
        }
        if (hash) {
            sha.Update(block, static_cast<size_t>(got));
        }
        // Reading goes on even after the reader stopped, because the hash and the size cover the
        // whole file.
        reader.Feed(block, static_cast<size_t>(got));
        facts->fileBytes += static_cast<uint64_t>(got);
    }
    ::close(fd);
    reader.End();
    if (hash) {
        facts->sha256 = Sha256::Hex(sha.Finish());
    }
    return true;
}

uint32_t Page0Crc(const uint8_t* page0) {
    // The register is 24 bits wide, so the top byte of the result is 0. The word at
    // kPage0WordOffset is itself left out.
    uint32_t reg = 0xFFFFFF;
    for (uint32_t offset = 0; offset < kPage0WordOffset; offset += 4) {
        const uint32_t word = uint32_t{page0[offset]} | uint32_t{page0[offset + 1]} << 8 |
                              uint32_t{page0[offset + 2]} << 16 | uint32_t{page0[offset + 3]} << 24;
        // The highest bit goes in first, so of the bytes 01 02 03 04 the 04 leads. From 0xFFFFFF,
        // a 1 bit gives 0xFFFFFE and a 0 bit 0x7FFF9D.
        for (int bit = 31; bit >= 0; --bit) {
            const uint32_t feedback = ((reg >> 23) ^ (word >> bit)) & 1u;
            reg = (reg << 1) & 0xFFFFFF;
            if (feedback != 0) {
                reg ^= 0x800063;
            }
        }
    }
    return reg;
}

uint32_t Page0Word(const HexFacts& facts, ChecksumChoice choice) {
    switch (choice) {
    case ChecksumChoice::Calc:
        return Page0Crc(facts.page0.data());
    case ChecksumChoice::Dev:
        return kDevelopmentWord;
    case ChecksumChoice::File:
        break;
    }
    // Lowest byte first: 78 56 34 12 gives 0x12345678. If no record set the word, it is
    // 0xFFFFFFFF.
    const auto& w = facts.savedWord;
    return uint32_t{w[0]} | uint32_t{w[1]} << 8 | uint32_t{w[2]} << 16 | uint32_t{w[3]} << 24;
}

} // namespace quill::cli
