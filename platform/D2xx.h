// FTDI's D2XX driver (ftd2xx.dll) as the Windows usb backend and its stand-in for the tests call
// it: the calls, status codes, flags and the device-list record, as the D2XX Programmer's Guide
// gives them. Windows only.
#pragma once

#include <cstdint>

namespace orvel::platform::d2xx {

using Handle = void*;    // FT_HANDLE
using Status = uint32_t; // FT_STATUS (ULONG)

// FT_STATUS values; the driver seam's DriverStatus has the same numbers.
enum : Status {
    kFtOk = 0,
    kFtInvalidHandle = 1,
    kFtDeviceNotFound = 2,
    kFtDeviceNotOpened = 3,
    kFtIoError = 4,
    kFtInsufficientResources = 5,
    kFtInvalidParameter = 6,
    kFtInvalidBaudRate = 7,
    kFtDeviceNotOpenedForErase = 8,
    kFtDeviceNotOpenedForWrite = 9,
    kFtFailedToWriteDevice = 10,
    kFtEepromReadFailed = 11,
    kFtEepromWriteFailed = 12,
    kFtEepromEraseFailed = 13,
    kFtEepromNotPresent = 14,
    kFtEepromNotProgrammed = 15,
    kFtInvalidArgs = 16,
};

// FT_OpenEx's Flags: what pArg1 is. By serial or description a NUL-ended string, by location the
// location id itself.
enum : uint32_t {
    kFtOpenBySerialNumber = 1,
    kFtOpenByDescription = 2,
    kFtOpenByLocation = 4,
};

// FT_Purge's mask.
enum : uint32_t { kFtPurgeRx = 1, kFtPurgeTx = 2 };

// FT_GetDeviceInfoDetail's flags: bit 0 another process has the device open, bit 1 high speed.
enum : uint32_t { kFtFlagsOpened = 1, kFtFlagsHiSpeed = 2 };

// The string buffers FT_GetDeviceInfoDetail fills, NUL included.
inline constexpr unsigned kSerialBytes = 16;
inline constexpr unsigned kDescriptionBytes = 64;

// FT_DEVICE_LIST_INFO_NODE, the record of FT_GetDeviceInfoList.
struct DeviceListInfoNode {
    uint32_t Flags;
    uint32_t Type;
    uint32_t ID; // vendor id << 16 | product id
    uint32_t LocId;
    char SerialNumber[kSerialBytes];
    char Description[kDescriptionBytes];
    Handle ftHandle;
};

// The calls, by the names the DLL exports them under.
using OpenEx = Status(__stdcall*)(void* arg1, uint32_t flags, Handle* handle);
using SetLatencyTimer = Status(__stdcall*)(Handle handle, uint8_t milliseconds);
using Purge = Status(__stdcall*)(Handle handle, uint32_t mask);
using Write = Status(__stdcall*)(Handle handle, void* buffer, uint32_t count, uint32_t* written);
using GetQueueStatus = Status(__stdcall*)(Handle handle, uint32_t* inRxQueue);
using Read = Status(__stdcall*)(Handle handle, void* buffer, uint32_t count, uint32_t* got);
using Close = Status(__stdcall*)(Handle handle);
using CreateDeviceInfoList = Status(__stdcall*)(uint32_t* count);
// Both in milliseconds. Until it is called FT_Read and FT_Write wait for ever for every byte.
using SetTimeouts = Status(__stdcall*)(Handle handle, uint32_t readTimeout, uint32_t writeTimeout);
using GetDeviceInfoDetail = Status(__stdcall*)(uint32_t index, uint32_t* flags, uint32_t* type,
                                               uint32_t* id, uint32_t* locId, char* serial,
                                               char* description, Handle* handle);

} // namespace orvel::platform::d2xx
