// A driver that plays a script: canned status codes per call and canned replies per write,
// delivered in the chunks the test names, one chunk per queue query.
#pragma once

#include "platform/Driver.h"

#include <deque>
#include <string>
#include <vector>

namespace orvel::test {

class ScriptedDriver : public platform::Driver {
  public:
    // Device identity; an empty string matches nothing.
    std::string description = "Zorva USB-Combi-Downloader";
    std::string serial = "81819788";
    // A status stays in force until the test changes it. Any value but 0 is returned before the
    // call moves data: a failed purge keeps what is queued, and a failed write is logged in calls
    // but not in writes.
    uint32_t latencyStatus = 0;
    uint32_t purgeStatus = 0;
    uint32_t writeStatus = 0;
    uint32_t queueStatus = 0;
    uint32_t readStatus = 0;
    bool shortReads = false; // Read delivers one byte less than asked

    // Replies: each write takes the next entry; each entry is a list of chunks.
    std::deque<std::vector<std::vector<uint8_t>>> replies;

    std::vector<std::vector<uint8_t>> writes;
    std::vector<std::string> calls;
    // Bytes take three steps: Write moves a reply's pieces to chunks, GetQueueStatus moves one
    // chunk here, and Read takes from here alone. Code that reads without asking for the queue
    // status first gets nothing.
    std::vector<uint8_t> pending; // readable now
    std::deque<std::vector<uint8_t>> chunks;
    bool open = false;

    uint32_t Open(const char* name, uint32_t openBy, platform::DeviceHandle* handle) override {
        calls.push_back(
            std::string(openBy == platform::kOpenByDescription ? "open-desc:" : "open-serial:") +
            name);
        // Anything but open by description is compared with the serial. On a mismatch the handle
        // is left untouched.
        const std::string& want = openBy == platform::kOpenByDescription ? description : serial;
        if (want.empty() || want != name)
            return platform::kDeviceNotFound;
        open = true;
        *handle = 7;
        return 0;
    }
    uint32_t SetLatencyTimer(platform::DeviceHandle, uint8_t ms) override {
        calls.push_back("latency:" + std::to_string(ms));
        return latencyStatus;
    }
    uint32_t Purge(platform::DeviceHandle, uint32_t mask) override {
        calls.push_back("purge:" + std::to_string(mask));
        // Drops what was already on its way, but not replies, whose entries still wait for later
        // writes.
        if (purgeStatus == 0) {
            pending.clear();
            chunks.clear();
        }
        return purgeStatus;
    }
    uint32_t Write(platform::DeviceHandle, const uint8_t* bytes, uint32_t count,
                   uint32_t* written) override {
        calls.push_back("write");
        if (writeStatus != 0)
            return writeStatus;
        writes.emplace_back(bytes, bytes + count);
        *written = count;
        // One write uses up one entry, even an empty one, so an empty entry scripts a write
        // without an answer while later entries keep their place.
        if (!replies.empty()) {
            for (auto& c : replies.front())
                chunks.push_back(c);
            replies.pop_front();
        }
        return 0;
    }
    uint32_t GetQueueStatus(platform::DeviceHandle, uint32_t* waiting) override {
        ++queueQueries;
        if (queueStatus != 0)
            return queueStatus;
        // Chunks add up if nothing is read in between: pieces of 2 and 3 bytes show as 2, then 5.
        if (!chunks.empty()) {
            pending.insert(pending.end(), chunks.front().begin(), chunks.front().end());
            chunks.pop_front();
        }
        *waiting = static_cast<uint32_t>(pending.size());
        return 0;
    }
    uint32_t Read(platform::DeviceHandle, uint8_t* buffer, uint32_t count, uint32_t* got) override {
        reads.push_back(count);
        if (readStatus != 0)
            return readStatus;
        // Never waits: it gives what is there. With shortReads, asking for 5 of 5 waiting bytes
        // yields 4, and the fifth stays for the next read.
        uint32_t n = count < pending.size() ? count : static_cast<uint32_t>(pending.size());
        if (shortReads && n > 0)
            --n;
        for (uint32_t i = 0; i < n; ++i)
            buffer[i] = pending[i];
        pending.erase(pending.begin(), pending.begin() + n);
        *got = n;
        return 0;
    }
    uint32_t Close(platform::DeviceHandle) override {
        calls.push_back("close");
        open = false;
        return 0;
    }

    // Counts failed queries too.
    uint32_t queueQueries = 0;
    std::vector<uint32_t> reads;
};

} // namespace orvel::test
