#include "base/Files.h"

#include "base/Random.h"
#include "base/WideText_windows.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace quill::base {
namespace {

HANDLE HandleOf(int fd) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

DWORD Attributes(const std::string& path) {
    return ::GetFileAttributesW(Widen(path).c_str());
}

} // namespace

int OpenFile(const std::string& path, int flags, unsigned /*mode*/) {
    const int access = flags & (O_RDONLY | O_WRONLY | O_RDWR);
    const DWORD desired = access == O_RDWR     ? GENERIC_READ | GENERIC_WRITE
                          : access == O_WRONLY ? GENERIC_WRITE
                                               : GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    if ((flags & O_CREAT) && (flags & O_EXCL))
        disposition = CREATE_NEW;
    else if ((flags & O_CREAT) && (flags & O_TRUNC))
        disposition = CREATE_ALWAYS;
    else if (flags & O_CREAT)
        disposition = OPEN_ALWAYS;
    else if (flags & O_TRUNC)
        disposition = TRUNCATE_EXISTING;
    // Others may read, write, rename and remove it meanwhile, as on POSIX; a folder opens too,
    // so the caller can refuse it by its kind.
    const HANDLE handle = ::CreateFileW(
        Widen(path).c_str(), desired, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        SetErrnoFromLastError();
        return -1;
    }
    int crt = _O_BINARY | _O_NOINHERIT;
    crt |= access == O_RDWR ? _O_RDWR : access == O_WRONLY ? _O_WRONLY : _O_RDONLY;
    if (flags & O_APPEND)
        crt |= _O_APPEND;
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), crt);
    if (fd < 0) {
        ::CloseHandle(handle);
        errno = EMFILE;
    }
    return fd;
}

long long ReadSome(int fd, void* buffer, std::size_t size) {
    const unsigned part = size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
    return ::_read(fd, buffer, part);
}

long long WriteSome(int fd, const void* data, std::size_t size) {
    const unsigned part = size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
    return ::_write(fd, data, part);
}

// ReadFile and WriteFile at an offset move a synchronous handle's position: it is put back, as
// pread and pwrite leave it.
class KeepPosition {
  public:
    explicit KeepPosition(int fd) : handle_(HandleOf(fd)) {
        kept_ = ::SetFilePointerEx(handle_, LARGE_INTEGER{}, &at_, FILE_CURRENT) != 0;
    }
    ~KeepPosition() {
        if (kept_)
            ::SetFilePointerEx(handle_, at_, nullptr, FILE_BEGIN);
    }
    KeepPosition(const KeepPosition&) = delete;
    KeepPosition& operator=(const KeepPosition&) = delete;

  private:
    HANDLE handle_;
    LARGE_INTEGER at_{};
    bool kept_ = false;
};

long long ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    const KeepPosition keep(fd);
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD part = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    if (!::ReadFile(HandleOf(fd), buffer, part, &got, &at)) {
        if (::GetLastError() == ERROR_HANDLE_EOF)
            return 0;
        SetErrnoFromLastError();
        return -1;
    }
    return got;
}

long long WriteAt(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    const KeepPosition keep(fd);
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD put = 0;
    const DWORD part = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    if (!::WriteFile(HandleOf(fd), data, part, &put, &at)) {
        SetErrnoFromLastError();
        return -1;
    }
    return put;
}

bool SyncFile(int fd) {
    if (::FlushFileBuffers(HandleOf(fd)))
        return true;
    SetErrnoFromLastError();
    return false;
}

bool TruncateFile(int fd, std::uint64_t size) {
    return ::_chsize_s(fd, static_cast<long long>(size)) == 0;
}

bool CloseFile(int fd) {
    return ::_close(fd) == 0;
}

bool IsDiskFile(int fd) {
    return ::GetFileType(HandleOf(fd)) == FILE_TYPE_DISK;
}

int WaitForRoom(int, int) {
    // A pipe's or console's handle cannot be asked for room: the write itself waits.
    return 1;
}

std::string FileSnapshot(const std::string& path) {
    const HANDLE h = ::CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {};
    BY_HANDLE_FILE_INFORMATION info{};
    const bool seen = ::GetFileInformationByHandle(h, &info) != 0;
    ::CloseHandle(h);
    if (!seen)
        return {};
    const auto join = [](DWORD high, DWORD low) {
        return std::to_string((static_cast<unsigned long long>(high) << 32) | low);
    };
    return join(info.nFileIndexHigh, info.nFileIndexLow) + ":" +
           join(info.nFileSizeHigh, info.nFileSizeLow) + ":" +
           join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
}

bool SizeOfFile(int fd, std::uint64_t* size) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(HandleOf(fd), &info)) {
        SetErrnoFromLastError();
        return false;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        errno = EISDIR;
        return false;
    }
    if (::GetFileType(HandleOf(fd)) != FILE_TYPE_DISK) {
        errno = EINVAL;
        return false;
    }
    *size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    return true;
}

bool CopyPermissions(int /*fd*/, const std::string& /*model*/) {
    return true; // a new file takes its folder's access rules
}

const char kSeparators[] = "/\\";

FileKind KindOf(const std::string& path) {
    const DWORD a = Attributes(path);
    if (a == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return FileKind::kMissing;
        errno = ErrnoOf(error);
        return FileKind::kUnknown;
    }
    if (a & FILE_ATTRIBUTE_DIRECTORY)
        return FileKind::kFolder;
    return a & FILE_ATTRIBUTE_DEVICE ? FileKind::kOther : FileKind::kRegular;
}

bool IsRegularFile(const std::string& path) {
    const DWORD a = Attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY) &&
           !(a & FILE_ATTRIBUTE_DEVICE);
}

bool IsFolder(const std::string& path) {
    const DWORD a = Attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsSymlink(const std::string& path) {
    const DWORD a = Attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool MayWrite(const std::string& path) {
    const DWORD a = Attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_READONLY);
}

std::string RealPath(const std::string& path) {
    const HANDLE handle = ::CreateFileW(
        Widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return {};
    wchar_t name[32768];
    const DWORD n = ::GetFinalPathNameByHandleW(handle, name, 32767, FILE_NAME_NORMALIZED);
    ::CloseHandle(handle);
    if (n == 0 || n >= 32767)
        return {};
    std::wstring wide(name, n);
    // "\\?\C:\..." is the long form of "C:\...".
    if (wide.rfind(L"\\\\?\\UNC\\", 0) == 0)
        wide = L"\\\\" + wide.substr(8);
    else if (wide.rfind(L"\\\\?\\", 0) == 0)
        wide = wide.substr(4);
    return Narrow(wide);
}

std::string ReadLink(const std::string& path) {
    return IsSymlink(path) ? RealPath(path) : std::string();
}

bool RemoveFile(const std::string& path) {
    if (::DeleteFileW(Widen(path).c_str()))
        return true;
    SetErrnoFromLastError();
    return false;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
    // rename() refuses a target that exists; this replaces it.
    if (::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    SetErrnoFromLastError();
    return false;
}

std::FILE* OpenStream(const std::string& path, const char* mode) {
    return ::_wfopen(Widen(path).c_str(), Widen(mode).c_str());
}

std::string TempFolder() {
    wchar_t folder[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, folder);
    if (n == 0 || n > MAX_PATH + 1)
        return ".\\";
    std::string out = Narrow(folder, n);
    if (out.back() != '\\' && out.back() != '/')
        out += '\\';
    return out;
}

std::string MakeTempFolder(const std::string& prefix) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char bytes[6];
        if (!RandomBytes(bytes, sizeof bytes))
            return {};
        std::string folder = prefix;
        for (unsigned char b : bytes)
            folder += "abcdefghijklmnopqrstuvwxyz012345"[b % 32];
        if (::CreateDirectoryW(Widen(folder).c_str(), nullptr))
            return folder;
        if (::GetLastError() != ERROR_ALREADY_EXISTS)
            return {};
    }
    return {};
}

bool MakeFifo(const std::string& /*path*/) {
    errno = ENOSYS;
    return false;
}

bool LimitFileSize(std::uint64_t /*bytes*/) {
    return false;
}

void EndFileSizeLimit() {}

const char* NullDevice() {
    return "NUL";
}

bool IsOpen(int fd) {
    return ::_get_osfhandle(fd) != -1;
}

} // namespace quill::base
