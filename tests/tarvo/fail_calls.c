/* fail_calls: a library preloaded into the programs of a test, so that a
 * case can make a call of its program fail as it does when memory runs out
 * or the output breaks, at the point the case chooses:
 *
 *   FAIL_REALLOC_FROM=N  every realloc of N bytes or more fails (ENOMEM);
 *   FAIL_WRITE_AT=K      the K-th write(2) to descriptor 1 and every one
 *                        after it fail (EIO), counted from 1; only the
 *                        program's own calls of write are seen, not those
 *                        the C library's streams make inside it.
 *   FAIL_WINSIZE=1       asking a terminal's size (ioctl TIOCGWINSZ) fails
 *                        (ENOTTY), as on a terminal that cannot tell it.
 *
 * Without the variables the calls are the C library's.  The runner itself
 * runs without them, and a case sets them for its program alone ("env:"). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <unistd.h>

typedef void *(*ReallocProc)(void *old, size_t size);
typedef ssize_t (*WriteProc)(int fd, const void *bytes, size_t n);

void *realloc(void *old, size_t size) {
    static ReallocProc next;
    const char *from = getenv("FAIL_REALLOC_FROM");
    if (from && size >= strtoul(from, NULL, 10)) {
        errno = ENOMEM;
        return NULL;
    }
    if (!next) *(void **)&next = dlsym(RTLD_NEXT, "realloc");
    return next(old, size);
}

ssize_t write(int fd, const void *bytes, size_t n) {
    static WriteProc next;
    static unsigned long writes;  /* to descriptor 1 so far */
    const char *at = getenv("FAIL_WRITE_AT");
    if (at && fd == STDOUT_FILENO && ++writes >= strtoul(at, NULL, 10)) {
        errno = EIO;
        return -1;
    }
    if (!next) *(void **)&next = dlsym(RTLD_NEXT, "write");
    return next(fd, bytes, n);
}

typedef int (*IoctlProc)(int fd, unsigned long request, ...);

/* Every request this program makes takes one pointer argument. */
int ioctl(int fd, unsigned long request, ...) {
    static IoctlProc next;
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (request == TIOCGWINSZ && getenv("FAIL_WINSIZE")) {
        errno = ENOTTY;
        return -1;
    }
    if (!next) *(void **)&next = dlsym(RTLD_NEXT, "ioctl");
    return next(fd, request, arg);
}
