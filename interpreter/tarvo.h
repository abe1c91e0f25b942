/* tarvo.h: the interface for running the tarvo interpreter inside another
 * program, from C or C++.
 *
 * A host makes an interpreter, registers the core commands and commands of
 * its own, hands scripts to tarvoEval and reads the result that every
 * evaluation leaves; tarvoFreeInterp releases the interpreter with all it
 * owns.  Every value is a NUL-terminated string.  Strings given to the
 * interpreter are copied; strings it hands out stay its own.  An interpreter
 * is used by one thread at a time.  Running out of memory ends the process
 * ("Out of memory" on standard error, status 1). */
#ifndef TARVO_H
#define TARVO_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes of tarvoEval and of every command. */
enum {
    RC_OK = 0,       /* normal completion; the result is the value */
    RC_ERR = 1,      /* error; the result is the message */
    RC_RETURN = 2,   /* return: ends the enclosing procedure call, which answers RC_OK */
    RC_BREAK = 3,    /* break: ends the nearest enclosing while, which answers RC_OK */
    RC_CONTINUE = 4  /* continue: the nearest enclosing while goes on with its condition */
};

/* An interpreter: its result, variable frames and command table. */
typedef struct Interpreter Interpreter;

/* A variable of a frame; read it with tarvoVariableValue. */
typedef struct Variable Variable;

/* A command's procedure: the interpreter, the word count, the words
 * (argv[0] is the command name as written, argv[argc] is NULL) and the
 * private data given at registration.  The words belong to the evaluator and
 * live only during the call.  Answers a return code and leaves the value or
 * the error message as the result (tarvoSetResult). */
typedef int (*CommandProc)(Interpreter *interp, int argc, char **argv, void *privateData);

/* A new interpreter on the heap, with no commands; tarvoFreeInterp releases
 * it. */
Interpreter *tarvoNewInterp(void);

/* The number of bytes a host must give tarvoInitInterp. */
size_t tarvoInterpSize(void);

/* Initialises an interpreter in storage of tarvoInterpSize() bytes that the
 * caller owns, aligned as malloc aligns: an empty global frame, no
 * commands, an empty result. */
void tarvoInitInterp(Interpreter *interp);

/* Registers the core commands: + - * / > >= < <= == !=, set, puts, if,
 * while, break, continue, proc and return. */
void tarvoRegisterCoreCommands(Interpreter *interp);

/* Registers a command under a copy of name.  Answers RC_OK, or RC_ERR with
 * "Command 'NAME' already defined" as the result when the name is taken
 * (nothing can be redefined).  privateData stays the host's: it is handed
 * to handler unchanged and never released. */
int tarvoRegisterCommand(Interpreter *interp, const char *name, CommandProc handler, void *privateData);

/* Evaluates a script (it must not change while it runs) in the current
 * frame and answers its return code; the result is the value of the last
 * command or the error message.  May be called from within a command. */
int tarvoEval(Interpreter *interp, const char *script);

/* Makes a copy of text the result. */
void tarvoSetResult(Interpreter *interp, const char *text);

/* The current result; stores its length in *length unless length is NULL.
 * The text is the interpreter's and stays valid until the result changes. */
const char *tarvoGetResult(const Interpreter *interp, size_t *length);

/* Sets the result to "Wrong number of args for NAME" and answers RC_ERR. */
int tarvoArityErr(Interpreter *interp, const char *name);

/* The variable of that name in the current frame (inside a procedure call,
 * that procedure's frame; otherwise the global one), or NULL. */
Variable *tarvoGetVar(Interpreter *interp, const char *name);

/* The value of a variable found by tarvoGetVar; valid until the variable is
 * set again or its frame ends. */
const char *tarvoVariableValue(const Variable *variable);

/* Sets a variable of the current frame to a copy of value, making it if
 * needed.  Answers RC_OK. */
int tarvoSetVar(Interpreter *interp, const char *name, const char *value);

/* Releases everything the interpreter owns (frames, variables, commands and
 * procedure definitions, the result), and the interpreter itself when
 * tarvoNewInterp made it.  Not during an evaluation. */
void tarvoFreeInterp(Interpreter *interp);

#ifdef __cplusplus
}
#endif

#endif
