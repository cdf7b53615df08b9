#include "records/line/HostLookup.h"

#include "base/Net.h"
#include "records/line/Libpq.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quill::records {
namespace {

// Of one name, the addresses libpq would try in turn, at most this many.
constexpr size_t kMaxAddresses = 8;

std::vector<std::string> SplitList(std::string_view list) {
    std::vector<std::string> items;
    for (;;) {
        const size_t comma = list.find(',');
        items.emplace_back(list.substr(0, comma));
        if (comma == std::string_view::npos) {
            return items;
        }
        list.remove_prefix(comma + 1);
    }
}

std::string JoinList(const std::vector<std::string>& items) {
    std::string list;
    for (size_t k = 0; k < items.size(); ++k) {
        list += (k > 0 ? "," : "") + items[k];
    }
    return list;
}

// A name libpq would look up: not empty, no socket folder, not an address already.
bool NeedsLookup(const std::string& host) {
    if (host.empty() || host.front() == '/' || host.front() == '@') {
        return false;
    }
    return !base::IsNumericAddress(host);
}

// One lookup, shared by the waiting caller and the thread that does it: whichever lets go last
// frees it, so a caller that gave up leaves nothing behind but the thread's end.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int rc = 0;
    std::vector<std::string> addresses;
};

void Resolve(const std::shared_ptr<Lookup>& lookup, const std::string& name) {
    std::vector<std::string> addresses;
    const int rc = base::LookUpAddresses(name, kMaxAddresses, &addresses);
    const std::lock_guard<std::mutex> hold(lookup->mutex);
    lookup->rc = rc;
    lookup->addresses = std::move(addresses);
    lookup->finished = true;
    lookup->done.notify_all();
}

// Without a thread to spare a name is left to libpq, which looks it up itself as it always did.
enum class Outcome { Found, NoAddress, GaveUp, LeftToLibpq };

// The addresses of `name`; otherwise `error` says why.
Outcome Addresses(const std::string& name, long long deadlineMs, int limitS, Stop stop,
                  std::vector<std::string>* addresses, std::string* error) {
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, name] { Resolve(lookup, name); }).detach();
    } catch (const std::system_error&) {
        return Outcome::LeftToLibpq;
    }
    std::unique_lock<std::mutex> hold(lookup->mutex);
    while (!lookup->finished) {
        if (stop.Requested()) {
            *error = "the wait for the server was stopped";
            return Outcome::GaveUp;
        }
        const long long left = deadlineMs - MonotonicMs();
        if (left <= 0) {
            *error = "no address for the host name \"" + name + "\" within " +
                     std::to_string(limitS) + " s";
            return Outcome::GaveUp;
        }
        lookup->done.wait_for(hold,
                              std::chrono::milliseconds(std::min<long long>(left, kStopCheckMs)));
    }
    if (lookup->rc != 0 || lookup->addresses.empty()) {
        // libpq's own words for it.
        *error = "could not translate host name \"" + name + "\" to address: " +
                 (lookup->rc != 0 ? base::LookupErrorText(lookup->rc) : "no address");
        return Outcome::NoAddress;
    }
    *addresses = std::move(lookup->addresses);
    return Outcome::Found;
}

std::string Option(const PQconninfoOption* options, std::string_view key) {
    for (const PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
        if (key == o->keyword) {
            return o->val != nullptr ? o->val : "";
        }
    }
    return {};
}

} // namespace

void HostAddresses::AddTo(std::vector<const char*>& keys, std::vector<const char*>& values) const {
    const char* const names[] = {"host", "hostaddr", "port"};
    const std::string* const texts[] = {&host, &hostaddr, &port};
    for (size_t k = 0; given && k < 3; ++k) {
        if (!texts[k]->empty()) {
            keys.push_back(names[k]);
            values.push_back(texts[k]->c_str());
        }
    }
}

bool LookUpHosts(const Libpq& pq, const std::string& conn, long long deadlineMs, int limitS,
                 Stop stop, HostAddresses* out, std::string* error) {
    *out = HostAddresses{};
    char* why = nullptr;
    PQconninfoOption* options = pq.conninfoParse(conn.c_str(), &why);
    if (options == nullptr) {
        if (why != nullptr) {
            pq.freemem(why);
        }
        return true; // libpq says why when it connects
    }
    std::string host = Option(options, "host");
    std::string port = Option(options, "port");
    const bool elsewhere =
        !Option(options, "hostaddr").empty() || !Option(options, "service").empty();
    pq.conninfoFree(options);
    const auto env = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr ? value : "");
    };
    // libpq fills in what the string leaves out from these, the address beside any name.
    if (elsewhere || !env("PGHOSTADDR").empty() || !env("PGSERVICE").empty()) {
        return true; // the addresses are given, or come from a file libpq reads
    }
    if (host.empty()) {
        host = env("PGHOST");
    }
    if (port.empty()) {
        port = env("PGPORT");
    }
    const std::vector<std::string> hosts = SplitList(host);
    const std::vector<std::string> ports = SplitList(port);
    if (std::none_of(hosts.begin(), hosts.end(), NeedsLookup) ||
        (ports.size() != 1 && ports.size() != hosts.size())) {
        return true; // nothing to look up, or a list libpq refuses in its own words
    }
    // Each name becomes as many entries as it has addresses, each address beside its name and
    // port; an entry that needs no lookup keeps an empty address, which libpq reads as before.
    // A name without an address is left out, as libpq goes on to the next host; the limit or a
    // stop ends the whole connection.
    std::vector<std::string> names, addresses, portList;
    for (size_t k = 0; k < hosts.size(); ++k) {
        std::vector<std::string> found = {""};
        if (NeedsLookup(hosts[k])) {
            const Outcome outcome = Addresses(hosts[k], deadlineMs, limitS, stop, &found, error);
            if (outcome == Outcome::GaveUp) {
                return false;
            }
            if (outcome == Outcome::LeftToLibpq) {
                error->clear();
                return true;
            }
            if (outcome == Outcome::NoAddress) {
                continue;
            }
        }
        for (const std::string& address : found) {
            names.push_back(hosts[k]);
            addresses.push_back(address);
            portList.push_back(ports.size() == 1 ? ports[0] : ports[k]);
        }
    }
    if (names.empty()) {
        return false; // `error` says why the last one has none
    }
    error->clear();
    out->given = true;
    out->host = JoinList(names);
    out->hostaddr = JoinList(addresses);
    out->port = ports.size() == 1 ? ports[0] : JoinList(portList);
    return true;
}

} // namespace quill::records
