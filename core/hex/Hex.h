// Intel HEX as the target's flash sees it: the record decoder, the reading of a whole file into a
// record table, the image those records make, and the page checksums. No state of its own and no
// input or output: the library's import and the command-line tool's `info` and run record both
// read files through it, so they cannot disagree about a file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::hex {

inline constexpr uint32_t kImageSize = 0x20000;
inline constexpr uint32_t kPageSize = 0x800;
inline constexpr uint32_t kPageCount = kImageSize / kPageSize; // 64
inline constexpr uint32_t kRecordCapacity = 12000;
inline constexpr uint32_t kMaxRecordData = 32;
inline constexpr uint32_t kMaxTokenLength = 519;
inline constexpr uint32_t kReservedWordOffset = 0x7F8;
inline constexpr uint32_t kPage0WordOffset = 0x7FC;
// Bytes of page 0 that Page0Crc covers: everything up to the checksum word.
inline constexpr uint32_t kPage0CrcBytes = kPage0WordOffset; // 2044
inline constexpr uint32_t kDevelopmentPage0Word = 0x16400000;

// A data record as the import keeps it.
struct RecordEntry {
    uint8_t inUse;
    uint8_t length;     // 1..32
    uint8_t address[3]; // bits 23-16, 15-8, 7-0
    uint8_t data[kMaxRecordData];

    uint32_t Address() const {
        return (uint32_t{address[0]} << 16) | (uint32_t{address[1]} << 8) | address[2];
    }
};
static_assert(sizeof(RecordEntry) == 37);

// What one token of a HEX file amounts to.
enum class RecordKind : uint8_t {
    Ignored,         // a well-formed record that gives nothing: 01 not at the end, 03, 05, empty 00
    Data,            // an accepted data record: address, length, data
    AddressOffset,   // type 02 or 04 with a good checksum: offset
    ChecksumFailure, // the sum does not add up, or the record is cut off before its end
    InvalidCharacter, // a character after the start code that is not a hex digit
    TooManyBytes,     // a data record with more than 32 data bytes
    Malformed,        // no start code, characters after the checksum, an unknown type, a wrong
                      // length for its type
};

// What is wrong with a token that is no well-formed record, for the operator's detail line.
enum class Flaw : uint8_t {
    None,
    CutOff,        // shorter than its count says
    NoStartCode,   // no ':' at all
    BeforeStart,   // `value` characters before the ':'
    NonHex,        // the character at column `value` (from 1)
    AfterChecksum, // `value` characters after the checksum
    UnknownType,   // type `value`, not 00-05
    WrongLength,   // type `value` with a count its type never has
};

struct ParsedRecord {
    RecordKind kind = RecordKind::Ignored;
    Flaw flaw = Flaw::None;
    uint32_t value = 0;   // of the flaw
    uint32_t address = 0; // Data: the 16-bit record address plus the current offset
    uint32_t offset = 0;  // AddressOffset: the new offset
    uint8_t type = 0;
    uint8_t length = 0;
    uint8_t data[kMaxRecordData] = {};
};

// Decodes one token (never longer than kMaxTokenLength) with the current address offset. Every
// token must be one whole record: ':', hex digits only, as many as its count says, a checksum
// that holds and a type 00 to 05.
ParsedRecord ParseRecord(std::string_view token, uint32_t addressOffset);

// Why a file cannot be imported as it stands.
enum class Refusal : uint8_t {
    None,
    FileNotExist, // no regular file by that name, or it cannot be opened
    ReadFailed,
    ChecksumFailure,
    InvalidCharacter,
    TooManyBytes,
    Beyond24Bits,
    TooManyRecords,
    TokenTooLong,
    NoEndOfFile,
    ReservedWord, // data at 0x7F8..0x7FB of the image
    // The other firmware formats (Firmware.h); a detail line says which record or segment.
    EmptyFile,
    FileTooLarge,
    SRecordMalformed, // an unknown record type, a non-hex character, a length that does not fit
    SRecordCount,     // an S5/S6 count that is not the number of data records before it
    NoTermination,    // no S7/S8/S9 record
    BeyondFlash,      // data past the 128 KiB image
    Overlap,          // bytes given twice: overlapping records or segments
    ElfHeader,        // a damaged or cut-off ELF header or program header table
    ElfTruncated,     // a segment claims more bytes than the file holds
    ElfNoSegments,    // no loadable segment with bytes in the file
    NotBinary,        // an ELF file named as raw binary
    HexMalformed,     // an Intel HEX token that is no well-formed record (see Flaw)
};

// The operator's text for a refusal; "" for None.
std::string_view RefusalText(Refusal refusal);
// The text and, on a second line, the detail that says where; "" for None.
std::string RefusalNotice(Refusal refusal, std::string_view detail);
// The notice for a file that cannot be opened names it on a second line, at most 1024 bytes of
// it, so the operator sees which path is wrong.
std::string FileNotExistNotice(const char* path);
// The title those notices are shown under.
inline constexpr std::string_view kNoticeTitle = "Orvel-Kernel";

// What reading a file gave, as far as it got.
struct Figures {
    uint32_t recordCount = 0;
    uint32_t importedBytes = 0;
    uint32_t highestAddress = 0;
    uint32_t addressOffset = 0;
    uint64_t pages = 0; // bit n: a data record's first or last byte lies in page n
    Refusal refusal = Refusal::None;
    // Intel HEX: the line of the token refused (from 1), and what is wrong with it; 0 and "" for
    // a refusal of the whole file (no end-of-file record) or none.
    uint32_t line = 0;
    std::string detail;
    // The file began with a UTF-8 byte order mark, which was passed over.
    bool byteOrderMark = false;
};

// Reads a HEX text handed over in pieces of any size into a record table of kRecordCapacity
// entries: tokens separated by white space, each a whole record with its checksum, up to the
// exact end-of-file record; nothing after that is read. Any other token before it refuses the
// file: a record passed over would leave 0xFF where its bytes belong. A UTF-8 byte order mark at
// the very start is passed over (Figures::byteOrderMark).
class Reader {
  public:
    explicit Reader(RecordEntry* table) : table_(table) {}

    // False once the reading is over (end-of-file record or refusal): the rest is not wanted.
    bool Feed(const char* bytes, size_t size);
    // The input has ended (or Feed said it is over): the figures, with the refusal if any.
    const Figures& End();
    const Figures& Result() const { return figures_; }

  private:
    bool Token(std::string_view token);
    bool TooLong(std::string_view token);
    bool Stop(Refusal refusal, const ParsedRecord* record = nullptr);

    RecordEntry* table_;
    Figures figures_;
    std::array<char, kMaxTokenLength> token_{};
    uint32_t length_ = 0;
    uint32_t line_ = 1;    // of the next token
    bool started_ = false; // a token or white space was read
    bool over_ = false;
};

// Fills `image` (kImageSize bytes) from the records: 0xFF everywhere, then the records in
// ascending order of the page that holds their first byte and, within a page, in table order.
// Entries not in use are left out.
void BuildImage(const RecordEntry* records, uint32_t count, uint8_t* image);

// Moves the page-0 checksum word into `savedWord` and leaves 0xFF in its place, as an import does:
// the word is written last, from the choice of checksum.
void SetPage0WordAside(uint8_t* page0, std::array<uint8_t, 4>& savedWord);

// What an import does once the records are read: builds the image, moves the page-0 checksum word
// aside into `savedWord` (the image keeps 0xFF there) and, when nothing was refused while reading,
// refuses data at the reserved word. Returns the import's refusal.
Refusal FinishImage(const RecordEntry* records, const Figures& figures, uint8_t* image,
                    std::array<uint8_t, 4>& savedWord);

// Sum of the page's 1024 little-endian 16-bit words.
uint32_t PageSum(const uint8_t* page);
// 24-bit CRC (polynomial 0x800063, start 0xFFFFFF) over the first 2044 bytes of page 0, fed as
// 511 little-endian 32-bit words, most significant bit first.
uint32_t Page0Crc(const uint8_t* page0);
// The page-0 checksum word for a choice: 0 CRC of `page0`, 1 fixed development value, 2 the word
// the file had there. False for any other choice, which leaves the word as it is.
bool Page0Word(const uint8_t* page0, const std::array<uint8_t, 4>& savedWord, uint32_t choice,
               uint32_t* word);

} // namespace orvel::hex
