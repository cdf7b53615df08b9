/*
 * Works out which attached devices an open should try and turns what the tries met into one
 * outcome with a line for the operator. OpenCandidates narrows the enumerated devices by choice
 * and name, and ExplainOpen reads the attempts made on them, whose indexes must refer to the same
 * device list. TellingOutcome then settles which of two successive failed opens is reported. The
 * only state kept here is the choice set by SetDongleChoice, guarded by a mutex; the rest works on
 * its arguments and the environment.
 */
#include "DongleChoice.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace orvel::platform {
namespace {

std::mutex g_choiceMutex;
// Nullopt leaves the decision to the environment. A choice set with both fields empty still counts
// as set: it hides the environment's variables and lets any device fit.
std::optional<DongleChoice> g_choice;

std::string At(const UsbDongle& d) {
    return "dongle " + (d.serial.empty() ? std::string("(serial unknown)") : d.serial) +
           " at port " + d.port;
}

std::string NoPermission(const std::string& what) {
    return "no permission to open " + what +
           " (install the udev rule, be in the plugdev group, plug it in again)";
}

bool Fits(const UsbDongle& d, const DongleChoice& choice) {
    return (choice.serial.empty() || d.serial == choice.serial) &&
           (choice.port.empty() || d.port == choice.port);
}

// Nothing fitted both the choice and the name: say what the choice or the bus lacks.
OpenOutcome NothingToTry(const std::vector<UsbDongle>& devices, const DongleChoice& choice) {
    OpenOutcome none = OpenOutcome::Failed(kDeviceNotFound, OpenCause::kNotAttached);
    const auto chosen = std::find_if(devices.begin(), devices.end(),
                                     [&](const UsbDongle& d) { return Fits(d, choice); });
    // With a choice set, the first fitting device tells three cases apart: there is none, it could
    // not be accessed, or it is there but was no candidate under the name asked for. The test
    // against end() has to come first, because the next two branches dereference `chosen`.
    if (!choice.Any() && chosen == devices.end()) {
        none.device = "dongle with " + choice.Describe();
        none.line = "no " + none.device + " is attached";
    } else if (!choice.Any() && chosen->state == DongleState::NoAccess) {
        none.cause = OpenCause::kNoPermission;
        none.device = "the device at port " + chosen->port;
        none.line = NoPermission(none.device);
    } else if (!choice.Any()) {
        none.device = "the device with " + choice.Describe();
        none.line = none.device + " is not a dongle (serial " + chosen->serial +
                    ", description \"" + chosen->description + "\")";
    } else if (const auto locked = std::find_if(
                   devices.begin(), devices.end(),
                   [](const UsbDongle& d) { return d.state == DongleState::NoAccess; });
               locked != devices.end()) {
        // Its strings could not be read: it may be the dongle.
        none.cause = OpenCause::kNoPermission;
        none.device = "the USB device at port " + locked->port;
        none.line = NoPermission(none.device);
    }
    return none;
}

// A failure of another kind scores 2 with a line and 0 without one, so an unexplained failure
// loses even to "not attached", which scores 1.
int Rank(const OpenOutcome& o) {
    switch (o.cause) {
    case OpenCause::kInUse:
    case OpenCause::kNoPermission:
        return 3;
    case OpenCause::kNotAttached:
    case OpenCause::kNoUsb:
        return 1;
    case OpenCause::kOpened:
    case OpenCause::kOther:
        break;
    }
    return o.line.empty() ? 0 : 2;
}

} // namespace

// Callers check Any() first: with both fields empty this would give "port " and nothing after it.
std::string DongleChoice::Describe() const {
    if (!serial.empty() && !port.empty())
        return "serial " + serial + " at port " + port;
    return serial.empty() ? "port " + port : "serial " + serial;
}

DongleChoice DongleChoiceFromEnvironment() {
    DongleChoice choice;
    if (const char* s = std::getenv("ORVEL_DONGLE_SERIAL"))
        choice.serial = s;
    if (const char* p = std::getenv("ORVEL_DONGLE_PORT"))
        choice.port = p;
    return choice;
}

bool LooksLikePortPath(std::string_view text) {
    // bus "-" port { "." port }, every part a decimal number
    const size_t dash = text.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == text.size())
        return false;
    // True once the current part has a digit; every separator requires it and resets it. "1-2.3"
    // takes it through true, false, true, false, true and passes. "1-.2" fails at the dot, "1-2."
    // at the final return, and "1.2-3" because a dot before the dash is refused.
    bool digitBefore = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digitBefore = true;
        } else if ((c == '.' && i > dash) || i == dash) {
            if (!digitBefore)
                return false;
            digitBefore = false;
        } else {
            return false;
        }
    }
    return digitBefore;
}

DongleChoice DongleChoiceFromText(std::string_view text) {
    DongleChoice choice;
    (LooksLikePortPath(text) ? choice.port : choice.serial) = std::string(text);
    return choice;
}

void SetDongleChoice(std::optional<DongleChoice> choice) {
    std::lock_guard<std::mutex> lock(g_choiceMutex);
    g_choice = std::move(choice);
}

DongleChoice CurrentDongleChoice() {
    {
        std::lock_guard<std::mutex> lock(g_choiceMutex);
        if (g_choice)
            return *g_choice;
    }
    return DongleChoiceFromEnvironment();
}

bool MayBeTheDongle(const UsbDongle& d) {
    return d.state == DongleState::NoAccess || d.description == kDongleDescription ||
           d.serial == kDongleSerial;
}

std::vector<size_t> OpenCandidates(const std::vector<UsbDongle>& devices,
                                   const DongleChoice& choice, std::string_view name,
                                   bool byDescription) {
    // Indexes keep the order of `devices`, so that order decides which dongle is tried first.
    std::vector<size_t> order;
    for (size_t i = 0; i < devices.size(); ++i) {
        const UsbDongle& d = devices[i];
        if (Fits(d, choice) && (byDescription ? d.description : d.serial) == name)
            order.push_back(i);
    }
    return order;
}

OpenOutcome ExplainOpen(const std::vector<UsbDongle>& devices, const DongleChoice& choice,
                        const std::vector<Attempt>& attempts) {
    if (attempts.empty())
        return NothingToTry(devices, choice);
    // Only the last attempt is examined for success, missing permission or failure, which relies
    // on the tries ending at the first result other than kBusy or kLockRefused.
    const Attempt& last = attempts.back();
    const UsbDongle& d = devices.at(last.index);
    switch (last.result) {
    case Attempt::kOpened:
        return OpenOutcome::Opened(0, At(d));
    case Attempt::kNoAccess:
        return OpenOutcome::Failed(kDeviceNotOpened, OpenCause::kNoPermission, At(d),
                                   NoPermission(At(d)));
    case Attempt::kFailed:
        return OpenOutcome::Failed(kDeviceNotOpened, OpenCause::kOther, At(d),
                                   At(d) + " cannot be opened: " + last.why);
    case Attempt::kBusy:
    case Attempt::kLockRefused:
        break;
    }
    // Every one tried was held or had its lock refused: a refusal names what to mend.
    const auto refused = std::find_if(attempts.begin(), attempts.end(), [](const Attempt& a) {
        return a.result == Attempt::kLockRefused;
    });
    if (refused != attempts.end()) {
        const UsbDongle& r = devices.at(refused->index);
        return OpenOutcome::Failed(kDeviceNotOpened, OpenCause::kOther, At(r), refused->why);
    }
    if (attempts.size() == 1)
        return OpenOutcome::Failed(kDeviceNotOpened, OpenCause::kInUse, At(d),
                                   At(d) + " is in use by another program");
    // Two busy dongles give "all 2 dongles attached are in use by another program (A at 1-2, B at
    // 1-3)". The outcome's device stays empty, as no single one is meant.
    std::string line = "all " + std::to_string(attempts.size()) +
                       " dongles attached are in use by another program";
    for (size_t k = 0; k < attempts.size(); ++k) {
        const UsbDongle& b = devices.at(attempts[k].index);
        line += (k == 0 ? " (" : ", ") + b.serial + " at " + b.port;
    }
    return OpenOutcome::Failed(kDeviceNotOpened, OpenCause::kInUse, {}, line + ")");
}

std::string_view DongleStateName(DongleState state) {
    switch (state) {
    case DongleState::Free:
        return "free";
    case DongleState::Busy:
        return "busy";
    case DongleState::NoAccess:
        return "no access";
    case DongleState::Unknown:
        // Leaves the switch so that the final return also answers for a value outside the enum.
        break;
    }
    return "unknown";
}

const OpenOutcome& MoreTelling(const OpenOutcome& first, const OpenOutcome& second) {
    // A tie goes to the first. The result refers to one of the arguments, so it must not outlive
    // them.
    return Rank(first) >= Rank(second) ? first : second;
}

OpenOutcome TellingOutcome(std::optional<OpenOutcome>* pending, uint32_t openBy,
                           const OpenOutcome& outcome) {
    std::optional<OpenOutcome> first;
    // Empties `pending` before anything else, so a stored failure can affect only the very next
    // open, whatever that one's kind or result.
    first.swap(*pending);
    if (outcome.status == kOk)
        return outcome;
    if (openBy == kOpenByDescription)
        *pending = outcome;
    if (!first || openBy != kOpenBySerialNumber)
        return outcome;
    // If the open by description found the dongle in use (3) and the open by serial found nothing
    // (1), the first one's cause and line are told, but with the second one's status, since that
    // is the call being answered.
    OpenOutcome told = MoreTelling(*first, outcome);
    told.status = outcome.status;
    return told;
}

} // namespace orvel::platform
