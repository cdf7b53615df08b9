#include "base/TempFile.h"

#include "base/Files.h"
#include "base/Random.h"
#include "base/WideText_windows.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace quill::base {

int OpenPrivateTempFile(std::string* name) {
    // A name no one can guess, and a file the system removes with its last handle; others may
    // open it meanwhile (the library does, by this name) only sharing the removal.
    for (int attempt = 0; attempt < 8; ++attempt) {
        unsigned char bytes[12];
        if (!RandomBytes(bytes, sizeof bytes))
            return -1;
        char hex[2 * sizeof bytes + 1];
        for (std::size_t i = 0; i < sizeof bytes; ++i)
            std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
        const std::string path = TempFolder() + "quillmark-input-" + hex + ".tmp";
        const HANDLE handle = ::CreateFileW(
            Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            if (::GetLastError() == ERROR_FILE_EXISTS)
                continue;
            return -1;
        }
        const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle),
                                         _O_RDWR | _O_BINARY | _O_NOINHERIT);
        if (fd < 0) {
            ::CloseHandle(handle);
            return -1;
        }
        *name = path;
        return fd;
    }
    return -1;
}

} // namespace quill::base
