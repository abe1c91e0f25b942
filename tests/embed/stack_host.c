/* stack_host: the nesting bound holds for the stack the evaluation really
 * runs on, whichever thread that is and whatever the host's own commands
 * put on it.  Each mode ends with the code and result of the outermost
 * evaluation, which must be "Nesting too deep" where the stack runs short,
 * never a crash.
 *
 *   stack_host thread KB SCRIPT   SCRIPT on a thread with a KB-kilobyte stack
 *   stack_host brackets KB N      the same for "+ 1 2" in N nested brackets
 *   stack_host threads N KB       N threads at once, each with a KB-kilobyte
 *                                 stack and an interpreter of its own that
 *                                 counts and then recurses without end
 *   stack_host chain N            N interpreters, each recursing deeply and
 *                                 then running the next from a command
 *   stack_host frame              a command with a 4 KB frame that runs
 *                                 itself again through tarvoEval */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarvo.h"

static Interpreter *newInterp(void) {
    Interpreter *in = tarvoNewInterp();
    tarvoRegisterCoreCommands(in);
    return in;
}

static void report(Interpreter *in, int rc) {
    printf("code %d: %s\n", rc, tarvoGetResult(in, NULL));
}

/* --- a thread with a small stack */

typedef struct {
    const char *script;
    int rc;
    char result[256];
} ThreadRun;

static void *runOnThread(void *data) {
    ThreadRun *run = data;
    Interpreter *in = newInterp();
    run->rc = tarvoEval(in, run->script);
    snprintf(run->result, sizeof run->result, "%s", tarvoGetResult(in, NULL));
    tarvoFreeInterp(in);
    return NULL;
}

static int onThread(size_t kilobytes, const char *script) {
    ThreadRun run = {script, -1, ""};
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kilobytes * 1024) != 0 ||
        pthread_create(&thread, &attr, runOnThread, &run) != 0 || pthread_join(thread, NULL) != 0) {
        fprintf(stderr, "cannot run a thread with a %zu KB stack\n", kilobytes);
        return 1;
    }
    pthread_attr_destroy(&attr);
    printf("code %d: %s\n", run.rc, run.result);
    return 0;
}

static int nestedBrackets(size_t kilobytes, int depth) {
    static const char inner[] = "+ 1 2";
    if (depth < 0) return 2;
    char *script = malloc(2 * (size_t)depth + sizeof inner);
    if (!script) return 1;
    memset(script, '[', (size_t)depth);
    memcpy(script + depth, inner, sizeof inner - 1);
    memset(script + depth + sizeof inner - 1, ']', (size_t)depth);
    script[2 * (size_t)depth + sizeof inner - 1] = 0;
    int status = onThread(kilobytes, script);
    free(script);
    return status;
}

enum { THREADS_MAX = 16 };

static const char COUNT_AND_RECURSE[] =
    "set i 0; while {< $i 20000} {set i [+ $i 1]}; proc f {n} {f [+ $n 1]}; f $i";

static int threadsAtOnce(int count, size_t kilobytes) {
    ThreadRun runs[THREADS_MAX];
    pthread_t threads[THREADS_MAX];
    pthread_attr_t attr;
    if (count < 1 || count > THREADS_MAX) return 2;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kilobytes * 1024) != 0) return 1;
    for (int i = 0; i < count; i++) {
        runs[i].script = COUNT_AND_RECURSE;
        runs[i].rc = -1;
        runs[i].result[0] = 0;
        if (pthread_create(&threads[i], &attr, runOnThread, &runs[i]) != 0) return 1;
    }
    for (int i = 0; i < count; i++)
        if (pthread_join(threads[i], NULL) != 0) return 1;
    pthread_attr_destroy(&attr);
    for (int i = 0; i < count; i++) printf("thread %d: code %d: %s\n", i + 1, runs[i].rc, runs[i].result);
    return 0;
}

/* --- a chain of interpreters, each running the next from a command */

enum { CHAIN_MAX = 100 };

/* Recursion 900 calls deep (1800 levels and a bracket's, within the
 * ceiling of 2000), then the next interpreter. */
static const char CHAIN_SCRIPT[] = "proc f {n} {if {< $n 900} {f [+ $n 1]} else {next}}; f 0";

typedef struct {
    Interpreter *interps[CHAIN_MAX];
    int count;
    int deepest; /* the last interpreter that started */
} Chain;

typedef struct {
    Chain *chain;
    int index;
} Link;

/* next: runs the chain's script in the next interpreter and answers what
 * it answered, with its result; the last one answers "end of chain". */
static int runNext(Interpreter *in, int argc, char **argv, void *privateData) {
    (void)argc;
    (void)argv;
    Link *link = privateData;
    Chain *chain = link->chain;
    int next = link->index + 1;
    if (next == chain->count) {
        tarvoSetResult(in, "end of chain");
        return RC_OK;
    }
    chain->deepest = next;
    Interpreter *inner = chain->interps[next];
    int rc = tarvoEval(inner, CHAIN_SCRIPT);
    tarvoSetResult(in, tarvoGetResult(inner, NULL));
    return rc;
}

static int chainOf(int count) {
    static Chain chain;
    static Link links[CHAIN_MAX];
    if (count < 1 || count > CHAIN_MAX) return 2;
    chain.count = count;
    for (int i = 0; i < count; i++) {
        chain.interps[i] = newInterp();
        links[i].chain = &chain;
        links[i].index = i;
        tarvoRegisterCommand(chain.interps[i], "next", runNext, &links[i]);
    }
    report(chain.interps[0], tarvoEval(chain.interps[0], CHAIN_SCRIPT));
    printf("stopped before the last interpreter: %s\n", chain.deepest < count - 1 ? "yes" : "no");
    for (int i = 0; i < count; i++) tarvoFreeInterp(chain.interps[i]);
    return 0;
}

/* --- a command with a large frame that re-enters the evaluator */

enum { FRAME_BYTES = 4096 };

/* deep: fills a 4 KB buffer of its own frame, runs "deep" again, and checks
 * the buffer afterwards, so that the buffer stays on the stack across the
 * nested evaluation. */
static int deep(Interpreter *in, int argc, char **argv, void *privateData) {
    (void)argc;
    (void)argv;
    volatile unsigned char frame[FRAME_BYTES];
    unsigned char seed = (unsigned char)++*(int *)privateData;
    for (int i = 0; i < FRAME_BYTES; i++) frame[i] = (unsigned char)(seed + i);
    int rc = tarvoEval(in, "deep");
    for (int i = 0; i < FRAME_BYTES; i++)
        if (frame[i] != (unsigned char)(seed + i)) abort();
    return rc;
}

static int largeFrames(void) {
    static int calls;
    Interpreter *in = newInterp();
    tarvoRegisterCommand(in, "deep", deep, &calls);
    report(in, tarvoEval(in, "deep"));
    printf("nested calls: %s\n", calls > 1 ? "more than one" : "one");
    tarvoFreeInterp(in);
    return 0;
}

int main(int argc, char **argv) {
    int status = 2;
    if (argc == 4 && strcmp(argv[1], "thread") == 0) status = onThread((size_t)atoi(argv[2]), argv[3]);
    else if (argc == 4 && strcmp(argv[1], "brackets") == 0) status = nestedBrackets((size_t)atoi(argv[2]), atoi(argv[3]));
    else if (argc == 4 && strcmp(argv[1], "threads") == 0) status = threadsAtOnce(atoi(argv[2]), (size_t)atoi(argv[3]));
    else if (argc == 3 && strcmp(argv[1], "chain") == 0) status = chainOf(atoi(argv[2]));
    else if (argc == 2 && strcmp(argv[1], "frame") == 0) status = largeFrames();
    else fprintf(stderr, "usage: stack_host thread KB SCRIPT | brackets KB N | threads N KB | chain N | frame\n");
    if (fflush(stdout) != 0) {
        perror("write");
        return 1;
    }
    return status;
}
