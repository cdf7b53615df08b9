/*
 * Plays the USB dongle in memory: it takes the host's writes, passes LIN frames to the attached
 * nodes and returns replies as the host polls. Write classifies the bytes, asks the fault hook
 * what goes wrong, and leaves a reply in held_ through Queue. GetQueueStatus moves bytes from
 * held_ to reply_, and Read drains reply_ alone, so reading without a query first brings nothing
 * new. Bus time adds up in clock_; with realTime on, readyAt_ also holds the reply back on the
 * wall clock.
 */
#include "SimBench.h"

#include <algorithm>
#include <thread>

namespace orvel::sim {
namespace {
constexpr platform::DeviceHandle kSimHandle = 0x51D;
constexpr const char* kDevice = "the simulated dongle";
constexpr uint8_t kNoSlaveByte = 0xFE;
constexpr uint8_t kChipLatencyMs = 16; // the FTDI chip's latency timer until one is set

// The dongle's own replies come back with a bit flipped in every byte.
std::vector<uint8_t> Garbled(std::vector<uint8_t> bytes, Fault fault) {
    // Other faults pass through untouched, since Queue applies them. A status of 0x04 comes back
    // as 0x24.
    if (fault == Fault::Garble)
        for (uint8_t& b : bytes)
            b ^= 0x20;
    return bytes;
}
} // namespace

SimDongle::SimDongle() {
    // Identification as the dongle reports it: a zero-padded name, the firmware version in byte 25.
    static constexpr char kName[] = "Zorva LIN-Combi 2.3";
    // The -1 leaves out the terminating NUL; the rest of ident is already zero, which gives the
    // padding.
    std::copy(kName, kName + sizeof kName - 1, ident.begin());
    ident[25] = 0x23;
}

void SimDongle::Attach(LinNode* node) {
    // Order matters: the first attached node that answers a slave response wins. The pointer must
    // stay valid until DetachAll or the last write.
    nodes_.push_back(node);
}
void SimDongle::DetachAll() {
    nodes_.clear();
}

void SimDongle::ResetCounters() {
    exchangeIndex_ = 0;
    writes_.clear();
    openCount_ = 0;
    clock_ = VirtualClock{};
}

uint32_t SimDongle::CheckHandle(platform::DeviceHandle handle) const {
    // A wrong or closed handle is reported before a missing device. Unplugging does not clear
    // open_, so after Replug the same handle works again.
    if (!open_ || handle != kSimHandle)
        return platform::kInvalidHandle;
    return plugged_ ? platform::kOk : platform::kIoError;
}

uint32_t SimDongle::Open(const char* name, uint32_t openBy, platform::DeviceHandle* handle) {
    return OpenFrom(OpenWithCause(name, openBy), handle);
}

platform::OpenOutcome SimDongle::OpenWithCause(const char* name, uint32_t openBy) {
    using platform::OpenCause;
    using platform::OpenOutcome;
    if (openBy != platform::kOpenBySerialNumber && openBy != platform::kOpenByDescription)
        return OpenOutcome::Failed(platform::kInvalidParameter, OpenCause::kOther);
    if (!plugged_)
        return OpenOutcome::Failed(platform::kDeviceNotFound, OpenCause::kNotAttached);
    // Checked before the name, so a refused user gets this cause even for a name that would not
    // match.
    if (accessDenied) // its strings cannot be read
        return OpenOutcome::Failed(platform::kDeviceNotFound, OpenCause::kNoPermission, kDevice);
    const std::string& wanted =
        openBy == platform::kOpenBySerialNumber ? serialNumber : description;
    if (name == nullptr || wanted != name)
        return OpenOutcome::Failed(platform::kDeviceNotFound, OpenCause::kNotAttached);
    if (open_)
        return OpenOutcome::Failed(platform::kDeviceNotOpened, OpenCause::kInUse, kDevice);
    open_ = true;
    ++openCount_;
    // A new session must not see bytes left over from the one before.
    reply_.clear();
    held_.clear();
    return OpenOutcome::Opened(kSimHandle, kDevice);
}

uint32_t SimDongle::SetLatencyTimer(platform::DeviceHandle handle, uint8_t milliseconds) {
    if (const uint32_t s = CheckHandle(handle); s != platform::kOk)
        return s;
    latencySeen = milliseconds;
    return platform::kOk;
}

uint32_t SimDongle::Purge(platform::DeviceHandle handle, uint32_t mask) {
    if (const uint32_t s = CheckHandle(handle); s != platform::kOk)
        return s;
    if (mask & platform::kPurgeRx) {
        // Both queues go, or a reply still held would surface after the purge. holdTurns_ and
        // dripBytes_ may stay, as they matter only while held_ has bytes and Queue sets them anew.
        reply_.clear();
        held_.clear();
    }
    return platform::kOk;
}

uint32_t SimDongle::Write(platform::DeviceHandle handle, const uint8_t* bytes, uint32_t count,
                          uint32_t* written) {
    *written = 0;
    if (const uint32_t s = CheckHandle(handle); s != platform::kOk)
        return s;
    if (recordWrites)
        writes_.emplace_back(bytes, bytes + count);

    Exchange exchange;
    // Only writes that pass the handle check are counted, including one the hook then answers with
    // Unplug.
    exchange.index = exchangeIndex_++;
    exchange.bytes = bytes;
    exchange.length = count;
    // The length tests come first so that no byte beyond count is read. 0x7D is identifier 0x3D
    // with its parity bits; 0x3C keeps its value.
    if (count >= 1 && bytes[0] == 0x02) {
        exchange.kind = ExchangeKind::Status;
    } else if (count >= 2 && bytes[0] == 0x03) {
        exchange.kind = ExchangeKind::Ident;
    } else if (count >= 2 && bytes[0] == 0x0B && bytes[1] == 0x7D) {
        exchange.kind = ExchangeKind::SlaveResponse;
    } else if (count >= 11 && bytes[0] == 0x0B && bytes[1] == 0x3C) {
        exchange.kind = ExchangeKind::MasterRequest;
        // A command is 11 bytes: two of header, eight of data, one checksum. A 25-byte write
        // counts as 2 frames and its last 3 bytes are ignored.
        exchange.frames = count / 11;
        exchange.nad = bytes[2];
        exchange.sid = bytes[4];
    }
    const Fault fault = faultHook_ ? faultHook_(exchange) : Fault::None;
    if (fault == Fault::Unplug) {
        // The nodes never see this write, and the host is told that 0 bytes were written.
        plugged_ = false;
        return platform::kIoError;
    }
    *written = count;
    const uint64_t busBefore = clock_.busMicros;

    switch (exchange.kind) {
    case ExchangeKind::Status:
        Queue(Garbled({statusByte}, fault), fault);
        break;
    case ExchangeKind::Ident:
        Queue(Garbled(std::vector<uint8_t>(ident.begin(), ident.end()), fault), fault);
        break;
    case ExchangeKind::MasterRequest:
        CarryMasterRequests(bytes, count, fault == Fault::Garble);
        // Under Garble the acknowledgement still arrives intact, so the host notices the lost
        // frames only at a later step.
        Queue({0x06}, fault);
        break;
    case ExchangeKind::SlaveResponse:
        CarrySlaveResponse(fault);
        break;
    case ExchangeKind::Unknown:
        break; // the dongle ignores what it does not understand
    }
    // Runs once per write, after all its frames, so SimKernel saves a page filled by a batch of
    // data commands once, not once per command.
    for (LinNode* node : nodes_)
        node->OnWriteDone();
    // Only this write's bus time counts: two master requests give 2 x 6458 = 12916 microseconds,
    // while status and ident are ready at once.
    readyAt_ =
        std::chrono::steady_clock::now() + std::chrono::microseconds(clock_.busMicros - busBefore);
    return platform::kOk;
}

void SimDongle::CarryMasterRequests(const uint8_t* bytes, uint32_t count, bool garble) {
    for (uint32_t at = 0; at + 11 <= count; at += 11) {
        const uint8_t* frame = bytes + at;
        if (frame[0] != 0x0B || frame[1] != 0x3C)
            break; // the dongle stops at the first malformed command of a batch
        // Garbled frames cost bus time too. FrameMicros(8) is 124 bits at 19200 baud, 6458
        // microseconds.
        clock_.busMicros += FrameMicros(8);
        ++clock_.busFrames;
        // A garbled frame reaches the bus with a broken checksum, which every node drops.
        const uint8_t checksum = garble ? static_cast<uint8_t>(frame[10] ^ 0x5A) : frame[10];
        for (LinNode* node : nodes_)
            node->OnMasterRequest(frame + 2, checksum);
    }
}

void SimDongle::CarrySlaveResponse(Fault fault) {
    clock_.busMicros += FrameMicros(8);
    ++clock_.busFrames;
    // At least 9 bytes, so that the lead byte and eight data bytes fit whatever answerLength says.
    std::vector<uint8_t> answer(std::max<uint32_t>(answerLength, 9), 0x00);
    uint8_t data[8];
    bool answered = false;
    // The nodes are asked even under NoAnswer or Silent, so a SimKernel response is used up and a
    // second slave response header does not fetch it again.
    for (LinNode* node : nodes_) {
        if (node->OnSlaveResponse(data)) {
            answered = true;
            break;
        }
    }
    if (answered && fault != Fault::NoAnswer) {
        answer[0] = answerLeadByte;
        std::copy(data, data + 8, answer.begin() + 1);
        if (fault == Fault::Garble)
            answer[5] ^= 0x10;
    } else {
        // Only the first 9 bytes are filled; with answerLength 12 the last three stay 0x00.
        std::fill(answer.begin(), answer.begin() + 9, kNoSlaveByte);
    }
    Queue(std::move(answer), fault == Fault::Garble ? Fault::None : fault);
}

void SimDongle::Queue(std::vector<uint8_t> bytes, Fault fault) {
    if (fault == Fault::Silent)
        return;
    if (fault == Fault::WrongAck && !bytes.empty())
        bytes[0] = bytes.size() == 1 ? 0x15 : static_cast<uint8_t>(bytes[0] ^ 0xFF);
    // Replaces a reply still held, but leaves bytes already in reply_ for the host to read.
    held_.assign(bytes.begin(), bytes.end());
    // With slowTurns 1000, the first 1000 queries count down and the 1001st releases the bytes.
    holdTurns_ = fault == Fault::Slow ? slowTurns : 0;
    dripBytes_ = fault == Fault::Fragment ? 1 : fragmentBytes;
}

uint32_t SimDongle::GetQueueStatus(platform::DeviceHandle handle, uint32_t* bytesWaiting) {
    *bytesWaiting = 0;
    if (const uint32_t s = CheckHandle(handle); s != platform::kOk)
        return s;
    if (realTime && reply_.empty()) {
        // As on the chip, a query that finds nothing returns when the latency timer sends its
        // empty status packet, or sooner when the reply comes off the bus: the host's wait
        // sleeps instead of spinning, and each turn still ends within the latency time.
        const auto now = std::chrono::steady_clock::now();
        auto until = now + std::chrono::milliseconds(latencySeen ? latencySeen : kChipLatencyMs);
        // A reply due in 6 ms ends a 16 ms wait early. A Slow reply with turns left does not, so
        // each of its turns lasts the full latency time.
        if (!held_.empty() && holdTurns_ == 0)
            until = std::min(until, std::max(now, readyAt_));
        std::this_thread::sleep_until(until);
        // A sleep may end early (mingw's rounds down to whole milliseconds): the rest, rounded
        // up, so that it never turns into a spin.
        for (auto at = std::chrono::steady_clock::now(); at < until;
             at = std::chrono::steady_clock::now())
            std::this_thread::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(until - at));
    }
    // Each query is one turn of the host's wait: held bytes come out as the turns pass.
    const bool onTheBus = realTime && std::chrono::steady_clock::now() < readyAt_;
    if (!held_.empty() && !onTheBus) {
        if (holdTurns_ > 0) {
            --holdTurns_;
        } else {
            // Zero releases everything at once. With 4 bytes per turn, a 9-byte answer comes out
            // as 4, 4 and 1.
            const size_t n = dripBytes_ ? std::min<size_t>(dripBytes_, held_.size()) : held_.size();
            reply_.insert(reply_.end(), held_.begin(), held_.begin() + static_cast<long>(n));
            held_.erase(held_.begin(), held_.begin() + static_cast<long>(n));
        }
    }
    *bytesWaiting = static_cast<uint32_t>(reply_.size());
    return platform::kOk;
}

uint32_t SimDongle::Read(platform::DeviceHandle handle, uint8_t* buffer, uint32_t count,
                         uint32_t* got) {
    *got = 0;
    if (const uint32_t s = CheckHandle(handle); s != platform::kOk)
        return s;
    // Asking for more than is waiting is no error: the host gets what there is, and got tells how
    // much.
    const auto n = static_cast<uint32_t>(std::min<size_t>(count, reply_.size()));
    std::copy_n(reply_.begin(), n, buffer);
    reply_.erase(reply_.begin(), reply_.begin() + n);
    *got = n;
    return platform::kOk;
}

uint32_t SimDongle::Close(platform::DeviceHandle handle) {
    // Does not use CheckHandle, so an unplugged dongle can still be closed; until then, opening it
    // after Replug reports it in use.
    if (!open_ || handle != kSimHandle)
        return platform::kInvalidHandle;
    open_ = false;
    reply_.clear();
    held_.clear();
    return platform::kOk;
}

} // namespace orvel::sim
