// vok_fuzz.cpp - libFuzzer target for the whole preprocessor.
//
// Each input becomes the main file of a run and is preprocessed once per
// dialect and writer (-A, -K, -T, -d, -d -d), with a few include files at
// hand in a scratch directory.  The core keeps process-wide state, so
// vok_reset puts it back between runs (and releases what a run left, so
// that a leak per run shows); a fatal error jumps back here instead of
// ending the process.  The scratch directory is removed when the fuzzer
// exits normally (at the end of a campaign or of -runs).
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../preprocessor/vok.h"

static jmp_buf fatal_jump;
static char scratch[] = "/tmp/vok-fuzz-XXXXXX";

static void on_fatal() { longjmp(fatal_jump, 1); }

static char main_path[64], inc_dir[64], sub_dir[64];

// The scratch tree: its folders, then its files (main.c first).
static const char *const scratch_dirs[] = {"inc", "sub"};
struct Fixture {
    const char *name;
    const char *text;
};
static const Fixture fixtures[] = {
    {"inc/a.h", "#ifndef A_H\n#define A_H\n#define A(x) [x]\nint a;\n#endif\n"},
    {"inc/b.h", "#include \"a.h\"\nB __FILE__ __LINE__"},
    {"self.h", "#include \"self.h\"\nS\n"},
    {"twice.h", "#include \"twice.h\"\n#include \"twice.h\"\n"},
    {"sub/c.h", "/* open comment\n"},
};

static void scratch_path(char *path, size_t size, const char *name) {
    if ((size_t)snprintf(path, size, "%s/%s", scratch, name) >= size) abort();
}

static void write_fixture(const char *name, const char *text) {
    char path[128];
    scratch_path(path, sizeof path, name);
    FILE *f = fopen(path, "w");
    if (!f) abort();
    if (fputs(text, f) == EOF || fclose(f) != 0) abort();
}

static void remove_scratch() {
    char path[128];
    for (const Fixture &fx : fixtures) {
        scratch_path(path, sizeof path, fx.name);
        unlink(path);
    }
    unlink(main_path);
    for (const char *d : scratch_dirs) {
        scratch_path(path, sizeof path, d);
        rmdir(path);
    }
    rmdir(scratch);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!mkdtemp(scratch)) abort();
    snprintf(main_path, sizeof main_path, "%s/main.c", scratch);
    snprintf(inc_dir, sizeof inc_dir, "-I%s/inc", scratch);
    snprintf(sub_dir, sizeof sub_dir, "%s/sub", scratch);
    if (atexit(remove_scratch) != 0) abort();
    for (const char *d : scratch_dirs) {
        char path[128];
        scratch_path(path, sizeof path, d);
        if (mkdir(path, 0700) != 0) abort();
    }
    for (const Fixture &fx : fixtures) write_fixture(fx.name, fx.text);
    // Diagnostics are noise here; sanitizer reports go to fd 2 directly.
    stderr = fopen("/dev/null", "w");
    vok_fatal_hook = on_fatal;
    return 0;
}

static void run_once(const char *const *opts) {
    char *argv[16];
    int argc = 0;
    argv[argc++] = strdup("vok");
    for (const char *const *o = opts; *o; o++) argv[argc++] = strdup(*o);
    const char *const common[] = {inc_dir, "-I", sub_dir, "-DZ=1", "-DLOOP=LOOP", "-o", "/dev/null", main_path};
    for (const char *c : common) argv[argc++] = strdup(c);
    vok_reset();
    if (!setjmp(fatal_jump)) vok_main(argc, argv);
    vok_reset();
    for (int i = 0; i < argc; i++) free(argv[i]);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *f = fopen(main_path, "w");
    if (!f) abort();
    if (fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();
    static const char *const a[] = {"-A", nullptr};
    static const char *const k[] = {"-K", nullptr};
    static const char *const t[] = {"-T", nullptr};
    static const char *const d[] = {"-d", nullptr};
    static const char *const dd[] = {"-d", "-d", nullptr};
    static const char *const *const modes[] = {a, k, t, d, dd};
    for (const char *const *m : modes) run_once(m);
    return 0;
}
