/* fail_realloc: a library preloaded into the programs of a test, so that a
 * case can run a program out of memory at the allocation it chooses: while
 * the variable FAIL_REALLOC_FROM is set to a number, every realloc of that
 * many bytes or more fails as it does when memory runs out; without the
 * variable, realloc is the C library's.  The runner itself runs without the
 * variable, and a case sets it for its program alone ("env:"). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>

typedef void *(*ReallocProc)(void *old, size_t size);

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
