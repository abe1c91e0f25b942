/* host: a program built outside the tree against an installed libtarvo,
 * once through pkg-config and once through find_package(tarvo CONFIG).
 * Runs "puts [+ 2 3]" and ends with the script's code. */
#include <stdio.h>

#include "tarvo.h"

int main(void) {
    Interpreter *in = tarvoNewInterp();
    tarvoRegisterCoreCommands(in);
    int rc = tarvoEval(in, "puts [+ 2 3]");
    if (rc != RC_OK) printf("code %d: %s\n", rc, tarvoGetResult(in, NULL));
    tarvoFreeInterp(in);
    if (fflush(stdout) != 0) return 1;
    return rc;
}
