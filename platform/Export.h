// The one export macro of the platform library: it is built with hidden visibility, and only
// what the library, the programs and the simulated bench call is marked with it. Test hooks stay
// unmarked; tests reach them through the static twin orvel_platform_static.
#pragma once

#if defined(_WIN32)
// A DLL shows only what is marked for export; callers reach it through the import library.
#define ORVEL_PLATFORM_API __declspec(dllexport)
#else
#define ORVEL_PLATFORM_API __attribute__((visibility("default")))
#endif
