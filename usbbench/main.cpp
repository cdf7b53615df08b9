// usb-bench: runs a command in a umockdev testbed with emulated FTDI dongles whose simulated
// bench (dongle and boot kernel) answers at the USB level; libftdi1 and libusb run unchanged.
#include "usbbench/Testbed.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Turns the command line and the ORVEL_SIM_ variables into one base set of chip options, plugs the
// dongles into a Testbed, then forks and executes the command. The parent keeps the Testbed alive
// and polls until the child ends, moving dongles out of and back into the device tree meanwhile.
// Order matters: the caller's signal state is read first, the option checks come before the
// Testbed exists, and the environment is set before the fork that hands it on. The rig's own
// failures exit with 2, a command that cannot be executed with 127, and one killed by signal N
// with 128 + N.
extern char** environ;

namespace {

using quill::usbbench::ChipOptions;
using quill::usbbench::Testbed;

constexpr const char* kUsage =
    "usage: usb-bench [OPTIONS] -- COMMAND [ARGS...]\n"
    "Runs COMMAND with emulated FTDI USB-LIN dongles attached and exits with its exit status,\n"
    "once the processes it left running (a gang's children, a background job) have ended too.\n"
    "  --dongles N          dongles to attach (default 1)\n"
    "  --serial S1,S2,...   their USB serial numbers (default 81819788, then 81819789, ...)\n"
    "  --flash-dir DIR      keep each target's flash in DIR/SERIAL.bin (one dongle: "
    "ORVEL_SIM_FLASH\n"
    "                       names the file as for the simulated backend)\n"
    "  --variant V          the targets' chip variant (0, 1 or 2; default ORVEL_SIM_VARIANT or 0)\n"
    "  --realtime           replies at the pace of the 19200-baud bus\n"
    "  --unplug-after BYTES the dongle disappears once BYTES bytes were written to it\n"
    "  --unplug-serial S    only the dongle with serial S disappears (with --unplug-after)\n"
    "  --replug-after MS    a dongle that disappeared is plugged in again MS ms later\n"
    "  --deny               opening the device fails: no permission\n"
    "  --busy               another program has claimed the device\n"
    "  --stall-writes       bytes written to the dongle are never taken\n"
    "  --serial-adapter     also attach an FTDI USB-serial adapter that is not a dongle, with\n"
    "                       the kernel's ftdi_sio bound to it\n"

    "  --fail STEP          erase, program or checksum: that step of a download fails once on\n"
    "                       each dongle (default ORVEL_SIM_FAIL, as for the simulated backend)\n"
    "The targets' LIN serial numbers are ORVEL_SIM_SERIAL (hex, or none: not answered; default\n"
    "1E240) counted up by one for each further dongle.\n";

// std::exit does not unwind main's locals, so this is called only before the Testbed is built.
[[noreturn]] void Usage(const std::string& error) {
    std::fprintf(stderr, "usb-bench: %s\n%s", error.c_str(), kUsage);
    std::exit(2);
}

uint64_t Number(const char* option, const char* text) {
    char* end = nullptr;
    // strtoull reports overflow only through errno and leaves it alone on success, so a stale
    // value must be cleared first.
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // Rejects overflow, empty text, trailing characters as in "12x", and a leading minus, which
    // strtoull would accept and wrap: "-1" would become 18446744073709551615.
    if (errno || end == text || *end || text[0] == '-')
        Usage(std::string(option) + " needs a number, not '" + text + "'");
    return value;
}

// Keeps empty parts: "A,,B" gives three and "" gives one empty part, which main's length check
// then refuses.
std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        const size_t comma = text.find(',', at);
        // For "A,B" the first pass takes substr(0, 1) and moves to 2. The second finds no comma,
        // so the count is npos - 2, which substr cuts at the end of the text.
        parts.push_back(text.substr(at, comma - at));
        if (comma == std::string::npos)
            return parts;
        at = comma + 1;
    }
}

// An operator's ordinary USB-serial cable on the same bench: an FTDI chip that is not a dongle.
ChipOptions SerialAdapter() {
    ChipOptions adapter;
    adapter.serial = "A10KZP3Q";
    adapter.description = "FT232R USB UART";
    adapter.kernelDriver = "ftdi_sio";
    return adapter;
}

volatile pid_t g_child = 0;
volatile sig_atomic_t g_pending = 0; // a signal for the processes the command left
void Forward(int signal) {
    if (g_child > 0)
        kill(g_child, signal);
    else
        g_pending = signal;
}

// The processes the command left behind that came to this rig (a subreaper): those whose parent
// is now this process.
std::vector<pid_t> Leftovers() {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::FILE* stat = std::fopen((entry.path() / "stat").c_str(), "r");
        if (!stat)
            continue;
        char line[512] = {};
        const size_t got = std::fread(line, 1, sizeof line - 1, stat);
        std::fclose(stat);
        // pid (comm) state ppid: comm may hold blanks and parentheses, so from the last ')'.
        const char* close = std::strrchr(line, ')');
        int parent = 0;
        if (got > 0 && close && std::sscanf(close + 1, " %*c %d", &parent) == 1 &&
            parent == getpid())
            found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return found;
}

// The signals the caller ignored and the mask it started the rig with. The emulator's libraries
// set some for themselves (SIGPIPE is ignored): the command must meet the caller's, as it would
// without the rig, or a test would not see what users see.
struct CallersSignals {
    sigset_t mask{};
    std::vector<int> ignored;

    // Must run before the Testbed is created, or the libraries' own settings would be taken for
    // the caller's.
    static CallersSignals Take() {
        CallersSignals taken;
        // With a null new set, sigprocmask only reads the mask; the sigaction call below reads in
        // the same way.
        sigprocmask(SIG_SETMASK, nullptr, &taken.mask);
        for (int signal = 1; signal < NSIG; ++signal) {
            struct sigaction action {};
            if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
                taken.ignored.push_back(signal);
        }
        return taken;
    }

    // In the forked child, before exec: every disposition back to the default but the ignored
    // ones (exec resets caught signals only), and the caller's mask.
    void Restore() const {
        for (int signal = 1; signal < NSIG; ++signal) {
            // The kernel refuses to change these two.
            if (signal == SIGKILL || signal == SIGSTOP)
                continue;
            const bool ignore = std::find(ignored.begin(), ignored.end(), signal) != ignored.end();
            struct sigaction action {};
            action.sa_handler = ignore ? SIG_IGN : SIG_DFL;
            sigemptyset(&action.sa_mask);
            sigaction(signal, &action, nullptr);
        }
        // Comes last so that a signal the mask lets through meets the disposition set above.
        sigprocmask(SIG_SETMASK, &mask, nullptr);
    }
};

} // namespace

int main(int argc, char** argv) {
    const CallersSignals callers = CallersSignals::Take();
    uint64_t dongles = 1;
    std::vector<std::string> serials;
    std::string flashDir;
    ChipOptions base;
    if (const char* v = std::getenv("ORVEL_SIM_VARIANT"); v && *v)
        base.variant = v[0];
    if (const char* step = std::getenv("ORVEL_SIM_FAIL"); step && *step)
        base.failStep = step;
    if (const char* serial = std::getenv("ORVEL_SIM_SERIAL");
        serial && *serial && !orvel::sim::ParseSimSerial(serial, &base.targetSerial))
        Usage(std::string("ORVEL_SIM_SERIAL takes a hex serial number or none, not '") + serial +
              "'");
    bool deny = false;
    bool serialAdapter = false;
    std::string unplugSerial;
    std::chrono::milliseconds replugAfter{0};
    int at = 1;
    for (; at < argc; ++at) {
        const std::string arg = argv[at];
        const auto value = [&]() -> const char* {
            if (at + 1 >= argc)
                Usage(arg + " needs a value");
            return argv[++at];
        };
        if (arg == "--") {
            ++at;
            break;
        } else if (arg == "--dongles") {
            dongles = Number("--dongles", value());
            if (dongles < 1 || dongles > 100)
                Usage("--dongles takes 1 to 100");
        } else if (arg == "--serial") {
            serials = Split(value());
        } else if (arg == "--flash-dir") {
            flashDir = value();
        } else if (arg == "--variant") {
            const std::string v = value();
            if (v.size() != 1 || v[0] < '0' || v[0] > '2')
                Usage("--variant takes 0, 1 or 2");
            base.variant = v[0];
        } else if (arg == "--realtime") {
            base.realTime = true;
        } else if (arg == "--unplug-after") {
            base.unplugAfter = Number("--unplug-after", value());
            if (base.unplugAfter == 0)
                Usage("--unplug-after needs at least 1 byte");
        } else if (arg == "--unplug-serial") {
            unplugSerial = value();
        } else if (arg == "--replug-after") {
            replugAfter = std::chrono::milliseconds(Number("--replug-after", value()));
        } else if (arg == "--deny") {
            deny = true;
        } else if (arg == "--busy") {
            base.busy = true;
        } else if (arg == "--stall-writes") {
            base.stallWrites = true;
        } else if (arg == "--serial-adapter") {
            serialAdapter = true;
        } else if (arg == "--fail") {
            base.failStep = value();
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            Usage("unknown option '" + arg + "'");
        }
    }
    if (at >= argc)
        Usage("no command given");
    // A misspelt step would let every download succeed while the fault was meant to be tested.
    if (!base.failStep.empty() && base.failStep != "erase" && base.failStep != "program" &&
        base.failStep != "checksum")
        Usage("--fail and ORVEL_SIM_FAIL take erase, program or checksum, not '" + base.failStep +
              "'");
    if (!serials.empty() && serials.size() != dongles)
        Usage("--serial names " + std::to_string(serials.size()) + " serials for " +
              std::to_string(dongles) + " dongles");
    for (uint64_t i = serials.size(); i < dongles; ++i)
        serials.push_back(std::to_string(81819788 + i));
    for (const std::string& s : serials)
        if (s.empty() || s.size() > 60 || s.find_first_of("/\\") != std::string::npos)
            Usage("a serial number has 1 to 60 characters and no slash");

    try {
        Testbed testbed;
        std::string denied;
        for (uint64_t i = 0; i < dongles; ++i) {
            ChipOptions options = base;
            options.serial = serials[i];
            // Each fixture holds another unit: the targets' serial numbers differ.
            if (options.targetSerial)
                *options.targetSerial += static_cast<uint32_t>(i);
            if (!unplugSerial.empty() && unplugSerial != serials[i])
                options.unplugAfter = 0;
            if (!flashDir.empty()) {
                options.flashPath =
                    (std::filesystem::path(flashDir) / (serials[i] + ".bin")).string();
            } else if (const char* f = std::getenv("ORVEL_SIM_FLASH"); f && *f && dongles == 1) {
                options.flashPath = f;
            }
            const size_t index = testbed.Add(options);
            if (deny)
                denied += (denied.empty() ? "" : ":") + testbed.DevNode(index);
        }
        const size_t adapter = serialAdapter ? testbed.Add(SerialAdapter()) : SIZE_MAX;

        // The command's environment: the testbed is visible through umockdev's preload library,
        // with ours ahead of it, and it takes the libftdi1 backend.
        const auto self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
        if (deny)
            setenv("USB_BENCH_DENY", denied.c_str(), 1);
        else
            unsetenv("USB_BENCH_DENY");
        Testbed::PreloadEnvironment((self / "libusb-bench-preload.so").string());
        unsetenv("ORVEL_DONGLE");
        unsetenv("ORVEL_SIM_FLASH");

        // Processes the command starts and leaves running (a gang's children, a job in the
        // background) come to this rig when the command ends: the dongles must outlive them,
        // or tearing the testbed down under their requests kills the rig.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        g_child = fork();
        if (g_child < 0) {
            std::perror("usb-bench: fork");
            return 2;
        }
        if (g_child == 0) {
            callers.Restore();
            execvp(argv[at], argv + at);
            std::fprintf(stderr, "usb-bench: cannot run %s: %s\n", argv[at], std::strerror(errno));
            _exit(127);
        }
        std::signal(SIGINT, Forward);
        std::signal(SIGTERM, Forward);
        std::signal(SIGHUP, Forward);
        std::vector<bool> pulled(testbed.Count(), false);
        std::vector<std::chrono::steady_clock::time_point> pulledAt(testbed.Count());
        int code = -1; // the command's, once it ended
        for (;;) {
            int status = 0;
            const pid_t done = waitpid(code < 0 ? pid_t{g_child} : pid_t{-1}, &status, WNOHANG);
            if (code < 0 && done == g_child) {
                g_child = 0;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                if (const size_t left = Leftovers().size(); left > 0)
                    std::fprintf(stderr,
                                 "usb-bench: the command ended (exit %d); waiting for the %zu "
                                 "process%s it left running\n",
                                 code, left, left == 1 ? "" : "es");
                continue;
            }
            if (code >= 0 && done < 0 && errno == ECHILD) {
                // The cable is not ours: say so when the command took it from its driver.
                if (adapter != SIZE_MAX) {
                    const auto& cable = testbed.Chip(adapter);
                    if (cable.Detaches() > 0 || cable.Claims() > 0)
                        std::fprintf(stderr,
                                     "usb-bench: the serial adapter %s was taken: %u kernel "
                                     "driver detaches, %u claims\n",
                                     cable.Options().serial.c_str(), cable.Detaches(),
                                     cable.Claims());
                }
                return code;
            }
            if (done < 0 && errno != EINTR && errno != ECHILD) {
                std::perror("usb-bench: waitpid");
                return 2;
            }
            if (const int signal = g_pending; signal != 0) {
                g_pending = 0;
                for (const pid_t left : Leftovers())
                    kill(left, signal);
            }
            // A dongle that went away leaves the device tree too.
            for (size_t i = 0; i < testbed.Count(); ++i)
                if (!pulled[i] && testbed.Chip(i).Gone()) {
                    testbed.Unplug(i);
                    pulled[i] = true;
                    pulledAt[i] = std::chrono::steady_clock::now();
                } else if (pulled[i] && replugAfter.count() > 0 &&
                           std::chrono::steady_clock::now() - pulledAt[i] >= replugAfter) {
                    testbed.Replug(i);
                    pulled[i] = false;
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "usb-bench: %s\n", e.what());
        return 2;
    }
}
