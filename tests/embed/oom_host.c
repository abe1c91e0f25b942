/* oom_host: running out of memory, as a host sees it through
 * tarvoSetOutOfMemoryProc.  A script grows a string until an allocation
 * fails under an address-space limit (RLIMIT_AS) a little above what the
 * process uses when it starts.
 *
 *   oom_host jump      the procedure leaves by longjmp; an interpreter made
 *                      before and one made after still run scripts
 *   oom_host returns   the procedure returns: the process ends as by default
 *   oom_host default   no procedure: "Out of memory", status 1 */
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "host_run.h"
#include "tarvo.h"

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif

/* Under AddressSanitizer a failed allocation answers NULL, as malloc does,
 * instead of ending the process with a report. */
#ifdef UNDER_ASAN
const char *__asan_default_options(void);
const char *__asan_default_options(void) { return "allocator_may_return_null=1"; }
#endif

/* Megabytes of address space the process may add to what it has at the
 * start: far beyond what the interpreters need, and reached by the
 * growing string within a second. */
enum { ADDRESS_SPACE_MB = 256 };

static struct rlimit startLimit;

/* The process's address space now, in bytes, from /proc/self/status. */
static rlim_t addressSpaceUsed(void) {
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    unsigned long kb = 0;
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "VmSize: %lu kB", &kb) == 1) break;
    if (f) fclose(f);
    return (rlim_t)kb << 10;
}

static int limitAddressSpace(void) {
    struct rlimit r;
    if (getrlimit(RLIMIT_AS, &startLimit) != 0) {
        perror("getrlimit");
        return 1;
    }
    r.rlim_cur = addressSpaceUsed() + ((rlim_t)ADDRESS_SPACE_MB << 20);
    r.rlim_max = startLimit.rlim_max;
    if (setrlimit(RLIMIT_AS, &r) != 0) {
        perror("setrlimit");
        return 1;
    }
    return 0;
}

static int unlimitAddressSpace(void) {
    if (setrlimit(RLIMIT_AS, &startLimit) != 0) {
        perror("setrlimit");
        return 1;
    }
    return 0;
}

/* When the library ends the process, the limit is lifted on the way out:
 * what runs at exit after this handler (a leak checker's report) needs
 * address space of its own, however little the failed script left. */
static void unlimitAtExit(void) {
    if (unlimitAddressSpace() != 0) fputs("the limit stays\n", stderr);
}

static const char GROW[] = "set s x; while {== 1 1} {set s $s$s}";

static jmp_buf escape;
static int hookCalls;

static void leaveByLongjmp(void) {
    hookCalls++;
    longjmp(escape, 1);
}

static void reportAndReturn(void) {
    fputs("hook returned\n", stderr);
}

/* The interpreter that was running when memory ran out: never used again,
 * and kept here, where a leak checker sees what it holds as reachable. */
static Interpreter *abandoned;

static int jump(void) {
    Interpreter *before = newInterp();
    run(before, "set kept yes");
    tarvoSetOutOfMemoryProc(leaveByLongjmp);
    if (limitAddressSpace() != 0) return 1;
    abandoned = newInterp();
    if (setjmp(escape) == 0) {
        run(abandoned, GROW);
        puts("the script ended without running out of memory");
        return 1;
    }
    printf("left by longjmp after %d call(s) of the procedure\n", hookCalls);
    if (unlimitAddressSpace() != 0) return 1;
    Interpreter *after = newInterp();
    run(after, "puts [+ 2 3]");
    run(before, "puts $kept");
    if (tarvoFreeInterp(after) != RC_OK || tarvoFreeInterp(before) != RC_OK) return 1;
    /* Its evaluation never ended, so freeing it is refused. */
    printf("freeing the abandoned interpreter: code %d\n", tarvoFreeInterp(abandoned));
    return fflush(stdout) == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "jump") == 0) return jump();
    if (argc == 2 && (strcmp(argv[1], "returns") == 0 || strcmp(argv[1], "default") == 0)) {
        if (strcmp(argv[1], "returns") == 0) tarvoSetOutOfMemoryProc(reportAndReturn);
        if (atexit(unlimitAtExit) != 0 || limitAddressSpace() != 0) return 1;
        Interpreter *in = newInterp();
        run(in, GROW);
        puts("the script ended without running out of memory");
        tarvoFreeInterp(in);
        return 1;
    }
    fprintf(stderr, "usage: oom_host jump|returns|default\n");
    return 2;
}
