/* Preloaded before umockdev's library by usb-bench --deny: opening the USB device nodes named in
 * USB_BENCH_DENY (separated by ':') fails with EACCES, as it does for a user without the udev
 * rule. Root passes every permission check, so a mode on the node file could not show it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

/* Entries are matched as whole strings, exactly as the caller spelled the path; nothing is
   resolved or normalised first. The list is walked in place, because getenv returns the
   environment's own storage and cutting it up with strtok would change the variable for later
   calls. */
static int denied(const char* path) {
    const char* list = getenv("USB_BENCH_DENY");
    /* With the variable unset nothing is denied, and a null path goes on to the next open, which
       answers for it. */
    if (!list || !path)
        return 0;
    const size_t n = strlen(path);
    for (const char* at = list; *at;) {
        const char* end = strchr(at, ':');
        const size_t len = end ? (size_t)(end - at) : strlen(at);
        /* The length test comes first so that a prefix does not match: with the entry /dev/x/12,
           the path /dev/x/1 has length 7 against 9 and passes. strncmp is bounded because an entry
           inside the list ends at ':' and not at a NUL. */
        if (len == n && strncmp(at, path, n) == 0)
            return 1;
        /* No further ':' means this was the last entry; going on would step from a null pointer. */
        if (!end)
            break;
        /* After a trailing ':' this lands on the terminating NUL, which ends the loop. */
        at = end + 1;
    }
    return 0;
}

static mode_t mode_of(int flags, va_list ap) {
    /* O_TMPFILE shares a bit with O_DIRECTORY, so all its bits are compared; a plain & would take
       an open of a directory for one that carries a mode. */
    const int wants_mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
    /* The argument is read only when the flags promise it, since va_arg without a matching
       argument is undefined. Otherwise 0 stands in, which the next open ignores. */
    return wants_mode ? (mode_t)va_arg(ap, int) : 0;
}

/* The pointer types stay variadic like the functions they call, so the mode is passed by the
   matching calling convention. */
typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);

/* dlsym hands out an object pointer; the copy turns it into the function it names. */
static void* next_symbol(const char* name) {
    /* RTLD_NEXT searches the libraries loaded after this one. A default lookup could find the
       wrapper itself and recurse without end. */
    return dlsym(RTLD_NEXT, name);
}

/* The path is checked before the lookup, so a refused open never reaches the next library. #name
   makes each wrapper forward to the symbol of its own name. */
#define FORWARD_OPEN(name)                                                                       \
    int name(const char* path, int flags, ...) {                                                 \
        va_list ap;                                                                              \
        va_start(ap, flags);                                                                     \
        const mode_t mode = mode_of(flags, ap);                                                  \
        va_end(ap);                                                                              \
        if (denied(path)) {                                                                      \
            errno = EACCES;                                                                      \
            return -1;                                                                           \
        }                                                                                        \
        open_fn next;                                                                            \
        void* symbol = next_symbol(#name);                                                       \
        memcpy(&next, &symbol, sizeof next);                                                     \
        return next(path, flags, mode);                                                          \
    }

/* The directory descriptor takes no part in the check: a path relative to it is compared as
   written. */
#define FORWARD_OPENAT(name)                                                                     \
    int name(int dir, const char* path, int flags, ...) {                                        \
        va_list ap;                                                                              \
        va_start(ap, flags);                                                                     \
        const mode_t mode = mode_of(flags, ap);                                                  \
        va_end(ap);                                                                              \
        if (denied(path)) {                                                                      \
            errno = EACCES;                                                                      \
            return -1;                                                                           \
        }                                                                                        \
        openat_fn next;                                                                          \
        void* symbol = next_symbol(#name);                                                       \
        memcpy(&next, &symbol, sizeof next);                                                     \
        return next(dir, path, flags, mode);                                                     \
    }

/* The fortified entries a caller built with _FORTIFY_SOURCE reaches. */
#define FORWARD_OPEN_2(name)                                                                     \
    int name(const char* path, int flags) {                                                      \
        if (denied(path)) {                                                                      \
            errno = EACCES;                                                                      \
            return -1;                                                                           \
        }                                                                                        \
        open_fn next;                                                                            \
        void* symbol = next_symbol(#name);                                                       \
        memcpy(&next, &symbol, sizeof next);                                                     \
        return next(path, flags);                                                                \
    }

/* A caller binds to one of these names when it is built, for example open64 with large-file
   support, so each needs its own wrapper. */
FORWARD_OPEN(open)
FORWARD_OPEN_2(__open_2)
FORWARD_OPEN_2(__open64_2)
FORWARD_OPEN(open64)
FORWARD_OPENAT(openat)
FORWARD_OPENAT(openat64)
