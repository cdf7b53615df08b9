// The dongle side under arbitrary bytes: a whole connect and download through the exports, with a
// driver whose every reply comes from the fuzz input. Honest replies come from the simulated
// bench, so an input can carry the download deep and then break it anywhere: replace, cut,
// delay, drip or invent the reply, let the queue report bytes that never come, fail a driver
// call, or press Abort. The poll callback ends every wait once the input runs out. After each
// export the link must be closed and its use count 0; a download that reported success must have
// left the image, with its checksum word, in the target's flash, unless the input forged the
// kernel's checksum answer (no host can tell a forged sum from a true one).
#include "Orvel_Core.h"
#include "flash/Image.h"
#include "link/Link.h"
#include "platform/Driver.h"
#include "platform/Notice.h"
#include "platform/Pause.h"
#include "sim/SimBench.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using orvel::platform::DeviceHandle;
namespace drv = orvel::platform;

class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return pos_ >= size_; }
    uint8_t Byte() { return Empty() ? 0 : data_[pos_++]; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

enum Call { kOpen, kLatency, kPurge, kWrite, kQueue, kRead, kCallKinds };

// One bench for the whole run of the fuzzer (fresh 128 KiB allocations per input would cost more
// than the download itself), brought back to power-on state before each input.
orvel::sim::SimBench& HonestBench() {
    static orvel::sim::SimBench& bench = []() -> orvel::sim::SimBench& {
        static orvel::sim::SimBench b;
        b.dongle.recordWrites = false; // a copy of every 5632-byte block per input, never read
        return b;
    }();
    return bench;
}

void PowerOn(orvel::sim::SimBench& bench) {
    bench.dongle.ResetCounters();
    // The kernel's reset request puts back its NAD and ends any page write it had begun.
    const uint8_t reset[8] = {0x7F, 0x02, 0x11, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
    uint16_t sum = 0;
    for (uint8_t b : reset)
        sum = static_cast<uint16_t>(sum + b > 255 ? sum + b - 255 : sum + b);
    bench.kernel.OnMasterRequest(reset, static_cast<uint8_t>(~sum));
    std::memset(bench.kernel.Flash().data(), 0xFF, bench.kernel.Flash().size());
}

class AnswerDriver final : public drv::Driver {
  public:
    explicit AnswerDriver(Input& in) : in_(in), bench_(HonestBench()) { PowerOn(bench_); }

    bool IsOpen() const { return open_; }
    // The input changed the bytes of a slave answer: the kernel's checksum may be forged.
    bool Forged() const { return forged_; }
    const std::vector<uint8_t>& TargetFlash() const { return bench_.kernel.Flash(); }

    // The poll callback's answer for this turn of a wait.
    int Poll() {
        if (abortOnData_)
            return 1;
        if (lastWaiting_ > 0)
            return 0; // bytes are there; they get read
        // Every empty turn costs a byte of input, so every wait ends once the input is spent.
        return in_.Empty() || in_.Byte() == 0xFF ? 1 : 0;
    }

    uint32_t Open(const char* name, uint32_t openBy, DeviceHandle* handle) override {
        *handle = 0;
        if (const uint32_t s = Failing(kOpen))
            return s;
        if (open_)
            return drv::kDeviceNotOpened;
        const uint32_t s = bench_.dongle.Open(name, openBy, handle);
        if (s == drv::kOk) {
            open_ = true;
            handle_ = *handle;
        }
        return s;
    }

    uint32_t SetLatencyTimer(DeviceHandle handle, uint8_t ms) override {
        if (!Valid(handle))
            return drv::kInvalidHandle;
        if (const uint32_t s = Failing(kLatency))
            return s;
        return bench_.dongle.SetLatencyTimer(handle, ms);
    }

    uint32_t Purge(DeviceHandle handle, uint32_t mask) override {
        if (!Valid(handle))
            return drv::kInvalidHandle;
        if (const uint32_t s = Failing(kPurge))
            return s;
        if (mask & drv::kPurgeRx) {
            ready_.clear();
            held_.clear();
            lieTurns_ = 0;
        }
        return bench_.dongle.Purge(handle, mask);
    }

    uint32_t Write(DeviceHandle handle, const uint8_t* bytes, uint32_t count,
                   uint32_t* written) override {
        *written = 0;
        if (!Valid(handle))
            return drv::kInvalidHandle;
        if (const uint32_t s = Failing(kWrite))
            return s;
        if (const uint32_t s = bench_.dongle.Write(handle, bytes, count, written); s != drv::kOk)
            return s;
        Shape(HonestReply(handle), count == 2 && bytes[0] == 0x0B && bytes[1] == 0x7D);
        return drv::kOk;
    }

    uint32_t GetQueueStatus(DeviceHandle handle, uint32_t* waiting) override {
        *waiting = 0;
        lastWaiting_ = 0;
        if (!Valid(handle))
            return drv::kInvalidHandle;
        if (const uint32_t s = Failing(kQueue))
            return s;
        if (!held_.empty()) {
            if (holdTurns_ > 0) {
                --holdTurns_;
            } else {
                const size_t n = drip_ ? std::min<size_t>(drip_, held_.size()) : held_.size();
                ready_.insert(ready_.end(), held_.begin(), held_.begin() + static_cast<long>(n));
                held_.erase(held_.begin(), held_.begin() + static_cast<long>(n));
            }
        }
        uint32_t extra = 0;
        if (lieTurns_ > 0) {
            --lieTurns_;
            extra = lieBytes_;
        }
        *waiting = static_cast<uint32_t>(ready_.size()) + extra;
        lastWaiting_ = *waiting;
        return drv::kOk;
    }

    uint32_t Read(DeviceHandle handle, uint8_t* buffer, uint32_t count, uint32_t* got) override {
        *got = 0;
        if (!Valid(handle))
            return drv::kInvalidHandle;
        if (const uint32_t s = Failing(kRead))
            return s;
        const auto n = static_cast<uint32_t>(std::min<size_t>(count, ready_.size()));
        std::copy_n(ready_.begin(), n, buffer);
        ready_.erase(ready_.begin(), ready_.begin() + n);
        *got = n;
        return drv::kOk;
    }

    uint32_t Close(DeviceHandle handle) override {
        if (!Valid(handle))
            return drv::kInvalidHandle;
        open_ = false;
        ready_.clear();
        held_.clear();
        return bench_.dongle.Close(handle);
    }

  private:
    bool Valid(DeviceHandle handle) const { return open_ && handle == handle_; }

    uint32_t Failing(Call call) {
        const uint32_t s = failing_[call];
        failing_[call] = 0;
        return s;
    }

    std::vector<uint8_t> HonestReply(DeviceHandle handle) {
        std::vector<uint8_t> reply;
        for (;;) {
            uint32_t n = 0;
            bench_.dongle.GetQueueStatus(handle, &n);
            if (n == 0)
                return reply;
            std::vector<uint8_t> chunk(n);
            uint32_t got = 0;
            bench_.dongle.Read(handle, chunk.data(), n, &got);
            reply.insert(reply.end(), chunk.begin(), chunk.begin() + got);
        }
    }

    // What the library gets instead of the honest reply, as the input says.
    void Shape(std::vector<uint8_t> reply, bool slaveAnswer) {
        held_.clear();
        holdTurns_ = 0;
        drip_ = 0;
        lieTurns_ = 0;
        abortOnData_ = false;
        if (in_.Empty())
            return; // nothing more to say: silence
        const uint8_t mode = in_.Byte();
        // Changed, invented or extended answer bytes.
        const uint8_t kind = mode & 7;
        forged_ = forged_ || (slaveAnswer && (kind == 1 || kind == 2 || kind == 5));
        switch (mode & 7) {
        case 0:
            break;
        case 1:
            if (!reply.empty()) {
                const size_t at = in_.Byte() % reply.size();
                reply[at] = in_.Byte();
            }
            break;
        case 2: {
            reply.assign(in_.Byte() % 48, 0);
            for (uint8_t& b : reply)
                b = in_.Byte();
            break;
        }
        case 3:
            reply.clear();
            break;
        case 4:
            reply.resize(std::min<size_t>(reply.size(), in_.Byte() % (reply.size() + 1)));
            break;
        case 5:
            for (int n = in_.Byte() % 16; n > 0; --n)
                reply.push_back(in_.Byte());
            break;
        case 6:
            failing_[in_.Byte() % kCallKinds] = 1u + in_.Byte() % 20;
            break;
        case 7: {
            const std::vector<uint8_t> again = reply;
            reply.insert(reply.end(), again.begin(), again.end());
            break;
        }
        }
        switch ((mode >> 3) & 3) {
        case 0:
            break;
        case 1:
            drip_ = 1u + in_.Byte() % 8;
            break;
        case 2:
            holdTurns_ = 1u + in_.Byte() % 8;
            break;
        case 3:
            lieBytes_ = 1u + in_.Byte() % 16;
            lieTurns_ = 1u + in_.Byte() % 4;
            break;
        }
        abortOnData_ = (mode & 0x20) != 0;
        held_.assign(reply.begin(), reply.end());
    }

    Input& in_;
    orvel::sim::SimBench& bench_;
    bool open_ = false;
    DeviceHandle handle_ = 0;
    uint32_t failing_[kCallKinds] = {};
    std::deque<uint8_t> ready_;
    std::deque<uint8_t> held_;
    uint32_t holdTurns_ = 0;
    uint32_t drip_ = 0;
    uint32_t lieBytes_ = 0;
    uint32_t lieTurns_ = 0;
    uint32_t lastWaiting_ = 0;
    bool abortOnData_ = false;
    bool forged_ = false;
};

int PollAnswer(void* context, int32_t, int32_t) {
    return static_cast<AnswerDriver*>(context)->Poll();
}

// A small file: data in pages 0 and 1 and a checksum word of its own.
constexpr char kHex[] = ":10000000000102030405060708090A0B0C0D0E0F78\n"
                        ":0407FC00112233444F\n"
                        ":10080000F0E1D2C3B4A5968778695A4B3C2D1E0FF0\n"
                        ":00000001FF\n";

std::string g_hexPath;

void RemoveHexFile() {
    if (!g_hexPath.empty())
        ::unlink(g_hexPath.c_str());
}

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "fuzz_answers: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char path[] = "/tmp/fuzz_answers_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0 || ::write(fd, kHex, sizeof kHex - 1) != static_cast<ssize_t>(sizeof kHex - 1))
        Broken("cannot write the HEX file");
    ::close(fd);
    g_hexPath = path;
    std::atexit(RemoveHexFile);
    drv::SetNoticePresenter([](std::string_view, std::string_view) {});
    drv::SetPauseHook([](uint32_t) {});
    orvel::ResetFlashState();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    AnswerDriver driver(in);
    // The flash state needs no reset: the import of the fixed file rebuilds all a download reads.
    orvel::ResetLibraryState();
    drv::InstallDriver(&driver);
    SetCallbacks(&driver, nullptr, &PollAnswer);

    // Exactly the buffer sizes the interface promises, so an overrun is caught.
    auto text = std::make_unique<char[]>(100);
    auto identData = std::make_unique<uint8_t[]>(5);
    auto variant = std::make_unique<char>();
    uint8_t length = 0;
    // FUZZ_ANSWERS_TRACE=1 prints every export's result and status, to read a reproducer.
    static const bool trace = std::getenv("FUZZ_ANSWERS_TRACE") != nullptr;
    const auto settled = [&] {
        if (trace)
            std::fprintf(stderr, "  -> %.*s\n", length, text.get());
        if (orvel::State().LinkUseCount != 0)
            Broken("link still in use after an export");
        if (orvel::State().DeviceHandle != 0 || driver.IsOpen())
            Broken("device left open after an export");
        if (length > 100)
            Broken("status longer than its buffer");
    };

    OpenDongle(text.get(), &length);
    settled();
    GetDongleStatus(text.get(), &length);
    settled();
    DoReadDongleIdent(1, text.get(), &length);
    settled();
    AssignNAD(text.get(), &length, 5);
    settled();
    InitLinKernel(text.get(), &length, variant.get());
    settled();
    if (ImportHexData(g_hexPath.c_str(), text.get(), &length) != 0)
        Broken("the fixed HEX file did not import");
    settled();
    uint32_t highest = 0;
    uint32_t imported = 0;
    uint8_t pages = 0;
    uint32_t offset = 0;
    GetImportInfo(&highest, &imported, &pages, &offset);
    uint8_t erased = 0;
    bool good = true;
    for (int i = 0; i < pages && good; ++i) {
        good = DoPageErase(text.get(), &length, &erased) == 0;
        settled();
    }
    if (good) {
        DoPageErase(text.get(), &length, &erased); // nothing left: result 2
        settled();
    }
    // Programming runs also after a failed erase: its refusal is part of what is fuzzed.
    uint8_t allErased = 0;
    for (int i = 0; i < pages; ++i) {
        const bool written = DoPageWrite(text.get(), &length, &allErased) == 0;
        settled();
        good = good && written;
        if (!written)
            break;
    }
    good = DoWriteCRC(text.get(), &length, 0) == 0 && good;
    settled();
    // The one outcome that matters most: a download reported good is in the target.
    if (good && !driver.Forged() &&
        std::memcmp(driver.TargetFlash().data(), orvel::Flash().FlashImage.data(),
                    orvel::kImageSize) != 0)
        Broken("a download reported success, but the target's flash differs from the image");
    ReadByIdentifier(text.get(), &length, 0, identData.get());
    settled();
    DoResetKernel(text.get(), &length);
    settled();

    SetCallbacks(nullptr, nullptr, nullptr);
    drv::InstallDriver(nullptr);
    return 0;
}
