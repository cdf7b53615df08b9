// The one export macro of the platform library: it is built with hidden visibility, and only
// what the library, the programs and the simulated bench call is marked with it. Test hooks stay
// unmarked; tests reach them through the static twin orvel_platform_static.
#pragma once

#define ORVEL_PLATFORM_API __attribute__((visibility("default")))
