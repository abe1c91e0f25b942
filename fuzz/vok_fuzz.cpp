// vok_fuzz.cpp - libFuzzer target for the whole preprocessor.
//
// Each input becomes the main file of a run and is preprocessed once per
// dialect and writer (-A, -K, -T, -d, -d -d), with a few include files at
// hand in a scratch directory.  Each of those runs is made twice, with the
// scans that take runs of bytes from the source and with the per-byte
// readers alone (vok_exact_reader); any difference in the output, the
// diagnostics or the status is a finding.  The core keeps process-wide state, so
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
// Where each of the two runs of a mode leaves its output and diagnostics.
static char out_path[2][64], diag_path[2][64];
// The process's own stderr, put back after each run.
static FILE *real_stderr;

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
    // False groups whose ends depend on the macros of the moment: read
    // again, a group read before may be passed over.
    {"inc/g.h", "#if 0\n#foo\nF\n#else\n# ifdef Z\nG1\n# else\nG2\n# endif\n#endif\n"
                "#ifndef G_H\n#define G_H\n#ifdef A_H\n#elif defined(B)\nB\n#else\n#pragma x\n#endif\n#endif\n"},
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
    for (int i = 0; i < 2; i++) {
        unlink(out_path[i]);
        unlink(diag_path[i]);
    }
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
    for (int i = 0; i < 2; i++) {
        snprintf(out_path[i], sizeof out_path[i], "%s/out%d", scratch, i);
        snprintf(diag_path[i], sizeof diag_path[i], "%s/diag%d", scratch, i);
    }
    if (atexit(remove_scratch) != 0) abort();
    for (const char *d : scratch_dirs) {
        char path[128];
        scratch_path(path, sizeof path, d);
        if (mkdir(path, 0700) != 0) abort();
    }
    for (const Fixture &fx : fixtures) write_fixture(fx.name, fx.text);
    // Diagnostics go to a file per run (see run_once); sanitizer reports
    // go to fd 2 directly.
    vok_fatal_hook = on_fatal;
    return 0;
}

// One run of the options opts, the per-byte readers alone when exact is
// set; its output and diagnostics land in the files of that way, and its
// status (255 for a fatal error) is returned.
static int run_once(const char *const *opts, int exact) {
    char *argv[16];
    int argc = 0;
    argv[argc++] = strdup("vok");
    for (const char *const *o = opts; *o; o++) argv[argc++] = strdup(*o);
    const char *const common[] = {inc_dir, "-I", sub_dir, "-DZ=1", "-DLOOP=LOOP", "-o", out_path[exact], main_path};
    for (const char *c : common) argv[argc++] = strdup(c);
    FILE *diag = fopen(diag_path[exact], "w");
    if (!diag) abort();
    real_stderr = stderr;
    stderr = diag;
    vok_reset();
    vok_exact_reader = exact;
    volatile int status = 255;
    if (!setjmp(fatal_jump)) status = vok_main(argc, argv);
    vok_reset();
    vok_exact_reader = 0;
    stderr = real_stderr;
    if (fclose(diag) != 0) abort();
    for (int i = 0; i < argc; i++) free(argv[i]);
    return status;
}

// The whole content of the file at path (empty when it is missing), in a
// block the caller frees; its length in *len.
static char *file_bytes(const char *path, size_t *len) {
    *len = 0;
    FILE *f = fopen(path, "rb");
    if (!f) return nullptr;
    size_t room = 4096;
    char *b = (char *)malloc(room);
    if (!b) abort();
    size_t n;
    while ((n = fread(b + *len, 1, room - *len, f)) > 0) {
        *len += n;
        if (*len == room) {
            room *= 2;
            b = (char *)realloc(b, room);
            if (!b) abort();
        }
    }
    if (ferror(f)) abort();
    fclose(f);
    return b;
}

static int same_file(const char *a, const char *b) {
    size_t na, nb;
    char *x = file_bytes(a, &na), *y = file_bytes(b, &nb);
    int same = na == nb && (na == 0 || memcmp(x, y, na) == 0);
    free(x);
    free(y);
    return same;
}

// A mode run both ways; a difference between them stops the fuzzer.
static void run_both_ways(const char *const *opts) {
    remove(out_path[0]);
    remove(out_path[1]);
    int fast = run_once(opts, 0);
    int exact = run_once(opts, 1);
    if (fast != exact || !same_file(out_path[0], out_path[1]) || !same_file(diag_path[0], diag_path[1])) {
        fprintf(stdout, "vok_fuzz: the runs with and without the exact readers differ (status %d and %d)\n", fast,
                exact);
        abort();
    }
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
    for (const char *const *m : modes) run_both_ways(m);
    return 0;
}
