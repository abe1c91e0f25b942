/* api_host: tarvoFreeInterp called where it must refuse, and the version
 * macros of tarvo.h.
 *
 *   api_host free      an interpreter's own command frees it (refused), and
 *                      frees another one (done); each freed afterwards
 *   api_host version   the version macros, checked against the version the
 *                      build was configured with (EXPECTED_VERSION) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarvo.h"

/* freeself: frees the interpreter that runs it, which must be refused. */
static int freeSelf(Interpreter *in, int argc, char **argv, void *privateData) {
    (void)argc;
    (void)argv;
    (void)privateData;
    int rc = tarvoFreeInterp(in);
    printf("freeself: code %d: %s\n", rc, tarvoGetResult(in, NULL));
    return rc;
}

/* freeother: frees the interpreter given as private data, which is not
 * evaluating. */
static int freeOther(Interpreter *in, int argc, char **argv, void *privateData) {
    (void)argc;
    (void)argv;
    Interpreter **other = privateData;
    int rc = tarvoFreeInterp(*other);
    *other = NULL;
    printf("freeother: code %d\n", rc);
    tarvoSetResult(in, "freed");
    return rc;
}

static int freeDuringEvaluation(void) {
    Interpreter *in = tarvoNewInterp(), *other = tarvoNewInterp();
    tarvoRegisterCoreCommands(in);
    tarvoRegisterCommand(in, "freeself", freeSelf, NULL);
    tarvoRegisterCommand(in, "freeother", freeOther, &other);
    tarvoEval(other, "set x 1; proc p {} {return 2}");
    /* Refused inside a procedure and inside a loop; the interpreter is
     * untouched and goes on. */
    int rc = tarvoEval(in, "set v kept; proc p {} {freeself}; p");
    printf("script: code %d: %s\n", rc, tarvoGetResult(in, NULL));
    rc = tarvoEval(in, "puts \"still here: $v\"; freeother; while {== 1 1} {freeself}");
    printf("script: code %d: %s\n", rc, tarvoGetResult(in, NULL));
    printf("other: %s\n", other ? "not freed" : "freed");
    rc = tarvoFreeInterp(in);
    printf("afterwards: code %d\n", rc);

    /* Storage of the host's own, freed the same way. */
    Interpreter *own = malloc(tarvoInterpSize());
    if (!own) return 1;
    tarvoInitInterp(own);
    tarvoRegisterCoreCommands(own);
    tarvoRegisterCommand(own, "freeself", freeSelf, NULL);
    rc = tarvoEval(own, "freeself");
    printf("own storage, script: code %d\n", rc);
    printf("own storage, afterwards: code %d\n", tarvoFreeInterp(own));
    free(own);
    return fflush(stdout) == 0 ? 0 : 1;
}

#define TEXT(x) #x
#define DIGITS(a, b, c) TEXT(a) "." TEXT(b) "." TEXT(c)

static int version(void) {
    static const char fromParts[] = DIGITS(TARVO_VERSION_MAJOR, TARVO_VERSION_MINOR, TARVO_VERSION_PATCH);
    printf("from the parts: %s\n", strcmp(fromParts, TARVO_VERSION) == 0 ? "the same" : fromParts);
    printf("configured: %s\n", strcmp(EXPECTED_VERSION, TARVO_VERSION) == 0 ? "the same" : EXPECTED_VERSION);
    return fflush(stdout) == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "free") == 0) return freeDuringEvaluation();
    if (argc == 2 && strcmp(argv[1], "version") == 0) return version();
    fprintf(stderr, "usage: api_host free|version\n");
    return 2;
}
