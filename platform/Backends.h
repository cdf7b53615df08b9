// Inside the platform: the gate that CurrentDriver() hands out, and the backend underneath it.
#pragma once

#include "Driver.h"

namespace orvel::platform {

// The driver installed with InstallDriver, or else the backend table's choice.
Driver& BackendDriver();
// Forwards to BackendDriver(), tracing and gating (Gate.h).
Driver& LinkGate();

} // namespace orvel::platform
