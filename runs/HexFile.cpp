#include "runs/HexFile.h"

#include "base/Files.h"
#include "base/SafeOpen.h"

#include "platform/Gate.h"
#include "runs/Sha256.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>

namespace quill::runs {
namespace {

namespace hex = orvel::hex;

constexpr const char* kTooLarge = "larger than the limit";

// What the import does once its reader has read the records: the image's verdict and page 0.
void FinishFacts(const hex::RecordEntry* records, hex::Reader& reader, HexFileFacts* facts) {
    // End comes first, since FinishImage takes the figures it returns. The full image is only a
    // local buffer, and page 0 is all that is copied out of it.
    facts->figures = reader.End();
    std::array<uint8_t, hex::kImageSize> image;
    facts->refusal = hex::FinishImage(records, facts->figures, image.data(), facts->savedWord);
    std::copy_n(image.begin(), hex::kPageSize, facts->page0.begin());
}

} // namespace

HexFileFacts HexTextFacts(const char* text, size_t size) {
    const auto records = std::make_unique_for_overwrite<hex::RecordEntry[]>(hex::kRecordCapacity);
    hex::Reader reader(records.get());
    reader.Feed(text, size);
    HexFileFacts facts;
    FinishFacts(records.get(), reader, &facts);
    return facts;
}

HexFileFacts ImageFacts(const hex::Firmware& firmware) {
    HexFileFacts facts;
    facts.figures = hex::IntelHexFigures(firmware);
    // A refusal found while working out the figures wins; otherwise the one already on the
    // firmware is passed on, which may be None.
    facts.refusal =
        facts.figures.refusal != hex::Refusal::None ? facts.figures.refusal : firmware.refusal;
    // The image holds 0xFF wherever the file gives nothing, as the import's image does; the
    // import moves the page-0 word aside.
    std::copy_n(firmware.image.begin(), hex::kPageSize, facts.page0.begin());
    hex::SetPage0WordAside(facts.page0.data(), facts.savedWord);
    return facts;
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const long long put = base::WriteSome(fd, data, size);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            if (put == 0) {
                errno = EIO; // no room, and no error to say so
            }
            return false;
        }
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

HexFileRead ReadHexFile(const std::string& path, const HexFileOptions& options) {
    HexFileRead out;
    // The import's record table: 444 KB, written before it is read.
    std::unique_ptr<hex::RecordEntry[]> records;
    std::unique_ptr<hex::Reader> reader;
    if (options.facts != nullptr) {
        records = std::make_unique_for_overwrite<hex::RecordEntry[]>(hex::kRecordCapacity);
        reader = std::make_unique<hex::Reader>(records.get());
    }
    const int in = base::OpenRegularFile(path, O_RDONLY, &out.error);
    if (in < 0) {
        return out;
    }
    uint64_t fileSize = 0;
    if (!base::SizeOfFile(in, &fileSize)) {
        out.error = std::strerror(errno);
        base::CloseFile(in);
        return out;
    }
    if (fileSize > options.maxBytes) {
        out.status = HexFileRead::Status::TooLarge;
        out.error = kTooLarge;
        base::CloseFile(in);
        return out;
    }
    if (options.hash && !Sha256::Available(&out.error)) {
        out.status = HexFileRead::Status::ReadFailed;
        base::CloseFile(in);
        return out;
    }
    const bool whole = options.hash || options.copyTo >= 0;
    bool parsing = reader != nullptr;
    std::optional<Sha256> sha; // loads nettle: only for a hash
    if (options.hash) {
        sha.emplace();
    }
    static char block[1 << 16];
    out.status = HexFileRead::Status::Read;
    while (whole || parsing) {
        if (orvel::platform::AbortRequested()) { // a huge file must not keep Ctrl-C waiting
            out.status = HexFileRead::Status::Interrupted;
            out.error = "interrupted";
            break;
        }
        const long long got = base::ReadSome(in, block, sizeof block);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            out.status = HexFileRead::Status::ReadFailed;
            out.error = std::strerror(errno);
            break;
        }
        if (got == 0) {
            break;
        }
        const size_t size = static_cast<size_t>(got);
        out.bytes += size;
        if (out.bytes > options.maxBytes) { // it grew, or its size told less than it holds
            out.status = HexFileRead::Status::TooLarge;
            out.error = kTooLarge;
            break;
        }
        if (options.hash) {
            sha->Update(block, size);
        }
        if (options.copyTo >= 0 && !WriteAll(options.copyTo, block, size)) {
            out.status = HexFileRead::Status::CopyFailed;
            out.error =
                std::string("the private copy could not be written: ") + std::strerror(errno);
            break;
        }
        if (parsing) {
            parsing = reader->Feed(block, size);
        }
    }
    base::CloseFile(in);
    if (out.status != HexFileRead::Status::Read) {
        return out;
    }
    if (options.hash) {
        out.sha256 = Sha256::Hex(sha->Finish());
    }
    if (options.facts != nullptr) {
        FinishFacts(records.get(), *reader, options.facts);
    }
    return out;
}

} // namespace quill::runs
