/* host: a program that embeds the tarvo interpreter.  It makes an
 * interpreter, adds two commands of its own to the core ones, evaluates the
 * script given with -c or read from a file, prints the result or the error
 * with its return code, and frees the interpreter.
 *
 *   host -c 'greet world'      host script.tarvo */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarvo.h"

/* greet NAME: answers "GREETING, NAME"; the greeting is the private data. */
static int greet(Interpreter *in, int argc, char **argv, void *privateData) {
    char text[256];
    if (argc != 2) return tarvoArityErr(in, argv[0]);
    snprintf(text, sizeof text, "%s, %s", (const char *)privateData, argv[1]);
    tarvoSetResult(in, text);
    return RC_OK;
}

/* fail MESSAGE: an error with that message, which stops the script. */
static int fail(Interpreter *in, int argc, char **argv, void *privateData) {
    (void)privateData;
    if (argc != 2) return tarvoArityErr(in, argv[0]);
    tarvoSetResult(in, argv[1]);
    return RC_ERR;
}

/* The whole of a file as a NUL-terminated string on the heap, or NULL. */
static char *readFile(const char *path) {
    FILE *f = fopen(path, "r");
    if (!f) return NULL;
    size_t used = 0, cap = 4096;
    char *text = malloc(cap);
    while (text) {
        used += fread(text + used, 1, cap - used - 1, f);
        if (used < cap - 1) break; /* end of file, or an error */
        char *bigger = realloc(text, cap *= 2);
        if (!bigger) free(text);
        text = bigger;
    }
    if (text && ferror(f)) {
        free(text);
        text = NULL;
    }
    if (text) text[used] = 0;
    fclose(f);
    return text;
}

int main(int argc, char **argv) {
    static const char greeting[] = "hello";
    char *fileText = NULL;
    const char *script;
    if (argc == 3 && strcmp(argv[1], "-c") == 0) {
        script = argv[2];
    } else if (argc == 2) {
        script = fileText = readFile(argv[1]);
    } else {
        fprintf(stderr, "usage: host -c SCRIPT | host FILE\n");
        return 2;
    }
    if (!script) {
        perror(argv[argc - 1]);
        return 2;
    }

    Interpreter *in = tarvoNewInterp();
    tarvoRegisterCoreCommands(in);
    tarvoRegisterCommand(in, "greet", greet, (void *)greeting);
    tarvoRegisterCommand(in, "fail", fail, NULL);
    int rc = tarvoEval(in, script);
    size_t length;
    const char *result = tarvoGetResult(in, &length);
    if (rc == RC_OK) printf("result (%zu bytes): %s\n", length, result);
    else printf("code %d: %s\n", rc, result);
    tarvoFreeInterp(in);
    free(fileText);
    if (fflush(stdout) != 0) {
        perror("write");
        return 1;
    }
    return rc == RC_OK ? 0 : 1;
}
