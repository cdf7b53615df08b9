// Intel HEX import into the flash image: the file is read through hex::Reader into the one record
// table, and the image built from it.
#include "flash/Image.h"
#include "link/Link.h"

#include "base/Files.h"
#include "base/SafeOpen.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>

namespace orvel {
namespace {

// Reads the open file into the record table up to the end-of-file record or a refusal.
hex::Figures ReadRecords(int fd) {
    static std::array<char, 1 << 16> block;
    hex::Reader reader(Flash().RecordTable.data());
    for (;;) {
        const long long got = quill::base::ReadSome(fd, block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            hex::Figures figures = reader.Result();
            figures.refusal = hex::Refusal::ReadFailed;
            return figures;
        }
        if (got == 0 || !reader.Feed(block.data(), static_cast<size_t>(got)))
            break;
    }
    return reader.End();
}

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
    std::string why;
    return quill::base::OpenRegularFile(path, O_RDONLY, &why);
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
        ReportStatus(hex::FileNotExistNotice(path), hex::RefusalText(hex::Refusal::FileNotExist),
                     statusText, statusLength);
        return 1;
    }
    const uint32_t previousCount = std::min(f.RecordCount, kRecordCapacity);
    const hex::Figures figures = ReadRecords(fd);
    quill::base::CloseFile(fd);
    f.RecordCount = figures.recordCount;
    f.ImportedBytes = figures.importedBytes;
    f.HighestAddress = figures.highestAddress;
    f.AddressOffset = figures.addressOffset;
    // Entries of an earlier, longer import are no records of this one.
    for (uint32_t i = f.RecordCount; i < previousCount; ++i)
        f.RecordTable[i].inUse = 0;
    // Nothing of a file that could not be read as it stands may be erased or programmed.
    if (figures.refusal == hex::Refusal::None) {
        for (uint32_t n = 0; n < kPageCount; ++n) {
            if ((figures.pages >> n) & 1) {
                f.PageTable[n].eraseFlag = 1;
                f.PageTable[n].writeFlag = 1;
            }
        }
    }
    f.PagesToErase =
        static_cast<uint8_t>(std::count_if(f.PageTable.begin(), f.PageTable.end(),
                                           [](const PageEntry& p) { return p.eraseFlag == 1; }));
    const hex::Refusal refusal =
        hex::FinishImage(f.RecordTable.data(), figures, f.FlashImage.data(), f.SavedPage0Word);
    if (refusal != hex::Refusal::None) {
        const std::string_view why = hex::RefusalText(refusal);
        ReportStatus(why, why, statusText, statusLength);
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
