// libFuzzer target for tarvo.  Each input runs on a fresh interpreter twice
// over: once as a script file's text (cut at the first NUL, as file mode
// reads it) and once through the prompt loop, which splits it into lines the
// way the shell reads standard input, every line evaluated on one
// interpreter.  Each interpreter is released
// afterwards, so that memory lost per input shows up as a leak.  Work budgets
// end scripts that loop for ever or grow strings without bound; output goes
// to /dev/null.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The interpreter itself, for the shell's two modes (tarvoRunPrompt,
// tarvoRunScript) and the work budgets, which are internal to it.
#include "tarvo.cpp"

static const long evalBudget = 3000;
static const long byteBudget = 1L << 20;

static void setBudgets(void) {
    tarvoEvalBudget = evalBudget;
    tarvoByteBudget = byteBudget;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!freopen("/dev/null", "w", stdout)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // File mode.
    char *text = (char *)malloc(size + 1);
    if (!text) abort();
    memcpy(text, data, size);
    text[size] = 0;
    Interpreter *in = tarvoNewInterp();
    tarvoRegisterCoreCommands(in);
    setBudgets();
    tarvoRunScript(in, text);
    tarvoFreeInterp(in);
    free(text);

    // Prompt mode, through the shell's own line reader.
    if (size > 0) {
        FILE *input = fmemopen((void *)data, size, "r");
        if (!input) abort();
        in = tarvoNewInterp();
        tarvoRegisterCoreCommands(in);
        setBudgets();
        tarvoRunPrompt(in, input);
        fclose(input);
        tarvoFreeInterp(in);
    }
    return 0;
}
