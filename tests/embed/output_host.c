/* output_host: what puts writes, as a host sees it through
 * tarvoSetOutputProc.  Each mode runs a script given on the command line
 * and prints on standard output what the host's output procedure received,
 * call by call, then the script's code and result.
 *
 *   output_host capture SCRIPT       every call shown with its length
 *   output_host fail ERRNO SCRIPT    the procedure answers ERRNO
 *   output_host default SCRIPT       a procedure set, then reset to NULL
 *   output_host two                  two interpreters, each with its own
 *   output_host nested SCRIPT        the procedure runs "puts inner" in the
 *                                    same interpreter before it looks at
 *                                    the bytes it was given */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_run.h"
#include "tarvo.h"

enum { CAPTURE_MAX = 4096 };

/* What one interpreter's output procedure has received. */
typedef struct {
    char bytes[CAPTURE_MAX];
    size_t used;
    int calls;
    int answer; /* what the procedure answers: 0, or an errno value */
} Capture;

static int captureOutput(void *data, const char *bytes, size_t length) {
    Capture *c = data;
    c->calls++;
    printf("call %d, %zu bytes: ", c->calls, length);
    fwrite(bytes, 1, length, stdout);
    if (c->used + length <= CAPTURE_MAX) {
        memcpy(c->bytes + c->used, bytes, length);
        c->used += length;
    }
    return c->answer;
}

/* The interpreter the nested mode's procedure evaluates in. */
static Interpreter *nestedIn;

/* Shows the bytes it was given after a puts of its own in the same
 * interpreter, on the first call only. */
static int nestedOutput(void *data, const char *bytes, size_t length) {
    Capture *c = data;
    if (c->calls++ == 0) tarvoEval(nestedIn, "puts inner");
    size_t shown = length > 40 ? 40 : length;
    printf("call, %zu bytes, from %.*s\n", length, (int)shown, bytes);
    return 0;
}

static int finish(Interpreter *in) {
    int rc = tarvoFreeInterp(in);
    if (fflush(stdout) != 0) {
        perror("write");
        return 1;
    }
    return rc == RC_OK ? 0 : 1;
}

int main(int argc, char **argv) {
    static Capture first, second;
    if (argc == 3 && strcmp(argv[1], "capture") == 0) {
        Interpreter *in = newInterp();
        tarvoSetOutputProc(in, captureOutput, &first);
        run(in, argv[2]);
        return finish(in);
    }
    if (argc == 4 && strcmp(argv[1], "fail") == 0) {
        Interpreter *in = newInterp();
        first.answer = atoi(argv[2]);
        tarvoSetOutputProc(in, captureOutput, &first);
        run(in, argv[3]);
        return finish(in);
    }
    if (argc == 3 && strcmp(argv[1], "default") == 0) {
        Interpreter *in = newInterp();
        tarvoSetOutputProc(in, captureOutput, &first);
        tarvoSetOutputProc(in, NULL, &first);
        run(in, argv[2]);
        printf("calls %d\n", first.calls);
        return finish(in);
    }
    if (argc == 2 && strcmp(argv[1], "two") == 0) {
        Interpreter *a = newInterp(), *b = newInterp();
        tarvoSetOutputProc(a, captureOutput, &first);
        tarvoSetOutputProc(b, captureOutput, &second);
        run(a, "puts a1");
        run(b, "puts b1");
        run(a, "puts a2");
        printf("first: %.*s", (int)first.used, first.bytes);
        printf("second: %.*s", (int)second.used, second.bytes);
        tarvoFreeInterp(b);
        return finish(a);
    }
    if (argc == 3 && strcmp(argv[1], "nested") == 0) {
        Interpreter *in = nestedIn = newInterp();
        tarvoSetOutputProc(in, nestedOutput, &first);
        run(in, argv[2]);
        return finish(in);
    }
    fprintf(stderr, "usage: output_host capture|fail ERRNO|default|nested SCRIPT | output_host two\n");
    return 2;
}
