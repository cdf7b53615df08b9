// UTF-8 to and from the wide names Windows' calls take; for the seam's Windows files only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cerrno>
#include <string>

namespace quill::base {

// Converts in two passes: the first call has no buffer and only returns the number of wide units,
// the second fills a string of that size.
inline std::wstring Widen(const std::string& text) {
    // The Windows call fails on a length of 0, so empty text is answered before it.
    if (text.empty())
        return {};
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    // The length is passed explicitly, so `n` counts no terminating zero. A failed count gives an
    // empty string, as empty input does.
    std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                              n);
    return wide;
}

// `size` counts wchar_t units, not bytes, and `wide` need not end in a zero.
inline std::string Narrow(const wchar_t* wide, std::size_t size) {
    if (size == 0)
        return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(size), nullptr, 0,
                                        nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(size), text.data(), n, nullptr,
                              nullptr);
    return text;
}

inline std::string Narrow(const std::wstring& wide) {
    return Narrow(wide.data(), wide.size());
}

// errno for the thread's last Windows error, as far as the C library's words fit it.
inline int ErrnoOf(DWORD error) {
    // Several Windows errors share one errno, so the mapping cannot be reversed; a code not listed
    // becomes EIO.
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return EPIPE;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    default:
        return EIO;
    }
}

// Call this straight after the failed call: another Windows call in between may replace the
// thread's last error.
inline void SetErrnoFromLastError() {
    errno = ErrnoOf(::GetLastError());
}

} // namespace quill::base
