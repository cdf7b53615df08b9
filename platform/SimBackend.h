// The simulated bench as the driver seam's second backend, beside the usb one: a library of its
// own, installed beside the platform's, with one C entry point that makes the bench on first call
// and hands out its dongle as a Driver.
#pragma once

#include "base/Loader.h"

namespace orvel::platform {

class Driver;

inline constexpr quill::base::LibraryName kSimLibrary{"libOrvel_Sim.so.1", "Orvel_Sim.dll"};
inline constexpr const char* kSimEntryName = "orvel_sim_dongle";
// The bench ORVEL_SIM_* describe, made once; it lives as long as the process. Null when the
// bench cannot be made.
using SimEntry = Driver* (*)();

} // namespace orvel::platform
