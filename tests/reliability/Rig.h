// The whole system on one bench: the simulated dongle and target, a recorded window, the settings
// record and the download sequences, plus the operator's hand on the Abort button. Faults are
// planned by the index of the write to the dongle at which they strike.
#pragma once

#include "Reference.h"

#include "config/AppData.h"
#include "flash/Image.h"
#include "link/Link.h"
#include "platform/Driver.h"
#include "platform/Gate.h"
#include "platform/Notice.h"
#include "platform/Pause.h"
#include "sequences/Sequences.h"
#include "sim/SimBench.h"
#include "tests/sequences/RecordingView.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace quill::reliability {

using orvel::sim::Exchange;
using orvel::sim::ExchangeKind;
using orvel::sim::Fault;
using test::Line;

inline constexpr const char* kPressReset = "  Press Reset on Hardware before click >Start<";
inline constexpr const char* kDownloadDone = "  Click >Reset< to reset kernel";

// A fault at one write to the dongle. A held reply (Slow) or none at all (Silent) is ended by
// the operator pressing Abort after `abortAfterTurns` poll turns.
struct Injection {
    uint32_t index = 0;
    Fault fault = Fault::None;
    int abortAfterTurns = 3;
};

inline const char* FaultName(Fault f) {
    switch (f) {
    case Fault::None:
        return "None";
    case Fault::Silent:
        return "Silent";
    case Fault::WrongAck:
        return "WrongAck";
    case Fault::NoAnswer:
        return "NoAnswer";
    case Fault::Fragment:
        return "Fragment";
    case Fault::Garble:
        return "Garble";
    case Fault::Unplug:
        return "Unplug";
    case Fault::Slow:
        return "Slow";
    }
    return "?";
}

class Rig {
  public:
    explicit Rig(std::string folder) : dir(std::move(folder)) {
        orvel::platform::InstallDriver(&bench.dongle);
        orvel::platform::SetPauseHook(
            [this](uint32_t ms) { bench.dongle.Clock().pauseMicros += uint64_t{ms} * 1000; });
        orvel::platform::SetNoticePresenter([this](std::string_view title, std::string_view text) {
            notices.push_back(std::string(title) + "|" + std::string(text));
        });
        orvel::ResetLibraryState();
        orvel::ResetFlashState();
        ResetBusyState();
        data.AssignVersion();
        data.m_ProgramDir = dir + "/";
        data.AssignDefaults();
        data.AssignSettingsFile();
        data.m_AutoClear = 0; // each action's lines are taken apart below
        data.m_UserNad = 5;
        data.m_ChecksumMode = 0;
        seq = std::make_unique<DownloadSequences>(view, data);
        bench.dongle.SetFaultHook([this](const Exchange& e) { return OnExchange(e); });
        view.onPump = [this] { OnPump(); };
    }

    ~Rig() {
        seq.reset();
        orvel::platform::InstallDriver(nullptr);
        orvel::platform::SetPauseHook(nullptr);
        orvel::platform::SetNoticePresenter(nullptr);
    }

    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // ---- the operator ----

    std::vector<Line> Start(bool answerYes = true) {
        view.lines.clear();
        view.answers.assign(1, answerYes);
        seq->ConnectTarget();
        return view.lines;
    }
    // Flash; nothing happens while its button is disabled, as in the window.
    std::vector<Line> Flash() {
        view.lines.clear();
        if (seq->CommandAllowed(kIdFlash))
            seq->DownloadImage();
        return view.lines;
    }
    std::vector<Line> Reset() {
        view.lines.clear();
        if (seq->CommandAllowed(kIdReset))
            seq->ResetTarget();
        return view.lines;
    }

    std::string WriteHex(const std::string& name, const std::string& text) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        data.m_HexFile = path;
        return path;
    }

    // Everything that must hold whenever no command runs; empty when it all does.
    std::string RestingFaults() const {
        std::string out;
        const auto add = [&out](const std::string& what) { out += what + "; "; };
        if (orvel::State().LinkUseCount != 0)
            add("LinkUseCount " + std::to_string(orvel::State().LinkUseCount));
        if (orvel::State().DeviceHandle != 0)
            add("DeviceHandle still set");
        if (bench.dongle.IsOpen())
            add("device left open");
        if (g_Busy != 0)
            add("busy state left on");
        if (seq->SavedButtonCount() != 0)
            add("saved buttons left");
        if (seq->Running())
            add("a sequence still running");
        if (lingeringTurns != 0)
            add(std::to_string(lingeringTurns) + " poll turns after a wait was told to stop");
        if (hangBroken)
            add("a wait never ended; the bench was unplugged to get out");
        if (view.buttons.at(kIdStart).text != FaceOf(kIdStart).startLabel)
            add("Start reads " + view.buttons.at(kIdStart).text);
        return out;
    }

    std::string Dump(const std::vector<Line>& lines) const {
        std::string out;
        for (const Line& l : lines)
            out += "[" + std::to_string(static_cast<int>(l.kind)) + "] " + l.text + "\n";
        return out;
    }

    std::string dir;
    orvel::sim::SimBench bench;
    test::RecordingView view;
    CAppData data;
    std::unique_ptr<DownloadSequences> seq;
    std::vector<std::string> notices;

    std::vector<Injection> plan;
    std::vector<uint32_t> fired; // write indexes at which a planned fault struck
    int abortsPressed = 0;
    int lingeringTurns = 0;
    bool hangBroken = false;

  private:
    Fault OnExchange(const Exchange& e) {
        ++writesSeen_;
        if (armed_ && e.index > armedIndex_)
            armed_ = false; // the held wait is over
        for (const Injection& injection : plan) {
            if (injection.index != e.index || injection.fault == Fault::None)
                continue;
            fired.push_back(e.index);
            if (injection.fault == Fault::Slow || injection.fault == Fault::Silent) {
                armed_ = true;
                armedIndex_ = e.index;
                armedTurns_ = 0;
                armedAfter_ = injection.abortAfterTurns;
            }
            return injection.fault;
        }
        return Fault::None;
    }

    // One turn of a library wait. The bench has just answered the queue query, so the bytes
    // it holds ready are what the library sees waiting in this turn.
    void OnPump() {
        const uint64_t writes = writesSeen_; // unlike Writes(), never set back
        const uint32_t waiting = bench.dongle.PendingReplyBytes();
        // The previous turn answered "stop" with nothing waiting: that wait had to end there.
        if (stopAnswered_ && stopWrites_ == writes && stopWaiting_ == 0)
            ++lingeringTurns;
        if (armed_ && ++armedTurns_ >= armedAfter_) {
            armed_ = false;
            ++abortsPressed;
            seq->ConnectTarget(); // the Start button reads "&Abort" now
        }
        stopAnswered_ = orvel::platform::AbortRequested();
        stopWrites_ = writes;
        stopWaiting_ = waiting;

        sameWriteTurns_ = writes == lastWrites_ ? sameWriteTurns_ + 1 : 0;
        lastWrites_ = writes;
        if (sameWriteTurns_ > 100000 && !hangBroken) {
            hangBroken = true;
            bench.dongle.Unplug(); // a failing queue query is the only other way out
        }
    }

    bool armed_ = false;
    uint32_t armedIndex_ = 0;
    int armedTurns_ = 0;
    int armedAfter_ = 0;
    bool stopAnswered_ = false;
    uint64_t writesSeen_ = 0;
    uint64_t stopWrites_ = 0;
    uint32_t stopWaiting_ = 0;
    uint64_t lastWrites_ = 0;
    int sameWriteTurns_ = 0;
};

} // namespace quill::reliability
