// Unit test of the embedding interface (tarvo.h), linked against
// libtarvo.a as a host would be.  Thousands of interpreters are made, used
// with procedures, variables and host commands, and freed: under the
// sanitizer build the leak checker sees anything an interpreter leaves
// behind.  Host commands that answer RC_ERR, RC_RETURN, RC_BREAK and
// RC_CONTINUE must act exactly as the built-in commands with those codes.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "tarvo.h"

namespace {

// Counts the calls of a host command; the count is the command's private
// data, which the interpreter hands over unchanged and never frees.
int countCalls(Interpreter *in, int argc, char **argv, void *privateData) {
    if (argc != 1) return tarvoArityErr(in, argv[0]);
    int *count = static_cast<int *>(privateData);
    ++*count;
    tarvoSetResult(in, std::to_string(*count).c_str());
    return RC_OK;
}

// hget NAME: the value of a variable of the current frame, through the host
// interface; an error if there is none.
int hostGet(Interpreter *in, int argc, char **argv, void *) {
    if (argc != 2) return tarvoArityErr(in, argv[0]);
    Variable *v = tarvoGetVar(in, argv[1]);
    if (!v) {
        tarvoSetResult(in, "no variable");
        return RC_ERR;
    }
    tarvoSetResult(in, tarvoVariableValue(v));
    return RC_OK;
}

// hset NAME VALUE: sets a variable of the current frame.
int hostSet(Interpreter *in, int argc, char **argv, void *) {
    if (argc != 3) return tarvoArityErr(in, argv[0]);
    return tarvoSetVar(in, argv[1], argv[2]);
}

// The host twins of break, continue, return and a failing command: each
// answers its code; hreturn sets the result as return does, herror sets a
// message.
int hostBreak(Interpreter *in, int argc, char **argv, void *) {
    if (argc != 1) return tarvoArityErr(in, argv[0]);
    return RC_BREAK;
}

int hostContinue(Interpreter *in, int argc, char **argv, void *) {
    if (argc != 1) return tarvoArityErr(in, argv[0]);
    return RC_CONTINUE;
}

int hostReturn(Interpreter *in, int argc, char **argv, void *) {
    if (argc != 1 && argc != 2) return tarvoArityErr(in, argv[0]);
    tarvoSetResult(in, argc == 2 ? argv[1] : "");
    return RC_RETURN;
}

int hostError(Interpreter *in, int argc, char **argv, void *) {
    if (argc != 1) return tarvoArityErr(in, argv[0]);
    tarvoSetResult(in, "Division by zero");
    return RC_ERR;
}

void registerHostCommands(Interpreter *in, int *count) {
    ASSERT_EQ(tarvoRegisterCommand(in, "count", countCalls, count), RC_OK);
    ASSERT_EQ(tarvoRegisterCommand(in, "hget", hostGet, nullptr), RC_OK);
    ASSERT_EQ(tarvoRegisterCommand(in, "hset", hostSet, nullptr), RC_OK);
    ASSERT_EQ(tarvoRegisterCommand(in, "hbreak", hostBreak, nullptr), RC_OK);
    ASSERT_EQ(tarvoRegisterCommand(in, "hcontinue", hostContinue, nullptr), RC_OK);
    ASSERT_EQ(tarvoRegisterCommand(in, "hreturn", hostReturn, nullptr), RC_OK);
    ASSERT_EQ(tarvoRegisterCommand(in, "herror", hostError, nullptr), RC_OK);
}

std::string result(const Interpreter *in) {
    size_t n = 0;
    const char *text = tarvoGetResult(in, &n);
    EXPECT_EQ(n, strlen(text));
    return std::string(text, n);
}

// Each round's script: procedures that recurse and use host commands from
// their own frames, twenty global variables (past the size at which a frame
// is indexed), a procedure that fails halfway, and recursion without end.
const char *const roundScript =
    "proc fact {n} {if {<= $n 1} {return 1}; return [* $n [fact [- $n 1]]]}\n"
    "proc local {v} {hset inner $v; count; return [hget inner]}\n"
    "proc broken {} {set half 1; herror; set never 1}\n"
    "set i 0\n"
    "while {< $i 20} {set v$i [local $i]; set i [+ $i 1]}\n"
    "broken\n";

TEST(Embed, ThousandsOfInterpretersMadeUsedAndFreed) {
    for (int round = 0; round < 3000; round++) {
        Interpreter *in;
        void *storage = nullptr;
        if (round % 2 == 0) {
            in = tarvoNewInterp();
        } else {
            // The other way: storage the host owns, initialised in place.
            storage = malloc(tarvoInterpSize());
            ASSERT_NE(storage, nullptr);
            in = static_cast<Interpreter *>(storage);
            tarvoInitInterp(in);
        }
        tarvoRegisterCoreCommands(in);
        int count = 0;
        registerHostCommands(in, &count);

        ASSERT_EQ(tarvoEval(in, roundScript), RC_ERR);
        EXPECT_EQ(result(in), "Division by zero");
        EXPECT_EQ(count, 20);
        EXPECT_EQ(tarvoGetVar(in, "half"), nullptr);  // the failed call's frame is gone
        EXPECT_EQ(tarvoGetVar(in, "inner"), nullptr);
        Variable *v = tarvoGetVar(in, "v19");
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(tarvoVariableValue(v), "19");

        EXPECT_EQ(tarvoEval(in, "fact 10"), RC_OK);
        EXPECT_EQ(result(in), "3628800");
        EXPECT_EQ(tarvoSetVar(in, "fromHost", "given"), RC_OK);
        EXPECT_EQ(tarvoEval(in, "set x $fromHost[count]"), RC_OK);
        EXPECT_EQ(result(in), "given21");
        EXPECT_EQ(tarvoEval(in, "proc down {} {down}; down"), RC_ERR);
        EXPECT_EQ(result(in), "Nesting too deep");
        EXPECT_EQ(tarvoRegisterCommand(in, "count", countCalls, &count), RC_ERR);
        EXPECT_EQ(result(in), "Command 'count' already defined");

        tarvoFreeInterp(in);
        free(storage);
    }
}

// A script template with CODE standing for one of the four commands, run
// once with the built-in command and once with its host twin.
struct TwinCase {
    const char *script;
    int rc;
    const char *result;
};

const TwinCase twinCases[] = {
    // break ends the loop it is in, also from inside a called procedure.
    {"set i 0; while {< $i 5} {set i [+ $i 1]; if {== $i 3} {BREAK}}; + $i 0", RC_OK, "3"},
    {"proc p {} {BREAK}; set i 0; while {< $i 5} {set i [+ $i 1]; p}; + $i 0", RC_OK, "1"},
    // Outside any loop it ends the script with its code, the result kept.
    {"set a 1; BREAK; set a 2", RC_BREAK, "1"},
    // continue goes on with the condition.
    {"set i 0; set n 0; while {< $i 5} {set i [+ $i 1]; if {== $i 3} {CONTINUE}; set n [+ $n 1]}; + $n 0",
     RC_OK, "4"},
    {"set a 1; CONTINUE; set a 2", RC_CONTINUE, "1"},
};

const TwinCase returnCases[] = {
    // return ends the procedure, whose call answers RC_OK with the value.
    {"proc p {} {RETURN 7; set x 1}; p", RC_OK, "7"},
    {"proc p {} {while {== 1 1} {RETURN inside}}; set r [p]", RC_OK, "inside"},
    // At the top level it ends the script with RC_RETURN.
    {"RETURN 9; set x 1", RC_RETURN, "9"},
    {"proc p {} {RETURN}; p", RC_OK, ""},
};

const TwinCase errorCases[] = {
    {"set a [ERROR]; set b 1", RC_ERR, "Division by zero"},
    {"proc p {} {ERROR}; set i 0; while {< $i 5} {set i [+ $i 1]; p}", RC_ERR, "Division by zero"},
};

std::string replaced(const char *text, const std::string &from, const std::string &to) {
    std::string s = text;
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

void expectTwins(const TwinCase &c, const char *word, const char *builtin, const char *host) {
    for (const char *name : {builtin, host}) {
        Interpreter *in = tarvoNewInterp();
        tarvoRegisterCoreCommands(in);
        int count = 0;
        registerHostCommands(in, &count);
        std::string script = replaced(c.script, word, name);
        EXPECT_EQ(tarvoEval(in, script.c_str()), c.rc) << script;
        EXPECT_EQ(result(in), c.result) << script;
        tarvoFreeInterp(in);
    }
}

TEST(Embed, HostBreakAndContinueActAsTheBuiltIns) {
    for (const TwinCase &c : twinCases) {
        if (strstr(c.script, "BREAK")) expectTwins(c, "BREAK", "break", "hbreak");
        if (strstr(c.script, "CONTINUE")) expectTwins(c, "CONTINUE", "continue", "hcontinue");
    }
}

TEST(Embed, HostReturnActsAsTheBuiltIn) {
    for (const TwinCase &c : returnCases) expectTwins(c, "RETURN", "return", "hreturn");
}

TEST(Embed, HostErrorActsAsABuiltInError) {
    // The built-in twin is a division by zero, whose message herror copies.
    for (const TwinCase &c : errorCases) expectTwins(c, "ERROR", "/ 1 0", "herror");
}

TEST(Embed, ResultLengthAndHostSetResult) {
    Interpreter *in = tarvoNewInterp();
    size_t n = 99;
    EXPECT_STREQ(tarvoGetResult(in, &n), "");
    EXPECT_EQ(n, 0u);
    tarvoSetResult(in, "from the host");
    EXPECT_STREQ(tarvoGetResult(in, nullptr), "from the host");
    // Without the core commands only registered commands exist.
    EXPECT_EQ(tarvoEval(in, "set a 1"), RC_ERR);
    EXPECT_EQ(result(in), "No such command 'set'");
    tarvoFreeInterp(in);
}

}  // namespace

namespace {

// rot WORD...: rotates the letters of every word it is handed, its own name
// included, by 13 places where they lie, and answers the words after the
// name, joined by blanks.  A host command may write into its words.
int rotInPlace(Interpreter *in, int argc, char **argv, void *) {
    for (int i = 0; i < argc; i++)
        for (char *c = argv[i]; *c; c++) {
            if (*c >= 'a' && *c <= 'z') *c = (char)('a' + (*c - 'a' + 13) % 26);
            if (*c >= 'A' && *c <= 'Z') *c = (char)('A' + (*c - 'A' + 13) % 26);
        }
    std::string joined;
    for (int i = 1; i < argc; i++) joined += (i > 1 ? " " : "") + std::string(argv[i]);
    tarvoSetResult(in, joined.c_str());
    return RC_OK;
}

TEST(Embed, WordsWrittenByAHostCommandChangeNothingThatRunsLater) {
    struct {
        const char *script;
        const char *result;
    } cases[] = {
        // A procedure body run three times, the words literal, braced,
        // quoted and joined with a variable.
        {"proc p {v} {rot hello {Big World} \"a b\" x$v}\n"
         "set out [p y]/[p y]/[p y]",
         "uryyb Ovt Jbeyq n o kl/uryyb Ovt Jbeyq n o kl/uryyb Ovt Jbeyq n o kl"},
        // The body of a loop and a bracket inside it.
        {"set i 0; set out {}\n"
         "while {< $i 3} {set out $out[rot abc]; rot def; set i [+ $i 1]}\n"
         "set out $out",
         "nopnopnop"},
        // The condition of an if, which runs its words again.
        {"proc q {} {if {rot 1} {rot yes} else {rot no}}\n"
         "set out [q][q][q]",
         "lrflrflrf"},
    };
    for (const auto &c : cases) {
        Interpreter *in = tarvoNewInterp();
        tarvoRegisterCoreCommands(in);
        ASSERT_EQ(tarvoRegisterCommand(in, "rot", rotInPlace, nullptr), RC_OK);
        EXPECT_EQ(tarvoEval(in, c.script), RC_OK) << c.script;
        EXPECT_EQ(result(in), c.result) << c.script;
        tarvoFreeInterp(in);
    }
}

}  // namespace
