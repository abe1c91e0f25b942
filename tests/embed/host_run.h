/* host_run.h: the two steps the test hosts repeat, as static functions of
 * each host: an interpreter on the heap with the core commands, and one
 * script run on it with its code and result printed as "code N: RESULT". */
#ifndef HOST_RUN_H
#define HOST_RUN_H

#include <stdio.h>

#include "tarvo.h"

static Interpreter *newInterp(void) {
    Interpreter *in = tarvoNewInterp();
    tarvoRegisterCoreCommands(in);
    return in;
}

static void run(Interpreter *in, const char *script) {
    int rc = tarvoEval(in, script);
    printf("code %d: %s\n", rc, tarvoGetResult(in, NULL));
}

#endif
