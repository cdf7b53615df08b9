// Feeds arbitrary bytes to ImportHexData through an in-memory file and checks, after every run,
// that the record table, the counters, the page marks and the image agree with each other.
#include "Orvel_Core.h"
#include "flash/Image.h"
#include "link/Link.h"
#include "platform/Notice.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace orvel;

// Runs each input through the real import and then judges the global flash state it leaves behind.
// The input goes into one memory file that is reused for the whole process, and the import opens
// it by path. The checks rebuild the totals, the page marks and the image from the record table
// alone, while a separate strict reader goes over the raw input whenever the import accepted it.
// Flash state is not reset between inputs, so leftovers of an earlier, longer import are caught as
// well.
int g_fd = -1;
std::string g_path;
uint32_t g_mostRecords = 0; // entries beyond it were never written

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}
void Check(bool ok, const char* what) {
    if (!ok)
        Broken(what);
}

// The checks below refer to entry 1, the reserved location text, by its index, so it must keep its
// place.
constexpr std::string_view kTexts[] = {
    "No error",
    "Hex file contains data at reserved location 0x7f8",
    "Hex file ends without end-of-file record",
    "Hex file has more than 12000 data records",
    "Hex record has more than 32 data bytes",
    "Hex record longer than 519 characters",
    "Hex data address beyond 0xFFFFFF",
    "Hex record holds a non-hex character",
    "Checksum failure",
    "Hex record malformed",
};

// Gives -1 for anything that is not a hex digit, which callers must test before using the value.
int Digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Whether every token before the exact end-of-file record is one whole record: ':', hex pairs
// alone, as many as its count says, a known type and a sum of 0. Only a UTF-8 byte order mark
// may come before the first. An import that succeeded must have read such a file.
bool EveryTokenWhole(std::string_view text) {
    // Space and the control characters 9 to 13, tab to carriage return, separate tokens.
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    size_t at = 0;
    for (;;) {
        while (at < text.size() && blank(text[at]))
            ++at;
        if (at == text.size())
            return false; // no end-of-file record
        size_t end = at;
        while (end < text.size() && !blank(text[end]))
            ++end;
        const std::string_view t = text.substr(at, end - at);
        at = end;
        // Only the first 11 characters are compared, so whatever follows them, in this token or
        // later in the file, is not judged.
        if (t.substr(0, 11) == ":00000001FF")
            return true;
        // The shortest record is a colon and five byte pairs (count, two address bytes, type,
        // checksum), 11 characters. Whole pairs after the colon make every valid length odd.
        if (t[0] != ':' || t.size() < 11 || t.size() % 2 == 0)
            return false;
        // The checksum byte is summed too, so a good record ends in a low byte of 0:
        // :0407FC00112233444F adds up to 0x200.
        unsigned sum = 0;
        for (size_t i = 1; i < t.size(); i += 2) {
            const int hi = Digit(t[i]);
            const int lo = Digit(t[i + 1]);
            if (hi < 0 || lo < 0)
                return false;
            sum += static_cast<unsigned>(hi * 16 + lo);
        }
        // The loop has already refused non-hex characters, so no -1 can enter these two values.
        const unsigned count = static_cast<unsigned>(Digit(t[1]) * 16 + Digit(t[2]));
        const int type = Digit(t[7]) * 16 + Digit(t[8]);
        // The count must account for the whole token: a count of 0x10 needs 11 + 32 = 43
        // characters.
        if (t.size() != 11 + 2 * size_t{count} || (sum & 0xFF) != 0 || type > 5)
            return false;
    }
}

// The image as the record table describes it: records sorted by the page of their first byte,
// file order kept within a page, later ones written over earlier ones.
void ReferenceImage(std::array<uint8_t, kImageSize>& image) {
    const FlashState& f = Flash();
    image.fill(0xFF);
    // Static so that its storage is reused from one input to the next.
    static std::vector<uint32_t> order;
    order.clear();
    for (uint32_t i = 0; i < f.RecordCount; ++i)
        order.push_back(i);
    // Stability keeps file order within a page. A record that runs over a page end sorts with the
    // page it starts in, so a record starting in the next page overwrites its tail even when it
    // came earlier in the file.
    std::stable_sort(order.begin(), order.end(), [&f](uint32_t a, uint32_t b) {
        return f.RecordTable[a].Address() / kPageSize < f.RecordTable[b].Address() / kPageSize;
    });
    for (const uint32_t i : order) {
        const RecordEntry& e = f.RecordTable[i];
        // Bytes past the image are dropped here, though their records still count in the table's
        // totals.
        for (uint32_t k = 0; k < e.length && e.Address() + k < kImageSize; ++k)
            image[e.Address() + k] = e.data[k];
    }
}

void CheckInvariants(uint8_t result, std::string_view status) {
    const FlashState& f = Flash();
    Check(std::find(std::begin(kTexts), std::end(kTexts), status) != std::end(kTexts),
          "known status text");
    Check((result == 0) == (status == "No error"), "result matches the status");

    Check(f.RecordCount <= kRecordCapacity, "record count within the table");
    uint64_t bytes = 0;
    uint32_t highest = 0;
    std::array<bool, kPageCount> touched{};
    for (uint32_t i = 0; i < f.RecordCount; ++i) {
        const RecordEntry& e = f.RecordTable[i];
        Check(e.inUse == 1, "entries in use");
        // Checked before the last address is worked out, because a length of 0 would make the
        // subtraction below point before the record.
        Check(e.length >= 1 && e.length <= kMaxRecordData, "entry length 1 to 32");
        bytes += e.length;
        const uint32_t last = e.Address() + e.length - 1;
        Check(last <= 0xFFFFFF, "last byte within 24 bits");
        highest = std::max(highest, last);
        // A record has at most 32 bytes, so it reaches into two pages at most, and its first and
        // last byte name them both. Addresses beyond the image mark nothing.
        for (const uint32_t a : {e.Address(), last}) {
            if (a < kImageSize)
                touched[a / kPageSize] = true;
        }
    }
    // When this import has fewer records than an earlier one, the entries between the two counts
    // must have been released.
    for (uint32_t i = f.RecordCount; i < g_mostRecords; ++i)
        Check(f.RecordTable[i].inUse == 0, "no stale entry in use");
    g_mostRecords = std::max(g_mostRecords, f.RecordCount);
    Check(bytes == f.ImportedBytes, "imported bytes equal the table's lengths");
    // With no records both sides are 0. Addresses beyond the image count here too.
    Check(highest == f.HighestAddress, "highest address from the table");

    // Marks only for a file that was read to its end; none beyond page 63 can exist.
    const bool marks = result == 0 || status == kTexts[1];
    uint32_t marked = 0;
    for (uint32_t p = 0; p < kPageCount; ++p) {
        const PageEntry& e = f.PageTable[p];
        Check(e.pageNumber == p, "page number equals its index");
        Check(e.eraseFlag <= 1 && e.eraseFlag == e.writeFlag, "flags set together");
        // After any other refusal no page may be marked, even if records were already stored.
        Check(e.eraseFlag == (marks && touched[p]), "marks are the pages the records touch");
        marked += e.eraseFlag;
    }
    Check(marked == f.PagesToErase, "pages to erase counts the marks");

    static std::array<uint8_t, kImageSize> reference;
    ReferenceImage(reference);
    // Has to be compared before the next step blanks these four bytes in the reference.
    Check(std::equal(f.SavedPage0Word.begin(), f.SavedPage0Word.end(),
                     reference.begin() + kPage0WordOffset),
          "saved word is what the file put at 0x7FC");
    // The import keeps this word apart from the image, where its place must read 0xFF, so the
    // reference is blanked there before the whole images are compared.
    std::fill_n(reference.begin() + kPage0WordOffset, 4, 0xFF);
    Check(reference == f.FlashImage, "image bytes are the records' and 0xFF elsewhere");
    const bool reservedEmpty =
        std::all_of(f.FlashImage.begin() + kReservedWordOffset,
                    f.FlashImage.begin() + kPage0WordOffset, [](uint8_t b) { return b == 0xFF; });
    // Neither check covers the other refusals, where the reserved word may or may not hold data.
    // Bytes of 0xFF given there count as empty.
    if (result == 0)
        Check(reservedEmpty, "an accepted import leaves the reserved word empty");
    if (status == kTexts[1])
        Check(!reservedEmpty, "the reserved word refusal has a reason");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Replaces the modal notice with one that does nothing, so a refused file does not hold up the
    // run.
    platform::SetNoticePresenter([](std::string_view, std::string_view) {});
    g_fd = memfd_create("fuzz.hex", 0);
    if (g_fd < 0)
        Broken("memfd_create");
    // The import takes a path, and this one leads to the memory file for as long as the descriptor
    // stays open.
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Emptying the file first keeps the tail of a longer earlier input from following a shorter
    // one. An empty input leaves an empty file.
    if (ftruncate(g_fd, 0) != 0 ||
        (size > 0 && pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)))
        Broken("writing the memory file");
    char text[100];
    uint8_t length = 0;
    const uint8_t result = ImportHexData(g_path.c_str(), text, &length);
    // The status has no terminating zero, so the view takes its size from the reported length.
    CheckInvariants(result, std::string_view(text, length));
    if (result == 0)
        Check(EveryTokenWhole(std::string_view(reinterpret_cast<const char*>(data), size)),
              "an accepted file holds whole records alone before its end");
    uint32_t highest = 0, bytes = 0, offset = 0;
    uint8_t pages = 0;
    GetImportInfo(&highest, &bytes, &pages, &offset);
    // No page has been erased since the import, so the pages left must still equal the pages to
    // erase, also after a refusal.
    Check(pages == Flash().PagesToErase && State().PagesLeftToErase == pages, "import info");
    return 0;
}
