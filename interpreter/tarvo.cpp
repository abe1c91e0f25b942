// tarvo: an interpreter for a small command language in which every value is
// a string.
//
// How data flows: main() makes the one Interpreter of the run, registers the
// core commands and hands each prompt line (read through the line editor at
// the end of the file when both standard streams are terminals), or the text
// of a script file, to tarvoEval.  Every text is read into commands before
// it runs: the parser, which never copies (a token is a pair of pointers into
// the script and a kind), cuts it into a Script of commands, words and
// pieces.  The evaluator
// runs each command of that form: it joins the pieces of each word (literal
// text, variable values, results of bracketed scripts), looks the first
// word up in the command table and calls that command's procedure with the
// words, or runs the commonest commands in place.  if,
// while, procedure calls and bracket substitution call the evaluator again,
// so evaluation recurses; the nesting depth is bounded by the stack the
// process has, and the words the nested evaluations hold by the size of the
// texts they work on (TARVO_HELD_FACTOR).
// Every value and every error message travels in the interpreter's one
// result string, and the return code says which of the two it holds.
//
// Texts that run again (procedure bodies, the literal bodies and conditions
// of if and while, brackets inside those) are read once and their Scripts
// kept; a prompt line, a script and texts made by substitution are read
// one command at a time, each command's Script released once it has run
// (see "Read scripts").
//
// Built two ways from this one source: the program tarvo, and (with
// TARVO_NO_MAIN) the library libtarvo.a whose interface is tarvo.h, the same
// code without main().
//
// Storage: variables, command names, procedure definitions and the result
// are heap copies owned by their records.  The words of a command live in a
// buffer owned by the evaluation depth that builds them (one per depth,
// reused from command to command), and the records of popped call frames and
// their variables are kept on free lists for the next call, so a running
// script allocates only when a string outgrows the storage it already has.
// A Script is owned by what owns its text: a procedure's definition, the
// Script it lies in; a command read from a text nothing keeps, until it has run.

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

// The return codes, the records a host sees and the routines it calls.
#include "tarvo.h"

// Token kinds of the parser.
enum { TOK_ESC = 0, TOK_STR = 1, TOK_CMD = 2, TOK_VAR = 3, TOK_SEP = 4, TOK_EOL = 5, TOK_EOF = 6 };

// Evaluations may nest this deep, counting every active evaluation: bracket
// substitution, if/while conditions and bodies, procedure bodies.  A
// procedure that recurses costs two or three levels per call, so user
// recursion reaches several hundred calls.  Reaching the bound is an
// ordinary error: the innermost evaluation answers RC_ERR with
// TARVO_DEPTH_MESSAGE and every caller passes it up, so the frames of the
// procedures it passes are popped as usual.
//
// TARVO_MAX_EVAL_DEPTH is the ceiling.  Below it, the stack the evaluation
// really runs on is the bound: every level starts only while more than
// TARVO_STACK_RESERVE bytes of the running thread's stack are left below
// its frame, which is room for the deepest level's own frames, the C
// library's formatting and a host command's frames until the next level
// looks again.  The stack is the thread's, not the interpreter's: a host
// may run interpreters on threads with small stacks, or nest them through
// its commands, and every level of every interpreter on one thread draws
// on the same stack.  Measured: 2000 levels take under 320 KB of stack in
// the optimised build (under 160 bytes a level, whatever command recurses)
// and about 1.5 MB under AddressSanitizer without optimisation; with the
// default 8 MB stack the ceiling holds.
enum { TARVO_MAX_EVAL_DEPTH = 2000 };
enum { TARVO_STACK_RESERVE = 64 * 1024 };
static const char TARVO_DEPTH_MESSAGE[] = "Nesting too deep";

// The words the active evaluation levels hold together are bounded as well
// as their number: each level copies the words of its command, and a level
// evaluates text that the level above holds, so without a bound 2000 levels
// could each hold a near copy of one long text.  The levels may hold
// TARVO_HELD_FACTOR times the largest text any one of them holds (or the
// outermost script, if that is longer), plus TARVO_HELD_ALLOWANCE bytes;
// going beyond is the same error as going too deep.  One level that builds
// a long string is never stopped by this (running out of memory stays the
// limit for that); many levels that each keep a copy are.
enum { TARVO_HELD_FACTOR = 4 };
static const size_t TARVO_HELD_ALLOWANCE = (size_t)16 << 20;

// The read forms of scripts that exist at one time (see "Read scripts") may
// take TARVO_KEPT_FACTOR times the outermost script (or the text to be
// read, if that is longer), plus TARVO_KEPT_ALLOWANCE bytes; a text whose
// read form would go beyond is read one command at a time instead.  With
// the text itself, its copy in a procedure's definition and a command's
// copy of a literal word, a script takes at most four times its size in
// texts and read forms, plus the allowance.
enum { TARVO_KEPT_FACTOR = 1 };
static const size_t TARVO_KEPT_ALLOWANCE = (size_t)16 << 20;

// Messages are formatted into buffers of this size.
enum { TARVO_MESSAGE_MAX = 1024 };

// For what runs once per text, once per run or on a failure: compiled for
// size and kept out of the way of the evaluator's loops.  The program's
// code is part of its memory, every page of it.
#define TARVO_COLD __attribute__((cold, noinline))


// A variable's name lies in the record itself when it is short, as most
// are (a procedure's parameters make one record per call), else in a block
// of its own.
enum { VARIABLE_NAME_SPACE = 15 };

struct Variable {
    char *name;       // nameSpace, or the block of nameCap bytes
    char *value;
    Variable *next;
    size_t valueLen;  // length of value
    size_t nameCap;   // bytes of the block behind name, 0 while name is nameSpace
    size_t valueCap;  // bytes of the block behind value; a new value, or a
                      // recycled record, reuses the storage when it fits
    int64_t number;
    bool numberKnown; // number is what value reads as; cleared whenever value changes
    bool valueStale;  // value holds no text yet: the text is number's, valueLen long
    char nameSpace[VARIABLE_NAME_SPACE];
};

struct CallFrame {
    Variable *variables;
    CallFrame *callerFrame;
    Variable **index;  // hash index over variables, built once the frame is large
    uint64_t serial;   // distinct for every frame pushed in the run, never reused
    int variableCount;
    unsigned indexMask;
};

struct CommandEntry {
    char *name;
    CommandProc handler;
    void *privateData;
    CommandEntry *next;
    bool core;  // a core command or a procedure, which may be handed words in place
};

struct Script;

// A parameter name: a piece of the parameter list.
struct ParamName {
    const char *name;
    size_t length;
    int sameAs;  // the first parameter of the same name, if an earlier one has it, else -1
};

// The private data of a command made by proc.  The parameter list never
// changes, so it is split at spaces once, at definition.
struct ProcedureDef {
    char *paramList;
    char *body;
    size_t bodyLength;
    Script *script;  // the body read into commands at its first call
    ParamName *params;
    int paramCount;
};

// A read script (see "Read scripts" below): its commands, their words and
// the pieces of each word, in the order the evaluator meets them.
enum { PIECE_TEXT = 0, PIECE_VAR = 1, PIECE_SCRIPT = 2 };

struct Piece {
    const char *text;  // the literal text, the variable name or the bracket contents
    uint32_t length;
    int kind;
    Script *script;       // PIECE_SCRIPT: the bracket contents read, at their first run
    uint64_t frameSerial; // PIECE_VAR: the frame in which var was found
    Variable *var;
};

struct Word {
    const char *literal;  // a word of one literal piece: its NUL-terminated copy, else null
    size_t length;        // of the literal
    Piece *pieces;
    uint32_t pieceCount;
    bool numberKnown;     // number is what the literal reads as
    int64_t number;
    Script *script;       // the literal read as a script, at the first run a command asks for
};

// How a command of a read script is run once its command is known: the
// words built and the handler called, or, for the commands that dominate
// loops, the same work done in place (see runMath, runSet, runReturn).
enum { RUN_CALL = 0, RUN_MATH = 1, RUN_SET = 2, RUN_RETURN = 3, RUN_IF = 4, RUN_PROC = 5 };

// The word counts, the command's name included, of the commands that may
// run in place: their procedures answer the wrong-count error for others.
enum { MATH_WORDS = 3, SET_WORDS = 3, RETURN_WORDS_MIN = 1, RETURN_WORDS_MAX = 2, IF_WORDS = 3, IF_ELSE_WORDS = 5 };

// The operators of the arithmetic commands, each command's private data.
enum MathOperator {
    MATH_ADD, MATH_SUBTRACT, MATH_MULTIPLY, MATH_DIVIDE, MATH_GREATER, MATH_GREATER_EQUAL, MATH_LESS,
    MATH_LESS_EQUAL, MATH_EQUAL, MATH_NOT_EQUAL, MATH_OPERATORS
};

struct ScriptCommand {
    Word *words;
    uint32_t wordCount;   // at least 1; 0 in the record that ends the list
    int run;              // RUN_CALL until entry is known
    CommandEntry *entry;  // the command a literal name names, once found
};

struct Script {
    ScriptCommand *commands;  // ended by a record of no words
    Word *words;
    Piece *pieces;
    uint32_t wordCount;
    uint32_t pieceCount;
    size_t bytes;  // of the one block the Script lies in, counted in scriptBytes
};

// Word storage of one evaluation depth: the words of the command being
// built lie one after another in text, each ended by a NUL, used bytes in
// all, and argv points at each (growText moves the pointers with the
// block).  A word of a read script that is one literal piece is not copied:
// argv points at the script's copy, and asRead counts its bytes with a NUL,
// as if it had been copied.  Every depth reached keeps one of these records
// for the rest of the run, so it holds only what a level needs.
// An argument of a procedure called in place (see callProcedure), taken
// before the procedure's frame is pushed: a literal of the Script used
// where it lies, a copy in the level's word storage (at an offset, since
// the block may move), or a number whose text is not written.  The
// arguments of the calls being made lie one call after another in the
// interpreter's one array (Interpreter.arguments): a call's are bound before
// its body runs, so the array holds only those of calls whose arguments are
// still being taken, however deep the recursion.
enum { ARGUMENT_AS_READ = 0, ARGUMENT_COPIED = 1, ARGUMENT_NUMBER = 2 };

struct ProcArgument {
    const char *text;  // ARGUMENT_AS_READ
    size_t offset;     // ARGUMENT_COPIED
    size_t length;
    int64_t number;
    bool numberKnown;  // always, for ARGUMENT_NUMBER
    int kind;
};

struct EvalScratch {
    char *text;
    char **argv;
    size_t used;
    size_t cap;
    size_t asRead;
    // The bound on held words (TARVO_HELD_FACTOR): how far the bytes held
    // may grow before the bound is looked at.
    size_t heldLimit;
    int argc;   // words of the command being built
    int slots;  // capacity of argv less its closing null
};

struct Interpreter {
    CallFrame *currentFrame;
    CommandEntry *commandList;
    char *result;
    size_t resultLen;
    size_t resultCap;
    bool resultNumberKnown;  // resultNumber is what result reads as
    bool resultStale;        // result holds no text yet: the text is resultNumber's, resultLen long
    int64_t resultNumber;
    size_t outermostLength;  // of the script the outermost level runs: a floor of the held bound
    size_t heldRoomFloor;    // the bound on held words for outermostLength alone
    size_t heldAbove;        // bytes of words the levels above the innermost hold
    size_t scriptBytes;      // of all the Scripts that exist (see "Read scripts")
    int evalDepth;
    int evalDepthMax;  // TARVO_MAX_EVAL_DEPTH
    uintptr_t stackFloor;  // a level starts only with its frame above this (see threadStackFloor)
    int evalDepthOpen; // below this, a new level needs no look: its record is ready and within the bound
    int writeErrno;    // errno of the first failed write to standard output, or 0
    TarvoOutputProc outputProc;  // where puts writes: the host's procedure, or null for standard output
    void *outputData;            // handed to outputProc
    char *outputLine;            // a line for outputProc: the text and its line feed
    size_t outputCap;
    bool ownsRecord;   // made by tarvoNewInterp: tarvoFreeInterp releases the record too
    CommandEntry **commandIndex;  // hash index over commandList
    unsigned commandIndexMask;
    int commandCount;
    EvalScratch *scratch;  // one per evaluation depth, TARVO_MAX_EVAL_DEPTH + 1
    ProcArgument *arguments;  // of the calls being made in place (see ProcArgument)
    int argumentSlots;        // capacity of arguments
    int argumentsUsed;        // slots taken by those calls
    int scratchReady;      // records [0, scratchReady) are initialised
    CallFrame *freeFrames;
    Variable *freeVariables;
    uint64_t framesPushed;  // serial of the newest frame
    // The command being called from a read script: its words as read, for
    // if and while to run their literal words from their read forms.  Set
    // just before the handler is called and cleared when it returns, so it
    // never names an argv that is gone.
    char **siteArgv;
    Word *siteWords;
    // A word used where it lies by a command run in place (see wordInPlace):
    // its text and length, and the variable it is the value of, if it is
    // one; read at once by that command, before anything else runs.
    const char *placeText;
    size_t placeLength;
    Variable *placeVar;
};

struct ParserState {
    const char *script;
    const char *cursor;
    int32_t remaining;
    const char *tokenStart;
    const char *tokenEnd;
    int tokenKind;
    int quoteOpen;
};

// ---------------------------------------------------------------------------
// Allocation: nothing returns null; running out of memory ends the process.

#ifdef TARVO_WORK_BUDGETS
// Work limits for a test harness that runs hostile scripts (the fuzz target):
// evaluations left, and bytes of script text and word text left to handle.
// Once either reaches 0, every evaluation answers RC_ERR at once, which ends
// endless loops and unbounded string growth.  -1 means no limit.  Only the
// fuzz target is built with TARVO_WORK_BUDGETS; the program and the library
// have no such limits.
long tarvoEvalBudget = -1;
long tarvoByteBudget = -1;
static const char TARVO_BUDGET_MESSAGE[] = "Work budget exhausted";
static void chargeBudget(long *budget, size_t amount) {
    if (*budget > 0) *budget = (size_t)*budget > amount ? *budget - (long)amount : 0;
}
#endif

// The host's out-of-memory procedure (tarvoSetOutOfMemoryProc), or null.
// One for the process: the allocation routines know no interpreter.
static TarvoOutOfMemoryProc outOfMemoryProc = NULL;

void tarvoSetOutOfMemoryProc(TarvoOutOfMemoryProc proc) { outOfMemoryProc = proc; }

// Gives the host's procedure the failure first; it may leave by longjmp.
// If there is none, or it returns, the process ends.
static void tarvo_oom(void) {
    if (outOfMemoryProc) outOfMemoryProc();
    static const char message[] = "Out of memory\n";
    if (write(2, message, sizeof message - 1) < 0) {
        // Nothing more can be reported.
    }
    exit(1);
}

static void *tarvo_malloc(size_t size) {
    void *p = malloc(size ? size : 1);
    if (!p) tarvo_oom();
    return p;
}

// Used by the shell alone, which the library leaves out.
[[maybe_unused]] static void *tarvo_realloc(void *old, size_t size) {
    void *p = realloc(old, size ? size : 1);
    if (!p) tarvo_oom();
    return p;
}

static char *tarvo_strdup(const char *text) {
    size_t n = strlen(text) + 1;
    char *p = (char *)tarvo_malloc(n);
    memcpy(p, text, n);
    return p;
}

// Capacity for a buffer that must hold need bytes and now holds cap: at least
// double, so that a string grown piece by piece is copied a bounded number
// of times per byte.
static size_t grownCapacity(size_t cap, size_t need) {
    size_t c = cap < 16 ? 16 : cap;
    while (c < need) {
        if (c > SIZE_MAX / 2) return need;
        c *= 2;
    }
    return c;
}

// Storage kept for reuse is released instead when it has grown beyond
// TARVO_KEEP_MAX bytes, so that one deep run with huge strings does not pin
// that memory for good: values of recycled variables, and word buffers of
// evaluation depths beyond TARVO_KEEP_DEPTH.  The shallow depths, where the
// loops of a script usually run, keep theirs whatever their size, so that a
// loop that builds a long string does not allocate it anew every time round.
enum { TARVO_KEEP_MAX = 64 * 1024, TARVO_KEEP_DEPTH = 16 };

// Makes *buf hold at least need bytes; the old contents are not kept.
static void fitFresh(char **buf, size_t *cap, size_t need) {
    if (need <= *cap) return;
    size_t c = grownCapacity(*cap, need);
    free(*buf);
    *buf = (char *)tarvo_malloc(c);
    *cap = c;
}

// ---------------------------------------------------------------------------
// Numbers as text.  A value that arithmetic made is kept as its number, and
// its text, with the same length, is written only when something reads it
// (see resultText, variableText): a loop that counts writes no digits.

// Reads a number the way atol does (leading white space, an optional sign,
// decimal digits up to the first other character; no digits reads as 0),
// but defined for every input: a value beyond the signed 64-bit range
// saturates to the nearest bound, as strtol does.
enum { SURE_DIGITS = 18 };

// What a decimal digit stands for; above 9 for any other character.
static inline unsigned digitValue(char c) { return (unsigned)(unsigned char)c - '0'; }

static int64_t readNumber(const char *s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    uint64_t limit = negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX;
    uint64_t v = 0;
    // Eighteen digits always fit: they are taken without a test.
    unsigned digit;
    for (int taken = 0; taken < SURE_DIGITS && (digit = digitValue(*s)) <= 9; taken++, s++) v = v * 10 + digit;
    for (; (digit = digitValue(*s)) <= 9; s++) {
        if (v > (limit - digit) / 10) return negative ? INT64_MIN : INT64_MAX;
        v = v * 10 + digit;
    }
    return negative ? (int64_t)(0 - v) : (int64_t)v;
}

// The decimal digits of 0 to 99, two characters each.
struct DigitPairs {
    char of[200];
};

static constexpr DigitPairs makeDigitPairs() {
    DigitPairs t{};
    for (int i = 0; i < 100; i++) {
        t.of[2 * i] = (char)('0' + i / 10);
        t.of[2 * i + 1] = (char)('0' + i % 10);
    }
    return t;
}

static constexpr DigitPairs digitPairs = makeDigitPairs();

// 10 to the power of 0 to 19: a number below of[k] has at most k digits.
struct PowersOfTen {
    uint64_t of[20];
};

static constexpr PowersOfTen makePowersOfTen() {
    PowersOfTen t{};
    uint64_t p = 1;
    for (int i = 0; i < 20; i++, p *= 10) t.of[i] = p;
    return t;
}

static constexpr PowersOfTen powersOfTen = makePowersOfTen();

// Characters of the text of a number, at most: "-9223372036854775808".
enum { NUMBER_TEXT_MAX = 20 };

// The length of the decimal text of value.
static inline size_t decimalLength(int64_t value) {
    uint64_t u = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
    // From the bit length (at most 64), a count that is exact or one short:
    // 1233 / 4096 is just above log10(2), and short is at most 19.
    unsigned bits = 64 - (unsigned)__builtin_clzll(u | 1);
    unsigned low = (bits * 1233) >> 12;
    size_t digits = low + (u >= powersOfTen.of[low]);
    return (digits ? digits : 1) + (value < 0);
}

// Writes the n characters of the decimal text of value (n from
// decimalLength) and a NUL at to, two digits at a time from the end.
static void writeDecimal(char *to, int64_t value, size_t n) {
    uint64_t u = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
    char *p = to + n;
    *p = 0;
    while (u >= 100) {
        unsigned pair = (unsigned)(u % 100);
        u /= 100;
        p -= 2;
        memcpy(p, &digitPairs.of[2 * pair], 2);
    }
    if (u >= 10) {
        p -= 2;
        memcpy(p, &digitPairs.of[2 * u], 2);
    } else {
        *--p = (char)('0' + u);
    }
    if (value < 0) *--p = '-';
}

// ---------------------------------------------------------------------------
// Parser: cuts a script into tokens on demand.  The script is a counted
// string; every scanner stops when remaining reaches 0, so a piece of a
// larger text (the inside of brackets) can be parsed in place.

// Character classes, one bit each, looked up in a 256-entry table so that
// the scanners skip runs of ordinary characters quickly.
enum : unsigned char {
    CC_SEP = 1,        // separates words: space, tab, carriage return, line feed
    CC_EOL = 2,        // the separators and ";"
    CC_NAME = 4,       // ASCII letter, digit or "_": part of a variable name
    CC_WORD_STOP = 8,  // needs a decision inside word text
    CC_CMD_STOP = 16,  // needs a decision inside brackets
    CC_BRACE_STOP = 32 // needs a decision inside braces
};

struct CharClassTable {
    unsigned char of[256];
};

static constexpr bool inText(int c, const char *set) {
    for (; *set; set++)
        if (c == (unsigned char)*set) return true;
    return false;
}

static constexpr CharClassTable makeCharClasses() {
    CharClassTable t{};
    for (int c = 0; c < 256; c++) {
        unsigned char k = 0;
        if (inText(c, " \t\r\n")) k |= CC_SEP | CC_EOL;
        if (c == ';') k |= CC_EOL;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') k |= CC_NAME;
        if (inText(c, "\\$[\" \t\r\n;")) k |= CC_WORD_STOP;
        if (inText(c, "[]\\{}")) k |= CC_CMD_STOP;
        if (inText(c, "\\{}")) k |= CC_BRACE_STOP;
        t.of[c] = k;
    }
    return t;
}

static constexpr CharClassTable charClasses = makeCharClasses();

static inline bool hasClass(char c, unsigned char k) { return (charClasses.of[(unsigned char)c] & k) != 0; }
static inline bool isSepChar(char c) { return hasClass(c, CC_SEP); }
static inline bool isEolChar(char c) { return hasClass(c, CC_EOL); }
static inline bool isNameChar(char c) { return hasClass(c, CC_NAME); }

// Skips characters that are not of class k; answers the first that is, or end.
static inline const char *skipUntil(const char *c, const char *end, unsigned char k) {
    while (c < end && !hasClass(*c, k)) c++;
    return c;
}

// The scanners and the token dispatch are compiled into the evaluator's
// token loop, which calls tarvoGetToken once per token: measured, that saves
// about a sixth of the instructions of a call-heavy script.
#define PARSER_INLINE static inline __attribute__((always_inline))

// The scanners walk a local cursor and store it back with moveTo, which
// keeps cursor and remaining moving together.
static inline void moveTo(ParserState *p, const char *c) {
    p->remaining -= (int32_t)(c - p->cursor);
    p->cursor = c;
}

static inline const char *scriptEnd(const ParserState *p) { return p->cursor + p->remaining; }

static void initParserN(ParserState *p, const char *text, int32_t length) {
    p->script = text;
    p->cursor = text;
    p->remaining = length;
    p->tokenStart = NULL;
    p->tokenEnd = NULL;
    p->tokenKind = TOK_EOL;  // so a "#" at the very start begins a comment
    p->quoteOpen = 0;
}

// A NUL-terminated script: the entry of the parser's own tests (the
// evaluator always knows the length), so the library does not use it.
[[maybe_unused]] static void tarvoInitParser(ParserState *p, const char *script) {
    size_t n = strlen(script);
    initParserN(p, script, n > INT32_MAX ? INT32_MAX : (int32_t)n);
}

static inline void setToken(ParserState *p, const char *start, const char *last, int kind) {
    p->tokenStart = start;
    p->tokenEnd = last;
    p->tokenKind = kind;
}

// Takes the run of separator bytes (TOK_SEP) or end-of-command bytes
// (TOK_EOL) at the cursor as one token of that kind.
static inline int takeRun(ParserState *p, int kind) {
    const char *c = p->cursor, *end = scriptEnd(p);
    if (kind == TOK_SEP)
        while (c < end && isSepChar(*c)) c++;
    else
        while (c < end && isEolChar(*c)) c++;
    setToken(p, p->cursor, c - 1, kind);
    moveTo(p, c);
    return RC_OK;
}

// A run of blanks and line feeds between words.  A line feed reached here
// follows a blank, so it continues the command.
PARSER_INLINE int tarvoParseSep(ParserState *p) { return takeRun(p, TOK_SEP); }

// A run of line feeds, semicolons and blanks that ends a command.
PARSER_INLINE int tarvoParseEol(ParserState *p) { return takeRun(p, TOK_EOL); }

// Skips to the line feed, which is left to end the command.
PARSER_INLINE int tarvoParseComment(ParserState *p) {
    const char *nl = (const char *)memchr(p->cursor, '\n', (size_t)p->remaining);
    moveTo(p, nl ? nl : scriptEnd(p));
    return RC_OK;
}

// "$name"; a "$" without a name character after it is the literal "$".
PARSER_INLINE int tarvoParseVar(ParserState *p) {
    const char *dollar = p->cursor, *c = dollar + 1, *end = scriptEnd(p);
    while (c < end && isNameChar(*c)) c++;
    if (c > dollar + 1)
        setToken(p, dollar + 1, c - 1, TOK_VAR);
    else
        setToken(p, dollar, dollar, TOK_STR);
    moveTo(p, c);
    return RC_OK;
}

// "{...}" with nesting; a backslash keeps the next character from counting.
// An unclosed brace runs to the end of the script.
PARSER_INLINE int tarvoParseBrace(ParserState *p) {
    const char *start = p->cursor + 1, *c = start, *end = scriptEnd(p);
    int depth = 1;
    for (;;) {
        c = skipUntil(c, end, CC_BRACE_STOP);
        if (end - c >= 2 && *c == '\\') {
            c += 2;
        } else if (c == end || *c == '}') {
            depth--;
            if (depth == 0 || c == end) {
                setToken(p, start, c - 1, TOK_STR);
                moveTo(p, c < end ? c + 1 : c);
                return RC_OK;
            }
            c++;
        } else {
            if (*c == '{') depth++;
            c++;
        }
    }
}

// "[...]": brackets nest, brackets inside braces do not count, quotes are
// not special.  An unclosed bracket runs to the end of the script.
PARSER_INLINE int tarvoParseCommand(ParserState *p) {
    const char *start = p->cursor + 1, *c = start, *end = scriptEnd(p);
    int depth = 1;
    int braces = 0;
    for (; (c = skipUntil(c, end, CC_CMD_STOP)) < end; c++) {
        switch (*c) {
        case '[':
            if (braces == 0) depth++;
            break;
        case ']':
            if (braces == 0 && --depth == 0) goto closed;
            break;
        case '\\':
            if (end - c >= 2) c++;
            break;
        case '{':
            braces++;
            break;
        case '}':
            if (braces > 0) braces--;
            break;
        default:
            break;
        }
    }
closed:
    setToken(p, start, c - 1, TOK_CMD);
    moveTo(p, c < end ? c + 1 : c);  // c < end only on the closing "]"
    return RC_OK;
}

// Word text up to the next delimiter.  A word that begins with "{" is a
// braced word; one that begins with a double quote opens a quoted group, in
// which blanks and semicolons are text and the next double quote closes the
// group.  While a group is open, a double quote always closes it, even right
// after a literal "$": the new-word rule must not take it for an opening one.
PARSER_INLINE int tarvoParseString(ParserState *p) {
    int prev = p->tokenKind;
    bool newWord = prev == TOK_SEP || prev == TOK_EOL || prev == TOK_STR;
    if (newWord && *p->cursor == '{') return tarvoParseBrace(p);
    if (newWord && *p->cursor == '"' && !p->quoteOpen) {
        p->quoteOpen = 1;
        moveTo(p, p->cursor + 1);
    }
    const char *start = p->cursor, *c = start, *end = scriptEnd(p);
    while ((c = skipUntil(c, end, CC_WORD_STOP)) < end) {
        switch (*c) {
        case '\\':
            c += end - c >= 2 ? 2 : 1;
            break;
        case '$':
        case '[':
            goto done;
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case ';':
            if (!p->quoteOpen) goto done;
            c++;
            break;
        case '"':
            if (p->quoteOpen) {
                setToken(p, start, c - 1, TOK_ESC);
                moveTo(p, c + 1);
                p->quoteOpen = 0;
                return RC_OK;
            }
            c++;
            break;
        default:
            c++;
            break;
        }
    }
done:
    setToken(p, start, c - 1, TOK_ESC);
    moveTo(p, c);
    return RC_OK;
}

// Reads the next token.  At the end of the script the last command is
// closed by TOK_EOL, then TOK_EOF comes for good.
PARSER_INLINE int tarvoGetToken(ParserState *p) {
    for (;;) {
        if (p->remaining <= 0) {
            p->tokenKind = (p->tokenKind == TOK_EOL || p->tokenKind == TOK_EOF) ? TOK_EOF : TOK_EOL;
            return RC_OK;
        }
        switch (*p->cursor) {
        case ' ':
        case '\t':
        case '\r':
            return p->quoteOpen ? tarvoParseString(p) : tarvoParseSep(p);
        case '\n':
        case ';':
            return p->quoteOpen ? tarvoParseString(p) : tarvoParseEol(p);
        case '$':
            return tarvoParseVar(p);
        case '[':
            return tarvoParseCommand(p);
        case '#':
            if (p->tokenKind == TOK_EOL) {
                tarvoParseComment(p);
                continue;
            }
            return tarvoParseString(p);
        default:
            return tarvoParseString(p);
        }
    }
}

// ---------------------------------------------------------------------------
// Interpreter state: the result, frames and variables, the command table.

static void setResultN(Interpreter *in, const char *text, size_t n) {
    if (n + 1 > in->resultCap) {
        // A fresh block first: text may lie inside the old result.
        size_t cap = grownCapacity(in->resultCap, n + 1);
        char *fresh = (char *)tarvo_malloc(cap);
        memcpy(fresh, text, n);
        free(in->result);
        in->result = fresh;
        in->resultCap = cap;
    } else {
        memmove(in->result, text, n);
    }
    in->result[n] = 0;
    in->resultLen = n;
    in->resultNumberKnown = false;
    in->resultStale = false;
}

// Makes a number the result; its text, length bytes long, is written
// when it is read.
static inline void setResultNumberOf(Interpreter *in, int64_t value, size_t length) {
    in->resultLen = length;
    in->resultNumberKnown = true;
    in->resultNumber = value;
    in->resultStale = true;
}

static inline void setResultNumber(Interpreter *in, int64_t value) {
    setResultNumberOf(in, value, decimalLength(value));
}

// The length of the text of a comparison's result, "0" or "1".
enum { TRUTH_TEXT_LENGTH = 1 };

TARVO_COLD static void writeResultText(Interpreter *in) {
    if (in->resultCap < NUMBER_TEXT_MAX + 1) {
        free(in->result);
        in->result = (char *)tarvo_malloc(NUMBER_TEXT_MAX + 1);
        in->resultCap = NUMBER_TEXT_MAX + 1;
    }
    writeDecimal(in->result, in->resultNumber, in->resultLen);
    in->resultStale = false;
}

// The result's text (resultLen bytes), written now if only its number was
// kept.
static inline const char *resultText(Interpreter *in) {
    if (in->resultStale) writeResultText(in);
    return in->result;
}

void tarvoSetResult(Interpreter *in, const char *text) { setResultN(in, text, strlen(text)); }

// Formats a message with one text argument into a bounded buffer, cutting
// what does not fit, and makes it the result.  Kept out of line so that the
// buffer is not part of the evaluator's recursive stack frames.
TARVO_COLD static void setResultMessage(Interpreter *in, const char *format, const char *arg) {
    char message[TARVO_MESSAGE_MAX];
    snprintf(message, sizeof message, format, arg);
    tarvoSetResult(in, message);
}

// The same for a name given as a counted piece of text.
TARVO_COLD static void setResultMessageN(Interpreter *in, const char *format, const char *arg,
                                                        size_t n) {
    char message[TARVO_MESSAGE_MAX];
    int shown = n > TARVO_MESSAGE_MAX ? TARVO_MESSAGE_MAX : (int)n;
    snprintf(message, sizeof message, format, shown, arg);
    tarvoSetResult(in, message);
}

static unsigned hashName(const char *name, size_t n) {
    unsigned h = 2166136261u;
    for (size_t i = 0; i < n; i++) h = (h ^ (unsigned char)name[i]) * 16777619u;
    return h;
}

// Whether the NUL-terminated stored name equals the n bytes of name (which
// hold no NUL): a mismatch, the stored NUL included, stops the walk.
static inline bool nameIs(const char *stored, const char *name, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (stored[i] != name[i]) return false;
    return stored[n] == 0;
}

// Frames with few variables are searched along their list; a frame that
// grows past this many gets a hash index beside the list.
enum { FRAME_INDEX_THRESHOLD = 16 };

static void indexInsertVariable(CallFrame *f, Variable *v) {
    unsigned i = hashName(v->name, strlen(v->name)) & f->indexMask;
    while (f->index[i]) i = (i + 1) & f->indexMask;
    f->index[i] = v;
}

static void rebuildFrameIndex(CallFrame *f) {
    unsigned cap = 64;
    while (cap < (unsigned)f->variableCount * 4) cap *= 2;
    free(f->index);
    f->index = (Variable **)tarvo_malloc(cap * sizeof *f->index);
    memset(f->index, 0, cap * sizeof *f->index);
    f->indexMask = cap - 1;
    for (Variable *v = f->variables; v; v = v->next) indexInsertVariable(f, v);
}

// The variable of that name in the current frame, or null.  Inlined where
// a variable piece looks its variable up again in each new frame of a
// call (pieceVariable); called everywhere else (getVarN).
static inline __attribute__((always_inline)) Variable *findVariable(Interpreter *in, const char *name, size_t n) {
    CallFrame *f = in->currentFrame;
    if (f->index) {
        for (unsigned i = hashName(name, n) & f->indexMask; f->index[i]; i = (i + 1) & f->indexMask)
            if (nameIs(f->index[i]->name, name, n)) return f->index[i];
        return NULL;
    }
    for (Variable *v = f->variables; v; v = v->next)
        if (nameIs(v->name, name, n)) return v;
    return NULL;
}

static Variable *getVarN(Interpreter *in, const char *name, size_t n) { return findVariable(in, name, n); }

Variable *tarvoGetVar(Interpreter *in, const char *name) { return getVarN(in, name, strlen(name)); }

// value may be the variable's own (set x $x): it is moved, and the block
// is kept since it fits.
static void storeValue(Variable *v, const char *value, size_t n) {
    fitFresh(&v->value, &v->valueCap, n + 1);
    // The empty value, which a variable made to be set takes first, is
    // common enough to spare the call.
    if (n) memmove(v->value, value, n);
    v->value[n] = 0;
    v->valueLen = n;
    v->numberKnown = false;
    v->valueStale = false;
}

// Makes a number the value; its text is written when it is read.
static inline void storeNumber(Variable *v, int64_t number, size_t length) {
    v->valueLen = length;
    v->numberKnown = true;
    v->number = number;
    v->valueStale = true;
}

TARVO_COLD static void writeValueText(Variable *v) {
    fitFresh(&v->value, &v->valueCap, NUMBER_TEXT_MAX + 1);
    writeDecimal(v->value, v->number, v->valueLen);
    v->valueStale = false;
}

// The value's text (valueLen bytes), written now if only its number was
// kept.
static inline const char *variableText(Variable *v) {
    if (v->valueStale) writeValueText(v);
    return v->value;
}

static Variable *newVariable(Interpreter *in, const char *name, size_t n) {
    Variable *v = in->freeVariables;
    if (v) {
        in->freeVariables = v->next;
    } else {
        v = (Variable *)tarvo_malloc(sizeof *v);
        v->name = v->nameSpace;
        v->value = NULL;
        v->nameCap = v->valueCap = 0;
    }
    if (n < VARIABLE_NAME_SPACE) {
        if (v->nameCap) free(v->name);
        v->name = v->nameSpace;
        v->nameCap = 0;
    } else {
        if (!v->nameCap) v->name = NULL;
        fitFresh(&v->name, &v->nameCap, n + 1);
    }
    memcpy(v->name, name, n);
    v->name[n] = 0;
    // Every variable has a block for its value's text, even while its
    // value is a number whose text is not written: a place in it is never
    // null (see resultFromPlace).
    fitFresh(&v->value, &v->valueCap, 1);
    return v;
}

// A new variable of the current frame, which has none of that name; the
// caller stores its value (storeValue or storeNumber) before anything
// reads it.
static Variable *linkVariable(Interpreter *in, const char *name, size_t n) {
    CallFrame *f = in->currentFrame;
    Variable *v = newVariable(in, name, n);
    v->next = f->variables;
    f->variables = v;
    f->variableCount++;
    if (f->index && (unsigned)f->variableCount * 2 <= f->indexMask + 1)
        indexInsertVariable(f, v);
    else if (f->index || f->variableCount > FRAME_INDEX_THRESHOLD)
        rebuildFrameIndex(f);
    return v;
}

static Variable *addVariable(Interpreter *in, const char *name, size_t n, const char *value, size_t valueLen) {
    Variable *v = linkVariable(in, name, n);
    storeValue(v, value, valueLen);
    return v;
}

static Variable *setVarN(Interpreter *in, const char *name, size_t n, const char *value, size_t valueLen) {
    Variable *v = getVarN(in, name, n);
    if (v) {
        storeValue(v, value, valueLen);
        return v;
    }
    return addVariable(in, name, n, value, valueLen);
}

int tarvoSetVar(Interpreter *in, const char *name, const char *value) {
    setVarN(in, name, strlen(name), value, strlen(value));
    return RC_OK;
}

static CallFrame *newFrame(Interpreter *in) {
    CallFrame *f = in->freeFrames;
    if (f)
        in->freeFrames = f->callerFrame;
    else
        f = (CallFrame *)tarvo_malloc(sizeof *f);
    f->variables = NULL;
    f->callerFrame = NULL;
    f->variableCount = 0;
    f->index = NULL;
    f->indexMask = 0;
    f->serial = ++in->framesPushed;
    return f;
}

// Pops the current frame; its variable and frame records go to the free
// lists with their string storage, for the next call to reuse.
static void tarvoDropCallFrame(Interpreter *in) {
    CallFrame *f = in->currentFrame;
    Variable *v = f->variables;
    while (v) {
        Variable *next = v->next;
        if (v->valueCap > TARVO_KEEP_MAX) {
            free(v->value);
            v->value = NULL;
            v->valueCap = 0;
        }
        v->next = in->freeVariables;
        in->freeVariables = v;
        v = next;
    }
    if (f->index) free(f->index);
    in->currentFrame = f->callerFrame;
    f->callerFrame = in->freeFrames;
    in->freeFrames = f;
}

static CommandEntry *getCommandN(Interpreter *in, const char *name, size_t n) {
    for (unsigned i = hashName(name, n) & in->commandIndexMask; in->commandIndex[i];
         i = (i + 1) & in->commandIndexMask)
        if (nameIs(in->commandIndex[i]->name, name, n)) return in->commandIndex[i];
    return NULL;
}

static CommandEntry *tarvoGetCommand(Interpreter *in, const char *name) { return getCommandN(in, name, strlen(name)); }

static void indexInsertCommand(Interpreter *in, CommandEntry *c) {
    unsigned i = hashName(c->name, strlen(c->name)) & in->commandIndexMask;
    while (in->commandIndex[i]) i = (i + 1) & in->commandIndexMask;
    in->commandIndex[i] = c;
}

static void growCommandIndex(Interpreter *in) {
    unsigned cap = (in->commandIndexMask + 1) * 2;
    free(in->commandIndex);
    in->commandIndex = (CommandEntry **)tarvo_malloc(cap * sizeof *in->commandIndex);
    memset(in->commandIndex, 0, cap * sizeof *in->commandIndex);
    in->commandIndexMask = cap - 1;
    for (CommandEntry *c = in->commandList; c; c = c->next) indexInsertCommand(in, c);
}

// Registers a command; core marks the core commands and procedures, which
// may be handed the words of a read script where they lie (see ownWords).
TARVO_COLD static int registerCommand(Interpreter *in, const char *name, CommandProc handler, void *privateData,
                                      bool core) {
    if (tarvoGetCommand(in, name)) {
        setResultMessage(in, "Command '%s' already defined", name);
        return RC_ERR;
    }
    CommandEntry *c = (CommandEntry *)tarvo_malloc(sizeof *c);
    c->name = tarvo_strdup(name);
    c->handler = handler;
    c->privateData = privateData;
    c->core = core;
    c->next = in->commandList;
    in->commandList = c;
    in->commandCount++;
    if ((unsigned)in->commandCount * 2 > in->commandIndexMask + 1)
        growCommandIndex(in);
    else
        indexInsertCommand(in, c);
    return RC_OK;
}

TARVO_COLD int tarvoRegisterCommand(Interpreter *in, const char *name, CommandProc handler, void *privateData) {
    return registerCommand(in, name, handler, privateData, false);
}

int tarvoArityErr(Interpreter *in, const char *name) {
    setResultMessage(in, "Wrong number of args for %s", name);
    return RC_ERR;
}

// The stack of the running thread: its lowest address and the address
// above its top, or both 0 when they cannot be told.  Measured once per
// thread, since a thread's stack never moves.  Stacks are taken to grow
// downwards, as on every processor Linux runs on.
struct ThreadStack {
    uintptr_t low;
    uintptr_t high;
    bool measured;
};
static thread_local ThreadStack threadStack;

// The main thread's stack is the one the kernel made at exec: its mapping
// ends one pointer above the end of the program's file name (AT_EXECFN),
// the first string copied to its top, and may grow down to the soft
// RLIMIT_STACK below that end.  Read so, it spares the C library's search
// of /proc/self/maps (pthread_getattr_np), whose formatted reading touches
// pages of code the program otherwise never runs: measured, about 210 KB
// of the shell's peak memory.  Answers false for any other thread, an
// unlimited stack, or a name that does not lie where the stack should.
TARVO_COLD static bool measureMainStack(ThreadStack *t) {
    if (getpid() != gettid()) return false;
    const char *name = (const char *)getauxval(AT_EXECFN);
    uintptr_t page = (uintptr_t)getauxval(AT_PAGESZ);
    struct rlimit r;
    if (!name || page == 0 || getrlimit(RLIMIT_STACK, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return false;
    uintptr_t end = ((uintptr_t)name + strlen(name) + 1 + sizeof(void *) + page - 1) & ~(page - 1);
    uintptr_t here = (uintptr_t)__builtin_frame_address(0);
    if (r.rlim_cur >= end || here >= end || here <= end - r.rlim_cur) return false;
    t->low = end - (uintptr_t)r.rlim_cur;
    t->high = end;
    return true;
}

// Any thread's stack, as the C library reports it.
TARVO_COLD static void measureThreadStack(void) {
    pthread_attr_t attr;
    void *addr;
    size_t size;
    threadStack.measured = true;
    if (measureMainStack(&threadStack)) return;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        threadStack.low = (uintptr_t)addr;
        threadStack.high = (uintptr_t)addr + size;
    }
    pthread_attr_destroy(&attr);
}

// The address below which no level may start its frame: the running
// thread's stack bottom plus the reserve.  0 (no bound but the ceiling)
// when the stack is unknown, or when the caller's frame lies outside it (a
// stack of the host's own making, which the system does not report).
static uintptr_t threadStackFloor(void) {
    if (!threadStack.measured) measureThreadStack();
    uintptr_t here = (uintptr_t)__builtin_frame_address(0);
    if (here <= threadStack.low || here >= threadStack.high) return 0;
    return threadStack.low + TARVO_STACK_RESERVE;
}

// The stack pointer: read from its register where the instruction set is
// known, which costs the caller nothing; else the frame's address, which
// makes the caller keep a frame pointer.
static inline uintptr_t stackHere(void) {
#if defined(__x86_64__)
    uintptr_t sp;
    __asm__("mov %%rsp, %0" : "=r"(sp));
    return sp;
#else
    return (uintptr_t)__builtin_frame_address(0);
#endif
}

// Whether the running level's frame lies above the floor.
static inline bool stackLeft(const Interpreter *in) { return stackHere() > in->stackFloor; }

TARVO_COLD void tarvoInitInterp(Interpreter *in) {
    in->commandList = NULL;
    in->result = NULL;
    in->resultLen = 0;
    in->resultCap = 0;
    setResultN(in, "", 0);
    in->outermostLength = 0;
    in->heldRoomFloor = TARVO_HELD_ALLOWANCE;
    in->heldAbove = 0;
    in->scriptBytes = 0;
    in->evalDepth = 0;
    in->evalDepthMax = TARVO_MAX_EVAL_DEPTH;
    in->stackFloor = 0;
    in->writeErrno = 0;
    in->outputProc = NULL;
    in->outputData = NULL;
    in->outputLine = NULL;
    in->outputCap = 0;
    in->ownsRecord = false;
    in->commandCount = 0;
    in->commandIndexMask = 63;
    in->commandIndex = (CommandEntry **)tarvo_malloc(64 * sizeof *in->commandIndex);
    memset(in->commandIndex, 0, 64 * sizeof *in->commandIndex);
    // The records are initialised as the depth first reaches them (see
    // openDepths), so the pages of depths never reached are never touched.
    in->scratch = (EvalScratch *)tarvo_malloc((TARVO_MAX_EVAL_DEPTH + 1) * sizeof *in->scratch);
    in->scratchReady = 0;
    in->evalDepthOpen = 0;
    in->arguments = NULL;
    in->argumentSlots = 0;
    in->argumentsUsed = 0;
    in->freeFrames = NULL;
    in->freeVariables = NULL;
    in->framesPushed = 0;
    in->siteArgv = NULL;
    in->siteWords = NULL;
    in->placeText = NULL;
    in->placeLength = 0;
    in->placeVar = NULL;
    in->currentFrame = newFrame(in);  // the global frame
}

// ---------------------------------------------------------------------------
// Evaluator.

// Moves the words to a block of at least need bytes, and the argv
// pointers into the old block with them.  Pointers elsewhere (words used as
// read) stay; so do those of words not in the command, which are not read.
TARVO_COLD static void growText(EvalScratch *s, size_t need) {
    size_t cap = grownCapacity(s->cap, need);
    char *fresh = (char *)tarvo_malloc(cap);
    if (s->text) {
        memcpy(fresh, s->text, s->used);
        uintptr_t from = (uintptr_t)s->text, to = from + s->used;
        int words = s->argc < s->slots ? s->argc : s->slots;
        for (int i = 0; i < words; i++) {
            uintptr_t at = (uintptr_t)s->argv[i];
            if (at >= from && at < to) s->argv[i] = fresh + (at - from);
        }
        free(s->text);
    }
    s->text = fresh;
    s->cap = cap;
}

static inline void ensureText(EvalScratch *s, size_t need) {
    if (need > s->cap) growText(s, need);
}

// Makes room for at least count words and the closing null.  Slots no
// word has filled yet are null, so that every slot growText looks at holds
// a pointer.
TARVO_COLD static void growSlots(EvalScratch *s, int count) {
    int slots = s->slots ? s->slots * 2 : 2;
    while (slots < count) slots *= 2;
    char **argv = (char **)tarvo_malloc(((size_t)slots + 1) * sizeof *argv);
    // The words so far; a command run in place counts words it has no
    // slots for.
    int kept = s->argc < s->slots ? s->argc : s->slots;
    if (kept > 0) memcpy(argv, s->argv, (size_t)kept * sizeof *argv);
    for (int i = kept; i <= slots; i++) argv[i] = NULL;
    free(s->argv);
    s->argv = argv;
    s->slots = slots;
}

// Starts a new, empty word after the ones before.
static inline void startWord(EvalScratch *s) {
    if (s->argc >= s->slots) growSlots(s, s->argc + 1);
    ensureText(s, s->used + 1);
    s->argv[s->argc++] = s->text + s->used;
    s->text[s->used++] = 0;
}

static inline void chargeWordBytes(size_t n) {
#ifdef TARVO_WORK_BUDGETS
    chargeBudget(&tarvoByteBudget, n);
#else
    (void)n;
#endif
}

// Joins a piece to the word being built, the last in text.
static inline void appendToWord(EvalScratch *s, const char *piece, size_t n) {
    chargeWordBytes(n);
    ensureText(s, s->used + n);
    memcpy(s->text + s->used - 1, piece, n);
    s->used += n;
    s->text[s->used - 1] = 0;
}

// Closes argv with its null.
static inline void finishWords(EvalScratch *s) { s->argv[s->argc] = NULL; }

// Records initialised at a time as the depth grows, few enough that no
// page is touched much before the depth needs it.
enum { SCRATCH_READY_STEP = 16 };

// A level is to start at depth in->evalDepth + 1, at or beyond
// evalDepthOpen: answers false at the depth bound, else makes the records of
// the next depths ready and moves evalDepthOpen past them.
TARVO_COLD static bool openDepths(Interpreter *in) {
    if (in->evalDepth >= in->evalDepthMax) return false;
    int ready = in->evalDepth + 2 + SCRATCH_READY_STEP;
    if (ready > TARVO_MAX_EVAL_DEPTH + 1) ready = TARVO_MAX_EVAL_DEPTH + 1;
    for (int i = in->scratchReady; i < ready; i++) memset(&in->scratch[i], 0, sizeof in->scratch[i]);
    if (ready > in->scratchReady) in->scratchReady = ready;
    in->evalDepthOpen = in->scratchReady - 1 < in->evalDepthMax ? in->scratchReady - 1 : in->evalDepthMax;
    return true;
}

// What every evaluation does first: the depth and stack bounds, the length
// the parser can count, the work limits of a test harness; then the result
// starts empty.  Answers RC_OK when the evaluation may go on.
// Whether an evaluation of length bytes passes the bounds at a glance.
static inline bool evalStartsPlainly(const Interpreter *in, size_t length) {
    return in->evalDepth < in->evalDepthOpen && length <= INT32_MAX && stackLeft(in);
}

// The depth bound and the length the parser can count, looked at closely.
TARVO_COLD static int checkEvalStart(Interpreter *in, size_t length) {
    if ((in->evalDepth >= in->evalDepthOpen && !openDepths(in)) || !stackLeft(in)) {
        tarvoSetResult(in, TARVO_DEPTH_MESSAGE);
        return RC_ERR;
    }
    if (length > INT32_MAX) {
        // The parser counts in 32 bits; such a script could only come from a
        // variable grown to gigabytes.
        tarvoSetResult(in, "Script too long");
        return RC_ERR;
    }
    return RC_OK;
}

// The rest of what every evaluation does first: the work limits, the empty
// result.
static inline int startEval(Interpreter *in, size_t length) {
#ifdef TARVO_WORK_BUDGETS
    if (tarvoEvalBudget == 0 || tarvoByteBudget == 0) {
        tarvoSetResult(in, TARVO_BUDGET_MESSAGE);
        return RC_ERR;
    }
    chargeBudget(&tarvoEvalBudget, 1);
    chargeBudget(&tarvoByteBudget, length);
#else
    (void)length;
#endif
    in->result[0] = 0;
    in->resultLen = 0;
    in->resultNumberKnown = false;
    in->resultStale = false;
    return RC_OK;
}

static inline int enterEval(Interpreter *in, size_t length) {
    if (!evalStartsPlainly(in, length)) {
        int rc = checkEvalStart(in, length);
        if (rc != RC_OK) return rc;
    }
    return startEval(in, length);
}

// Bytes of words an active level holds, those passed as read included
// (every command starts its words with used and asRead at 0).
static inline size_t heldBytes(const EvalScratch *s) { return s->used + s->asRead; }

// What every evaluation does last: the words are no longer held, those of
// the level above (which have not changed while this one ran) no longer
// count as above, and a deep level lets go of a large word buffer.
static inline void leaveEval(Interpreter *in, EvalScratch *s) {
    s->argc = 0;
    in->heldAbove -= heldBytes(s - 1);
    if (s->cap > TARVO_KEEP_MAX && in->evalDepth > TARVO_KEEP_DEPTH) {
        free(s->text);
        s->text = NULL;
        s->cap = 0;
    }
    in->evalDepth--;
}

// Sets the bound on held words for level s, which starts below level up
// (the unused record of depth 0 for the outermost level).  The most any
// level above holds is not kept: the outermost script gives a floor of it,
// and heldLimit taken from that floor is never beyond the point where the
// bound needs a look (heldWithinBound then takes the levels above into
// account).
static inline void startHeldBound(Interpreter *in, EvalScratch *s, const EvalScratch *up) {
    size_t above = in->heldAbove += heldBytes(up);
    s->heldLimit = in->heldRoomFloor > above ? in->heldRoomFloor - above : 0;
    s->argc = 0;
    s->used = 0;
    s->asRead = 0;
}

// Whether the words of level s, the innermost, keep within the bound now
// that they have passed heldLimit (last is the bytes held less one: where
// the NUL of the last word would lie were all words copied); moves
// heldLimit to the next point worth a look.  The most any level above
// holds (or the outermost script, if longer) is found by looking at each.
// A level that holds more than any level above only loosens the bound as
// it grows.
TARVO_COLD static bool heldWithinBound(Interpreter *in, EvalScratch *s, size_t last) {
    size_t largestAbove = in->outermostLength;
    for (const EvalScratch *l = &in->scratch[1]; l < s; l++) {
        size_t held = heldBytes(l);
        if (held > largestAbove) largestAbove = held;
    }
    size_t largest = largestAbove > last ? largestAbove : last;
    if (in->heldAbove + last > TARVO_HELD_FACTOR * largest + TARVO_HELD_ALLOWANCE) return false;
    if (last >= largestAbove) s->heldLimit = SIZE_MAX;
    else s->heldLimit = TARVO_HELD_FACTOR * largestAbove + TARVO_HELD_ALLOWANCE - in->heldAbove;
    return true;
}

// Whether the words of level s, a word just grown, hold more than the bound
// lets them; checked after every piece.
static inline bool heldBeyondBound(Interpreter *in, EvalScratch *s) {
    size_t last = s->used + s->asRead - 1;
    return last > s->heldLimit && !heldWithinBound(in, s, last);
}

// ---------------------------------------------------------------------------
// Read scripts.  Every text runs from its read form: it is cut into tokens
// once into a Script, its commands, each command's words and each word's
// pieces (literal text, a variable name, bracket contents), exactly as the
// parser delivers them token by token, and runCommand runs the commands of
// that form: substitution by substitution and command by command, with no
// reading.  A literal command name remembers the command it found, a
// variable piece the variable it found in a given frame, and a word that is
// one literal piece is handed to its command from the Script's own copy.
//
// A text is held in one of two ways.  A text that may run again (a
// procedure body, the literal conditions and bodies that if and while run,
// the bracket contents inside those) is kept whole: its Script is owned by
// what owns the text, the procedure's definition or the Script it lies in,
// and made at its first run.  A text that nothing keeps (what tarvoEval is
// given, a prompt line or a script file, and texts made by substitution) is
// read one command at a time, each command's Script released once the
// command has run (runTextOnce), so that a long script takes memory for its
// longest command, not for all of them.  The pieces of a Script point into
// its text, which outlives it.
//
// The Scripts that exist at a time are bounded together (scriptBytes): a
// text whose read form would take them beyond TARVO_KEPT_FACTOR times the
// outermost script plus TARVO_KEPT_ALLOWANCE is not kept but read one
// command at a time at each of its runs, like a text nothing keeps.  So the
// read forms of a script take a bounded multiple of its size.
//
// A variable found for a piece is remembered with the serial of the frame
// it lies in: frames get a new serial each time they are pushed (the
// records are recycled, the serials never are), and variables leave a
// frame only with the frame, so the same serial means the same variable.

struct ScriptSizes {
    uint32_t commands;
    uint32_t words;
    uint32_t pieces;
    size_t pool;  // bytes of literal words with their NULs
};

// Cuts the text at p into commands, words and pieces: all of it, or only
// its next command when oneCommand is set (p is then left after it).
// Counts into z when sc is null; otherwise fills sc, whose arrays and pool
// have the sizes counted before from the same parser state.
TARVO_COLD static void readScriptInto(ParserState *p, bool oneCommand, Script *sc, char *pool, ScriptSizes *z) {
    ScriptSizes n = {0, 0, 0, 0};
    bool inCommand = false;
    uint32_t wordPieces = 0;  // pieces of the word being read; 0 between words
    const char *firstText = NULL;
    size_t firstLength = 0;
    int firstKind = PIECE_TEXT;
    for (;;) {
        int prev = p->tokenKind;
        tarvoGetToken(p);
        int kind = p->tokenKind;
        if (kind == TOK_SEP) continue;
        bool wordEnds = kind == TOK_EOL || kind == TOK_EOF || prev == TOK_SEP || prev == TOK_EOL;
        if (wordPieces && wordEnds) {
            // A word of one literal piece gets a NUL-terminated copy.
            if (wordPieces == 1 && firstKind == PIECE_TEXT) {
                if (sc) {
                    memcpy(pool + n.pool, firstText, firstLength);
                    pool[n.pool + firstLength] = 0;
                    sc->words[n.words - 1].literal = pool + n.pool;
                    sc->words[n.words - 1].length = firstLength;
                }
                n.pool += firstLength + 1;
            }
            wordPieces = 0;
        }
        if (kind == TOK_EOF) break;
        if (kind == TOK_EOL) {
            if (oneCommand && inCommand) break;
            inCommand = false;
            continue;
        }
        const char *start = p->tokenStart;
        size_t len = p->tokenEnd >= p->tokenStart ? (size_t)(p->tokenEnd - p->tokenStart + 1) : 0;
        int pieceKind = kind == TOK_VAR ? PIECE_VAR : kind == TOK_CMD ? PIECE_SCRIPT : PIECE_TEXT;
        if (!wordPieces) {
            if (!inCommand) {
                if (sc) {
                    ScriptCommand *c = &sc->commands[n.commands];
                    c->words = &sc->words[n.words];
                    c->wordCount = 0;
                    c->run = RUN_CALL;
                    c->entry = NULL;
                }
                n.commands++;
                inCommand = true;
            }
            if (sc) {
                Word *w = &sc->words[n.words];
                w->literal = NULL;
                w->length = 0;
                w->pieces = &sc->pieces[n.pieces];
                w->pieceCount = 0;
                w->numberKnown = false;
                w->number = 0;
                w->script = NULL;
                sc->commands[n.commands - 1].wordCount++;
            }
            n.words++;
            firstText = start;
            firstLength = len;
            firstKind = pieceKind;
        }
        wordPieces++;
        if (sc) {
            Piece *pc = &sc->pieces[n.pieces];
            pc->text = start;
            pc->length = (uint32_t)len;
            pc->kind = pieceKind;
            pc->script = NULL;
            pc->frameSerial = 0;
            pc->var = NULL;
            sc->words[n.words - 1].pieceCount++;
        }
        n.pieces++;
    }
    if (z) *z = n;
}

// Bytes of the one block a Script of these sizes takes: the record, its
// arrays (the commands ended by a record of no words), then the copies of
// its literal words.
static size_t scriptBlockBytes(const ScriptSizes *z) {
    return sizeof(Script) + ((size_t)z->commands + 1) * sizeof(ScriptCommand) + z->words * sizeof(Word) +
           z->pieces * sizeof(Piece) + z->pool;
}

// The read form of what p holds (all of it, or its next command), counted
// into z before: made in one block and counted in scriptBytes.
TARVO_COLD static Script *makeScript(Interpreter *in, ParserState *p, bool oneCommand, const ScriptSizes *z) {
    size_t commandsAt = sizeof(Script);
    size_t wordsAt = commandsAt + ((size_t)z->commands + 1) * sizeof(ScriptCommand);
    size_t piecesAt = wordsAt + z->words * sizeof(Word);
    size_t poolAt = piecesAt + z->pieces * sizeof(Piece);
    size_t bytes = scriptBlockBytes(z);
    char *block = (char *)tarvo_malloc(bytes);
    Script *sc = (Script *)block;
    sc->commands = (ScriptCommand *)(block + commandsAt);
    sc->words = (Word *)(block + wordsAt);
    sc->pieces = (Piece *)(block + piecesAt);
    sc->commands[z->commands].words = NULL;
    sc->commands[z->commands].wordCount = 0;
    sc->commands[z->commands].run = RUN_CALL;
    sc->commands[z->commands].entry = NULL;
    sc->wordCount = z->words;
    sc->pieceCount = z->pieces;
    sc->bytes = bytes;
    in->scriptBytes += bytes;
    readScriptInto(p, oneCommand, sc, block + poolAt, NULL);
    return sc;
}

// The next command of the text at p as a Script of its own, p left after
// it; null at the end of the text.
TARVO_COLD static Script *readNextCommand(Interpreter *in, ParserState *p) {
    ScriptSizes z;
    ParserState counting = *p;
    readScriptInto(&counting, true, NULL, NULL, &z);
    if (z.commands == 0) return NULL;
    return makeScript(in, p, true, &z);
}

// The whole of a text of at most INT32_MAX bytes as a Script to keep, or
// null when its read form would take the Scripts beyond their bound.
TARVO_COLD static Script *readScriptToKeep(Interpreter *in, const char *text, size_t length) {
    ParserState p;
    initParserN(&p, text, (int32_t)length);
    ScriptSizes z;
    ParserState counting = p;
    readScriptInto(&counting, false, NULL, NULL, &z);
    size_t largest = length > in->outermostLength ? length : in->outermostLength;
    size_t bound = TARVO_KEPT_FACTOR * largest + TARVO_KEPT_ALLOWANCE;
    if (in->scriptBytes + scriptBlockBytes(&z) > bound) return NULL;
    return makeScript(in, &p, false, &z);
}

TARVO_COLD static void freeScript(Interpreter *in, Script *sc) {
    for (uint32_t i = 0; i < sc->wordCount; i++)
        if (sc->words[i].script) freeScript(in, sc->words[i].script);
    for (uint32_t i = 0; i < sc->pieceCount; i++)
        if (sc->pieces[i].script) freeScript(in, sc->pieces[i].script);
    in->scriptBytes -= sc->bytes;
    free(sc);
}

static int runScript(Interpreter *in, Script **slot, const char *text, size_t length);

// The error of going beyond the bound on held words: the same as going
// too deep.
TARVO_COLD static int depthError(Interpreter *in) {
    tarvoSetResult(in, TARVO_DEPTH_MESSAGE);
    return RC_ERR;
}

// The variable a piece names, in the current frame, or null.
static inline Variable *pieceVariable(Interpreter *in, Piece *pc) {
    CallFrame *f = in->currentFrame;
    if (pc->frameSerial == f->serial) return pc->var;
    Variable *v = findVariable(in, pc->text, pc->length);
    if (v) {
        pc->var = v;
        pc->frameSerial = f->serial;
    }
    return v;
}

// Builds a word of more than one piece, or of one that is not literal text.
static inline int buildWord(Interpreter *in, EvalScratch *s, const Word *w) {
    startWord(s);
    for (Piece *pc = w->pieces; pc < w->pieces + w->pieceCount; pc++) {
        if (pc->kind == PIECE_TEXT) {
            appendToWord(s, pc->text, pc->length);
        } else if (pc->kind == PIECE_VAR) {
            Variable *v = pieceVariable(in, pc);
            if (!v) {
                setResultMessageN(in, "No such variable '%.*s'", pc->text, pc->length);
                return RC_ERR;
            }
            appendToWord(s, variableText(v), v->valueLen);
        } else {
            int rc = runScript(in, &pc->script, pc->text, pc->length);
            if (rc != RC_OK) return rc;
            appendToWord(s, resultText(in), in->resultLen);
        }
        if (heldBeyondBound(in, s)) return depthError(in);
    }
    return RC_OK;
}

static int runKindOf(const CommandEntry *e, const ScriptCommand *c);

// The words handed to a command a host registered are the command's to
// write while it runs: those still lying in the Script (a literal word is
// handed over from the Script's copy) are copied after the others into the
// level's storage.  The bytes held stay the same: what was counted as read
// is now counted as copied.
TARVO_COLD static void ownWords(EvalScratch *s) {
    uintptr_t from = (uintptr_t)s->text, to = from + s->used;
    for (int i = 0; i < s->argc; i++) {
        uintptr_t at = (uintptr_t)s->argv[i];
        if (s->text && at >= from && at < to) continue;
        size_t n = strlen(s->argv[i]) + 1;
        ensureText(s, s->used + n);
        // ensureText may have moved the block, and the words in it with it.
        from = (uintptr_t)s->text;
        memcpy(s->text + s->used, s->argv[i], n);
        s->argv[i] = s->text + s->used;
        s->used += n;
        to = from + s->used;
        s->asRead -= n;
    }
}

// Calls the command of a read script with the words built in s.
static inline int dispatchRead(Interpreter *in, EvalScratch *s, ScriptCommand *c) {
    finishWords(s);
    Word *words = c->words;
    char **argv = s->argv;
    CommandEntry *e = c->entry;
    if (!e) {
        e = getCommandN(in, argv[0], words[0].literal ? words[0].length : strlen(argv[0]));
        if (!e) {
            setResultMessage(in, "No such command '%s'", argv[0]);
            return RC_ERR;
        }
        // Commands are never removed or replaced, so a name once found
        // names the same command for the rest of the run.
        if (words[0].literal) {
            c->entry = e;
            c->run = runKindOf(e, c);
        }
    }
    if (!e->core) {
        ownWords(s);
        return e->handler(in, s->argc, s->argv, e->privateData);
    }
    in->siteArgv = argv;
    in->siteWords = words;
    int rc = e->handler(in, s->argc, argv, e->privateData);
    in->siteArgv = NULL;
    return rc;
}

// A command starts with no words.
static inline void startCommand(EvalScratch *s, const ScriptCommand *c) {
    if ((int)c->wordCount > s->slots) growSlots(s, (int)c->wordCount);
    s->argc = 0;
    s->used = 0;
    s->asRead = 0;
}

// Builds the words of command c in s.
static inline int buildWords(Interpreter *in, EvalScratch *s, ScriptCommand *c) {
    startCommand(s, c);
    for (Word *w = c->words; w < c->words + c->wordCount; w++) {
        if (w->literal) {
            chargeWordBytes(w->length);
            s->argv[s->argc++] = (char *)w->literal;
            s->asRead += w->length + 1;
            if (heldBeyondBound(in, s)) return depthError(in);
            continue;
        }
        int rc = buildWord(in, s, w);
        if (rc != RC_OK) return rc;
    }
    return RC_OK;
}

// Commands run in place.  Once the command a literal name names is known,
// the arithmetic commands, set with a literal name and return do their work
// without building argv: a word that is one literal, one variable or one
// bracket is used where it lies (the literal in the Script, the value in
// the variable, the bracket's value in the result), and a number read from
// a literal or a variable is kept with it.  The command's own routine then
// does the work, the same routine its procedure calls with the words built
// (mathOf, setOf, returnOf).  Everything else is as if the words had been
// built: the same substitutions in the same order, the same messages, the
// same bytes held and charged.

static int tarvoCommandMath(Interpreter *in, int argc, char **argv, void *);
static int tarvoCommandSet(Interpreter *in, int argc, char **argv, void *);
static int tarvoCommandReturn(Interpreter *in, int argc, char **argv, void *);
static inline int mathOf(Interpreter *in, int op, int64_t a, int64_t b);
static int setOf(Interpreter *in, EvalScratch *s, const char *name, size_t nameLength, Piece *found);
static int returnOf(Interpreter *in, EvalScratch *s);
static int ifOf(Interpreter *in, int argc, Word *words, char **argv);
static int tarvoCommandIf(Interpreter *in, int argc, char **argv, void *);
static int tarvoCommandCallProc(Interpreter *in, int argc, char **argv, void *privateData);
static void pushFrame(Interpreter *in);
static void bindParameter(Interpreter *in, const ParamName *p, const char *text, size_t length, bool known,
                          int64_t number);
static int runProcedureBody(Interpreter *in, ProcedureDef *def);

// Whether every word of c is one literal piece.
static bool allLiteral(const ScriptCommand *c) {
    for (uint32_t i = 0; i < c->wordCount; i++)
        if (!c->words[i].literal) return false;
    return true;
}

static int runKindOf(const CommandEntry *e, const ScriptCommand *c) {
    int words = (int)c->wordCount;
    if (e->handler == tarvoCommandIf && (words == IF_WORDS || words == IF_ELSE_WORDS) && allLiteral(c))
        return RUN_IF;
    if (e->handler == tarvoCommandCallProc && words - 1 == ((const ProcedureDef *)e->privateData)->paramCount)
        return RUN_PROC;
    if (e->handler == tarvoCommandMath && words == MATH_WORDS) return RUN_MATH;
    if (e->handler == tarvoCommandSet && words == SET_WORDS && c->words[1].literal) return RUN_SET;
    if (e->handler == tarvoCommandReturn && words >= RETURN_WORDS_MIN && words <= RETURN_WORDS_MAX)
        return RUN_RETURN;
    return RUN_CALL;
}

// What the result reads as a number.
static inline int64_t resultNumber(Interpreter *in) {
    if (!in->resultNumberKnown) {
        in->resultNumber = readNumber(in->result);
        in->resultNumberKnown = true;
    }
    return in->resultNumber;
}

// A word used where it lies starts as an empty word would (its NUL), and
// each piece of it is held and charged as if joined to it.
static inline void startWordAsRead(EvalScratch *s) {
    s->argc++;
    s->asRead++;
}

static inline bool holdAsRead(Interpreter *in, EvalScratch *s, size_t n) {
    chargeWordBytes(n);
    s->asRead += n;
    return !heldBeyondBound(in, s);
}

TARVO_COLD static int noSuchVariable(Interpreter *in, const Piece *pc) {
    setResultMessageN(in, "No such variable '%.*s'", pc->text, pc->length);
    return RC_ERR;
}

// The word after the command name that a command run in place uses: where
// its value lies, in in->placeText and in->placeLength, with in->placeVar
// the variable when it is one's value; a bracket's value lies in the
// result.  A word of other pieces is built in s.  The caller reads the
// place at once; it is kept off the stack, which a recursing script
// deepens by every byte kept there.
#define IN_PLACE_INLINE static inline __attribute__((always_inline))

// The place of a word's value, for wordInPlace; RC_OK.
IN_PLACE_INLINE int setPlace(Interpreter *in, const char *text, size_t length, Variable *var) {
    in->placeText = text;
    in->placeLength = length;
    in->placeVar = var;
    return RC_OK;
}

IN_PLACE_INLINE int wordInPlace(Interpreter *in, EvalScratch *s, Word *w) {
    if (w->literal) {
        startWordAsRead(s);
        if (!holdAsRead(in, s, w->length)) return depthError(in);
        return setPlace(in, w->literal, w->length, NULL);
    }
    Piece *pc = w->pieces;
    if (w->pieceCount == 1 && pc->kind == PIECE_VAR) {
        Variable *v = pieceVariable(in, pc);
        if (!v) return noSuchVariable(in, pc);
        startWordAsRead(s);
        if (!holdAsRead(in, s, v->valueLen)) return depthError(in);
        return setPlace(in, v->value, v->valueLen, v);
    }
    if (w->pieceCount == 1 && pc->kind == PIECE_SCRIPT) {
        startWordAsRead(s);
        int rc = runScript(in, &pc->script, pc->text, pc->length);
        if (rc != RC_OK) return rc;
        if (!holdAsRead(in, s, in->resultLen)) return depthError(in);
        return setPlace(in, in->result, in->resultLen, NULL);
    }
    int rc = buildWord(in, s, w);
    if (rc != RC_OK) return rc;
    const char *at = s->argv[s->argc - 1];
    return setPlace(in, at, (size_t)(s->text + s->used - 1 - at), NULL);
}

// An operand of arithmetic: what word w reads as.
IN_PLACE_INLINE int operandInPlace(Interpreter *in, EvalScratch *s, Word *w, int64_t *out) {
    int rc = wordInPlace(in, s, w);
    if (rc != RC_OK) return rc;
    Variable *v = in->placeVar;
    if (w->literal) {
        if (!w->numberKnown) {
            w->number = readNumber(w->literal);
            w->numberKnown = true;
        }
        *out = w->number;
    } else if (v) {
        if (!v->numberKnown) {
            v->number = readNumber(v->value);
            v->numberKnown = true;
        }
        *out = v->number;
    } else if (in->placeText == in->result) {
        *out = resultNumber(in);
    } else {
        *out = readNumber(in->placeText);
    }
    return RC_OK;
}

// The command name, a literal, held as the first word.
static inline int nameInPlace(Interpreter *in, EvalScratch *s, const ScriptCommand *c) {
    // No argv is handed out, so no slots are made for one; a word built
    // in s makes its own (startWord).
    s->argc = 0;
    s->used = 0;
    s->asRead = 0;
    startWordAsRead(s);
    return holdAsRead(in, s, c->words[0].length) ? RC_OK : depthError(in);
}

IN_PLACE_INLINE int runMath(Interpreter *in, EvalScratch *s, ScriptCommand *c) {
    int rc = nameInPlace(in, s, c);
    int64_t left, right;
    if (rc == RC_OK) rc = operandInPlace(in, s, &c->words[1], &left);
    if (rc == RC_OK) rc = operandInPlace(in, s, &c->words[2], &right);
    if (rc == RC_OK) rc = mathOf(in, (int)(intptr_t)c->entry->privateData, left, right);
    return rc;
}

// set with a literal name; the variable found for the name is kept in the
// name's piece, with the frame's serial, as for a variable piece.
__attribute__((noinline)) static int runSet(Interpreter *in, EvalScratch *s, ScriptCommand *c) {
    int rc = nameInPlace(in, s, c);
    if (rc != RC_OK) return rc;
    Word *name = &c->words[1];
    startWordAsRead(s);
    if (!holdAsRead(in, s, name->length)) return depthError(in);
    rc = wordInPlace(in, s, &c->words[2]);
    if (rc != RC_OK) return rc;
    return setOf(in, s, name->literal, name->length, name->pieces);
}

// if with literal words: they are held as read, and the condition and
// bodies run from their kept read forms.
__attribute__((noinline)) static int runIf(Interpreter *in, EvalScratch *s, ScriptCommand *c) {
    int rc = nameInPlace(in, s, c);
    for (uint32_t i = 1; rc == RC_OK && i < c->wordCount; i++) {
        startWordAsRead(s);
        if (!holdAsRead(in, s, c->words[i].length)) rc = depthError(in);
    }
    if (rc != RC_OK) return rc;
    return ifOf(in, (int)c->wordCount, c->words, NULL);
}

// Makes room for at least count arguments, keeping those of the calls
// below (argumentsUsed of them).
TARVO_COLD static void growArguments(Interpreter *in, int count) {
    int slots = in->argumentSlots ? in->argumentSlots * 2 : 4;
    while (slots < count) slots *= 2;
    ProcArgument *fresh = (ProcArgument *)tarvo_malloc((size_t)slots * sizeof *fresh);
    if (in->argumentsUsed > 0) memcpy(fresh, in->arguments, (size_t)in->argumentsUsed * sizeof *fresh);
    free(in->arguments);
    in->arguments = fresh;
    in->argumentSlots = slots;
}

// Takes the value of word w as an argument, held and charged as the word
// built for argv would be: a literal where it lies, a number without its
// text, anything else copied into s.  It goes to slot of the arguments,
// whose array a bracket may move (a call inside takes its arguments
// above), so the slot is found again after one runs.
static inline int takeArgument(Interpreter *in, EvalScratch *s, Word *w, int slot) {
    ProcArgument *a = &in->arguments[slot];
    a->numberKnown = false;
    if (w->literal) {
        startWordAsRead(s);
        if (!holdAsRead(in, s, w->length)) return depthError(in);
        a->kind = ARGUMENT_AS_READ;
        a->text = w->literal;
        a->length = w->length;
        a->numberKnown = w->numberKnown;
        a->number = w->number;
        return RC_OK;
    }
    Piece *pc = w->pieces;
    if (w->pieceCount == 1 && pc->kind == PIECE_VAR) {
        Variable *v = pieceVariable(in, pc);
        if (v && v->valueStale) {
            startWordAsRead(s);
            if (!holdAsRead(in, s, v->valueLen)) return depthError(in);
            a->kind = ARGUMENT_NUMBER;
            a->length = v->valueLen;
            a->numberKnown = true;
            a->number = v->number;
            return RC_OK;
        }
        if (v && v->numberKnown) {
            a->numberKnown = true;
            a->number = v->number;
        }
    } else if (w->pieceCount == 1 && pc->kind == PIECE_SCRIPT) {
        // The word's NUL is held while the bracket runs, as for a built word.
        startWordAsRead(s);
        int rc = runScript(in, &pc->script, pc->text, pc->length);
        if (rc != RC_OK) return rc;
        a = &in->arguments[slot];
        if (in->resultStale) {
            if (!holdAsRead(in, s, in->resultLen)) return depthError(in);
            a->kind = ARGUMENT_NUMBER;
            a->length = in->resultLen;
            a->numberKnown = true;
            a->number = in->resultNumber;
            return RC_OK;
        }
        // The text is copied: the NUL held as read is held as copied.
        s->argc--;
        s->asRead--;
        startWord(s);
        appendToWord(s, in->result, in->resultLen);
        if (heldBeyondBound(in, s)) return depthError(in);
        a->numberKnown = in->resultNumberKnown;
        a->number = in->resultNumber;
        a->kind = ARGUMENT_COPIED;
        a->offset = (size_t)(s->argv[s->argc - 1] - s->text);
        a->length = in->resultLen;
        return RC_OK;
    }
    int rc = buildWord(in, s, w);
    if (rc != RC_OK) return rc;
    a = &in->arguments[slot];
    a->kind = ARGUMENT_COPIED;
    a->offset = (size_t)(s->argv[s->argc - 1] - s->text);
    a->length = s->used - 1 - a->offset;
    return RC_OK;
}

// A procedure called with as many words as it has parameters: the
// arguments are taken in the caller's frame, then bound in the new one
// as the procedure's command binds its words (bindParameter), and the
// body runs as for that command (runProcedureBody).
IN_PLACE_INLINE int callProcedure(Interpreter *in, EvalScratch *s, ScriptCommand *c) {
    int rc = nameInPlace(in, s, c);
    if (rc != RC_OK) return rc;
    int count = (int)c->wordCount - 1;
    int first = in->argumentsUsed;
    if (first + count > in->argumentSlots) growArguments(in, first + count);
    // The slots are this call's before any argument is taken.
    in->argumentsUsed = first + count;
    for (int i = 0; i < count; i++) {
        rc = takeArgument(in, s, &c->words[i + 1], first + i);
        if (rc != RC_OK) {
            in->argumentsUsed = first;
            return rc;
        }
    }
    ProcedureDef *def = (ProcedureDef *)c->entry->privateData;
    pushFrame(in);
    for (int i = 0; i < count; i++) {
        const ProcArgument *a = &in->arguments[first + i];
        const char *text = a->kind == ARGUMENT_AS_READ ? a->text : a->kind == ARGUMENT_COPIED ? s->text + a->offset : NULL;
        bindParameter(in, &def->params[i], text, a->length, a->numberKnown, a->number);
    }
    in->argumentsUsed = first;
    return runProcedureBody(in, def);
}

// The call as runCommand makes it; runProcedureLevel makes the same call
// as a level of its own.
__attribute__((noinline)) static int runProcedure(Interpreter *in, EvalScratch *s, ScriptCommand *c) {
    return callProcedure(in, s, c);
}

IN_PLACE_INLINE int runReturn(Interpreter *in, EvalScratch *s, ScriptCommand *c) {
    int rc = nameInPlace(in, s, c);
    if (rc != RC_OK) return rc;
    rc = c->wordCount == 1 ? setPlace(in, "", 0, NULL) : wordInPlace(in, s, &c->words[1]);
    if (rc != RC_OK) return rc;
    return returnOf(in, s);
}

// A command whose name is a literal, met before its command is known: the
// command is looked up before its words are built, so that it runs in
// place from its first run on, and a recursing procedure's first descent
// makes no argv at the levels that need none.  Commands are never removed,
// so a command found now is the one found after the words are built; one
// not found yet is looked up again then, for a substitution may define it.
// Answers how the command is run.
TARVO_COLD static int findCommandFirst(Interpreter *in, ScriptCommand *c) {
    const Word *name = &c->words[0];
    if (!name->literal) return RUN_CALL;
    CommandEntry *e = getCommandN(in, name->literal, name->length);
    if (e) {
        c->entry = e;
        c->run = runKindOf(e, c);
    }
    return c->run;
}

// Runs one command of a read script at level s: the evaluator's one way
// of running a command.
static inline int runCommand(Interpreter *in, EvalScratch *s, ScriptCommand *c) {
    int run = c->run;
    if (run == RUN_CALL && !c->entry) run = findCommandFirst(in, c);
    switch (run) {
    case RUN_MATH: return runMath(in, s, c);
    case RUN_SET: return runSet(in, s, c);
    case RUN_RETURN: return runReturn(in, s, c);
    case RUN_IF: return runIf(in, s, c);
    case RUN_PROC: return runProcedure(in, s, c);
    default: {
        int rc = buildWords(in, s, c);
        if (rc == RC_OK) rc = dispatchRead(in, s, c);
        return rc;
    }
    }
}

// The record of a new level, one deeper, after enterEval.
static inline EvalScratch *openLevel(Interpreter *in) {
    EvalScratch *up = &in->scratch[in->evalDepth];
    EvalScratch *s = &in->scratch[++in->evalDepth];
    startHeldBound(in, s, up);
    return s;
}

// Runs a kept Script of length bytes, after enterEval.  Stops at the first
// command or substitution that does not answer RC_OK and passes that code
// up.
// A kept Script runs only from within a command, never as the outermost
// level.
static int runReadScript(Interpreter *in, Script *sc) {
    EvalScratch *s = openLevel(in);
    int rc = RC_OK;
    for (ScriptCommand *c = sc->commands; c->wordCount; c++) {
        rc = runCommand(in, s, c);
        if (rc != RC_OK) break;
    }
    leaveEval(in, s);
    return rc;
}

// runReadScript for a kept Script of one command that runs as arithmetic
// (a loop's condition, most often) or as a procedure call (a bracket that
// calls one, as recursion does): the same level and the same routine
// runCommand would choose, without the walk along the commands and the
// choice of how to run one.  A recursing procedure's descent then stacks
// one function frame fewer per call.
__attribute__((noinline)) static int runMathLevel(Interpreter *in, ScriptCommand *c) {
    EvalScratch *s = openLevel(in);
    int rc = runMath(in, s, c);
    leaveEval(in, s);
    return rc;
}

__attribute__((noinline)) static int runProcedureLevel(Interpreter *in, ScriptCommand *c) {
    EvalScratch *s = openLevel(in);
    int rc = callProcedure(in, s, c);
    leaveEval(in, s);
    return rc;
}

// Runs a text that is not kept, reading it one command at a time, after
// enterEval; as runReadScript otherwise.
TARVO_COLD static int runCommandByCommand(Interpreter *in, const char *text, size_t length) {
    if (in->evalDepth == 0) {
        in->outermostLength = length;
        in->heldRoomFloor = TARVO_HELD_FACTOR * length + TARVO_HELD_ALLOWANCE;
    }
    EvalScratch *s = openLevel(in);
    ParserState p;
    initParserN(&p, text, (int32_t)length);
    int rc = RC_OK;
    for (Script *sc; (sc = readNextCommand(in, &p)) != NULL;) {
        rc = runCommand(in, s, sc->commands);
        freeScript(in, sc);
        if (rc != RC_OK) break;
    }
    leaveEval(in, s);
    return rc;
}

// Runs a text that nothing keeps, given as a counted piece of text; it must
// not change while it runs.
static int runTextOnce(Interpreter *in, const char *text, size_t length) {
    int rc = enterEval(in, length);
    if (rc != RC_OK) return rc;
    return runCommandByCommand(in, text, length);
}

// Runs text through the Script in *slot, which is read from the text the
// first time, or, when it cannot be kept, one command at a time.
TARVO_COLD static int runScriptFirst(Interpreter *in, Script **slot, const char *text, size_t length) {
    int rc = enterEval(in, length);
    if (rc != RC_OK) return rc;
    if (!*slot) *slot = readScriptToKeep(in, text, length);
    if (!*slot) return runCommandByCommand(in, text, length);
    return runReadScript(in, *slot);
}

// The usual case inline; the first run of a text, and a level that needs a
// closer look at the depth bound, in runScriptFirst, whose frame recursion
// therefore rarely stacks up.  A kept Script's length passed the parser's
// bound at its first run.
static inline int runScript(Interpreter *in, Script **slot, const char *text, size_t length) {
    if (!*slot || in->evalDepth >= in->evalDepthOpen) return runScriptFirst(in, slot, text, length);
    int rc = startEval(in, length);
    if (rc != RC_OK) return rc;
    // A command that runs as arithmetic or as a call is a command, not the
    // record that ends the list, so a record follows it.
    ScriptCommand *c = (*slot)->commands;
    if (c[0].run == RUN_MATH && !c[1].wordCount) return runMathLevel(in, c);
    if (c[0].run == RUN_PROC && !c[1].wordCount) return runProcedureLevel(in, c);
    return runReadScript(in, *slot);
}

// For a command procedure: the words of its call as read, when the call
// came from a read script, else null.  Called first thing in the procedure.
static inline Word *takeSiteWords(Interpreter *in, char **argv) {
    Word *w = in->siteArgv == argv ? in->siteWords : NULL;
    in->siteArgv = NULL;
    return w;
}

// Runs word i of a call as a script: from its kept read form when it is a
// literal word of a read script, else as a text nothing keeps.  words are
// the words as read, or null; argv the words built, or null when word i is
// a literal of words.
static int evalWord(Interpreter *in, Word *words, char **argv, int i) {
    const char *text = argv ? argv[i] : words[i].literal;
    if (words && words[i].literal == text) return runScript(in, &words[i].script, text, words[i].length);
    return runTextOnce(in, text, strlen(text));
}

// The entry from outside, on whatever thread the host runs: the outermost
// level of an interpreter takes the stack bound of that thread.
int tarvoEval(Interpreter *in, const char *script) {
    if (in->evalDepth == 0) in->stackFloor = threadStackFloor();
    return runTextOnce(in, script, strlen(script));
}

// ---------------------------------------------------------------------------
// Core commands.

// Records a failed write to standard output (errno as the C library left
// it) and answers the error number.
static int noteWriteFailure(Interpreter *in) {
    in->writeErrno = errno ? errno : EIO;
    return in->writeErrno;
}

// Writes text and a line feed where the interpreter's output goes: standard
// output, or the host's output procedure in one call.  Answers 0, or the
// errno value of the failure.  The line is taken from the interpreter while
// the procedure runs, so that a puts the procedure itself causes (through
// tarvoEval) builds its line elsewhere; one line is kept for the next puts
// unless it has grown beyond TARVO_KEEP_MAX.
static int writeOutputLine(Interpreter *in, const char *text) {
    if (!in->outputProc) return puts(text) == EOF ? noteWriteFailure(in) : 0;
    size_t n = strlen(text);
    char *line = in->outputLine;
    size_t cap = in->outputCap;
    in->outputLine = NULL;
    in->outputCap = 0;
    fitFresh(&line, &cap, n + 1);
    memcpy(line, text, n);
    line[n] = '\n';
    int error = in->outputProc(in->outputData, line, n + 1);
    if (in->outputLine || cap > TARVO_KEEP_MAX) {
        free(line);
    } else {
        in->outputLine = line;
        in->outputCap = cap;
    }
    return error;
}

void tarvoSetOutputProc(Interpreter *in, TarvoOutputProc proc, void *data) {
    in->outputProc = proc;
    in->outputData = data;
}

TARVO_COLD static int divisionByZero(Interpreter *in) {
    tarvoSetResult(in, "Division by zero");
    return RC_ERR;
}

// The ten operators, told apart by the name they were called under: each
// name's command has its operator (MathOperator) as its private data.
// Sums, differences and products wrap modulo 2^64 (computed unsigned); the
// one quotient that does not fit, the most negative number divided by -1,
// wraps the same way to the most negative number.
static inline __attribute__((always_inline)) int mathOf(Interpreter *in, int op, int64_t a, int64_t b) {
    int64_t c;
    switch (op) {
    case MATH_ADD: c = (int64_t)((uint64_t)a + (uint64_t)b); break;
    case MATH_SUBTRACT: c = (int64_t)((uint64_t)a - (uint64_t)b); break;
    case MATH_MULTIPLY: c = (int64_t)((uint64_t)a * (uint64_t)b); break;
    case MATH_DIVIDE:
        if (b == 0) return divisionByZero(in);
        c = (a == INT64_MIN && b == -1) ? INT64_MIN : a / b;
        break;
    // A comparison answers 0 or 1, whose text is TRUTH_TEXT_LENGTH long.
    case MATH_GREATER: setResultNumberOf(in, a > b, TRUTH_TEXT_LENGTH); return RC_OK;
    case MATH_GREATER_EQUAL: setResultNumberOf(in, a >= b, TRUTH_TEXT_LENGTH); return RC_OK;
    case MATH_LESS: setResultNumberOf(in, a < b, TRUTH_TEXT_LENGTH); return RC_OK;
    case MATH_LESS_EQUAL: setResultNumberOf(in, a <= b, TRUTH_TEXT_LENGTH); return RC_OK;
    case MATH_EQUAL: setResultNumberOf(in, a == b, TRUTH_TEXT_LENGTH); return RC_OK;
    default: setResultNumberOf(in, a != b, TRUTH_TEXT_LENGTH); return RC_OK;
    }
    setResultNumber(in, c);
    return RC_OK;
}

static int tarvoCommandMath(Interpreter *in, int argc, char **argv, void *privateData) {
    if (argc != MATH_WORDS) return tarvoArityErr(in, argv[0]);
    int64_t a = readNumber(argv[1]);
    int64_t b = readNumber(argv[2]);
    return mathOf(in, (int)(intptr_t)privateData, a, b);
}

// What the value at the place reads as, when that is known without reading
// it: from the variable it is the value of, or from the result.
static inline bool placeNumber(const Interpreter *in, int64_t *number) {
    if (in->placeVar && in->placeVar->numberKnown) {
        *number = in->placeVar->number;
        return true;
    }
    if (in->placeText == in->result && in->resultNumberKnown) {
        *number = in->resultNumber;
        return true;
    }
    return false;
}

// Whether the value at the place is a number whose text is not written.
static inline bool placeTextless(const Interpreter *in) {
    return (in->placeVar && in->placeVar->valueStale) || (in->placeText == in->result && in->resultStale);
}

// Makes the value at the place the result.  holder, when not null, is a
// variable that holds the value now, text the value where it lies now (the
// place may have been moved from).  When the value was built at the start
// of s, the level's word storage (no words of the command were copied
// before it), its block becomes the result, and the old result's block the
// word storage, instead of a copy.
static inline void resultFromPlace(Interpreter *in, EvalScratch *s, const Variable *holder, const char *text,
                                   size_t length, bool known, int64_t number) {
    if (in->placeText == in->result) return;
    if (s && in->placeText == s->text) {
        char *block = in->result;
        size_t cap = in->resultCap;
        in->result = s->text;
        in->resultCap = s->cap;
        in->resultLen = length;
        in->resultNumberKnown = false;
        in->resultStale = false;
        s->text = block;
        s->cap = cap;
        return;
    }
    if (holder && holder->valueStale) {
        setResultNumber(in, holder->number);
        return;
    }
    setResultN(in, text, length);
    if (known) {
        in->resultNumberKnown = true;
        in->resultNumber = number;
    }
}

// set: the variable of that name in the current frame takes the value at
// the place, and so does the result.  found, when not null, is the piece
// of a literal name, which keeps the variable found for it with the
// frame's serial, as a variable piece does.  s is the level whose storage
// the value may lie in, or null.
static int setOf(Interpreter *in, EvalScratch *s, const char *name, size_t nameLength, Piece *found) {
    const char *text = in->placeText;
    size_t length = in->placeLength;
    int64_t number = 0;
    bool known = placeNumber(in, &number);
    bool textless = placeTextless(in);
    Variable *target;
    if (found && found->frameSerial == in->currentFrame->serial) {
        target = found->var;
    } else {
        target = getVarN(in, name, nameLength);
        if (!target) target = linkVariable(in, name, nameLength);  // its value is stored below
        if (found) {
            found->var = target;
            found->frameSerial = in->currentFrame->serial;
        }
    }
    if (textless) {
        storeNumber(target, number, length);
    } else {
        storeValue(target, text, length);
        if (known) {
            target->numberKnown = true;
            target->number = number;
        }
    }
    // text may be the target's own value (set x $x), which stays put; the
    // copy in the target is where the value surely lies now.
    resultFromPlace(in, s, target, target->value, target->valueLen, known, number);
    return RC_OK;
}

static int tarvoCommandSet(Interpreter *in, int argc, char **argv, void *) {
    if (argc != SET_WORDS) return tarvoArityErr(in, argv[0]);
    setPlace(in, argv[2], strlen(argv[2]), NULL);
    return setOf(in, NULL, argv[1], strlen(argv[1]), NULL);
}

// A failed write stops the script: the message names the system's reason,
// and the shell reports the failure and ends (see tarvoRunPrompt).
static int tarvoCommandPuts(Interpreter *in, int argc, char **argv, void *) {
    if (argc != 2) return tarvoArityErr(in, argv[0]);
    int error = writeOutputLine(in, argv[1]);
    if (error) {
        setResultMessage(in, "write: %s", strerror(error));
        return RC_ERR;
    }
    return RC_OK;
}

// if: runs word 1 as the condition, then word 2 when it yields other than
// 0, or word 4 with five words (word 3, "else", is not examined).  words
// are the words as read, or null; argv the words built, or null when every
// word is a literal of words.
static int ifOf(Interpreter *in, int argc, Word *words, char **argv) {
    int rc = evalWord(in, words, argv, 1);
    if (rc != RC_OK) return rc;
    if (resultNumber(in) != 0) return evalWord(in, words, argv, 2);
    if (argc == IF_ELSE_WORDS) return evalWord(in, words, argv, 4);
    return RC_OK;
}

static int tarvoCommandIf(Interpreter *in, int argc, char **argv, void *) {
    Word *words = takeSiteWords(in, argv);
    if (argc != IF_WORDS && argc != IF_ELSE_WORDS) return tarvoArityErr(in, argv[0]);
    return ifOf(in, argc, words, argv);
}

static int tarvoCommandWhile(Interpreter *in, int argc, char **argv, void *) {
    Word *words = takeSiteWords(in, argv);
    if (argc != 3) return tarvoArityErr(in, argv[0]);
    for (;;) {
        int rc = evalWord(in, words, argv, 1);
        if (rc != RC_OK) return rc;
        if (resultNumber(in) == 0) return RC_OK;
        rc = evalWord(in, words, argv, 2);
        if (rc == RC_BREAK) return RC_OK;
        if (rc != RC_OK && rc != RC_CONTINUE) return rc;
    }
}

static int tarvoCommandRetCodes(Interpreter *in, int argc, char **argv, void *) {
    if (argc != 1) return tarvoArityErr(in, argv[0]);
    return strcmp(argv[0], "break") == 0 ? RC_BREAK : RC_CONTINUE;
}

// ---------------------------------------------------------------------------
// Procedures.

// Splits the parameter list at spaces only: runs of spaces and spaces at
// either end separate nothing; a tab or line feed is part of a name.
// Counts the names when names is null, else fills it too.
static int splitParameters(const char *list, ParamName *names) {
    int count = 0;
    const char *s = list;
    for (;;) {
        while (*s == ' ') s++;
        if (!*s) return count;
        const char *e = s;
        while (*e && *e != ' ') e++;
        if (names) {
            names[count].name = s;
            names[count].length = (size_t)(e - s);
            names[count].sameAs = -1;
            for (int i = 0; i < count && names[count].sameAs < 0; i++)
                if (names[i].length == names[count].length && memcmp(names[i].name, s, names[i].length) == 0)
                    names[count].sameAs = i;
        }
        count++;
        s = e;
    }
}

// Binds the parameter names to the call's words in the current frame, in
// order (a name given twice takes the later word).  Answers false when the
// counts differ; nothing is bound then, which the frame's dropping makes
// the same as binding the names that fit.
// The frame is new, so a name is looked up only when an earlier
// parameter has it (sameAs, found at definition): the variable that
// parameter made is the one bound again.
// A parameter takes its value in the current frame: text of that length,
// or, when text is null, the number whose text is that long.  known says
// whether number is what the text reads as.
static void bindParameter(Interpreter *in, const ParamName *p, const char *text, size_t length, bool known,
                          int64_t number) {
    Variable *v = p->sameAs < 0 ? NULL : getVarN(in, p->name, p->length);
    if (!v) v = linkVariable(in, p->name, p->length);
    if (!text) {
        storeNumber(v, number, length);
        return;
    }
    storeValue(v, text, length);
    if (known) {
        v->numberKnown = true;
        v->number = number;
    }
}

static bool bindParameters(Interpreter *in, const ProcedureDef *def, int argc, char **argv) {
    if (def->paramCount != argc - 1) return false;
    for (int i = 0; i < def->paramCount; i++) bindParameter(in, &def->params[i], argv[i + 1], strlen(argv[i + 1]), false, 0);
    return true;
}

// Makes a new frame, with no variables, the current one.
static void pushFrame(Interpreter *in) {
    CallFrame *f = newFrame(in);
    f->callerFrame = in->currentFrame;
    in->currentFrame = f;
}

// Pushes the frame of a call and binds its parameters; answers false, the
// frame popped again and the message set, when the word count is wrong.
// Kept out of line, so that a recursing procedure's stack holds only what
// the call needs while its body runs.
__attribute__((noinline)) static bool enterProcedure(Interpreter *in, ProcedureDef *def, int argc, char **argv) {
    pushFrame(in);
    if (!bindParameters(in, def, argc, argv)) {
        setResultMessage(in, "Proc '%s' called with wrong arg num", argv[0]);
        tarvoDropCallFrame(in);
        return false;
    }
    return true;
}

// Runs the body of a procedure whose frame is pushed and bound, and pops
// the frame: a return ends the call normally.
static int runProcedureBody(Interpreter *in, ProcedureDef *def) {
    int rc = runScript(in, &def->script, def->body, def->bodyLength);
    if (rc == RC_RETURN) rc = RC_OK;
    tarvoDropCallFrame(in);
    return rc;
}

static int tarvoCommandCallProc(Interpreter *in, int argc, char **argv, void *privateData) {
    ProcedureDef *def = (ProcedureDef *)privateData;
    if (!enterProcedure(in, def, argc, argv)) return RC_ERR;
    return runProcedureBody(in, def);
}

TARVO_COLD static int tarvoCommandProc(Interpreter *in, int argc, char **argv, void *) {
    if (argc != 4) return tarvoArityErr(in, argv[0]);
    ProcedureDef *def = (ProcedureDef *)tarvo_malloc(sizeof *def);
    def->paramList = tarvo_strdup(argv[2]);
    def->body = tarvo_strdup(argv[3]);
    def->bodyLength = strlen(def->body);
    def->script = NULL;
    def->paramCount = splitParameters(def->paramList, NULL);
    def->params = (ParamName *)tarvo_malloc((size_t)def->paramCount * sizeof *def->params);
    splitParameters(def->paramList, def->params);
    int rc = registerCommand(in, argv[1], tarvoCommandCallProc, def, true);
    if (rc != RC_OK) {
        free(def->paramList);
        free(def->body);
        free(def->params);
        free(def);
    }
    return rc;
}

// return: the value at the place becomes the result.
static int returnOf(Interpreter *in, EvalScratch *s) {
    int64_t number = 0;
    bool known = placeNumber(in, &number);
    resultFromPlace(in, s, in->placeVar, in->placeText, in->placeLength, known, number);
    return RC_RETURN;
}

static int tarvoCommandReturn(Interpreter *in, int argc, char **argv, void *) {
    if (argc < RETURN_WORDS_MIN || argc > RETURN_WORDS_MAX) return tarvoArityErr(in, argv[0]);
    const char *value = argc == RETURN_WORDS_MAX ? argv[1] : "";
    setPlace(in, value, strlen(value), NULL);
    return returnOf(in, NULL);
}

// The names of the operators, by MathOperator.
static const char *const mathCommandNames[MATH_OPERATORS] = {"+", "-", "*", "/", ">", ">=", "<", "<=", "==", "!="};

static const struct {
    const char *name;
    CommandProc handler;
} coreCommands[] = {
    {"set", tarvoCommandSet},           {"puts", tarvoCommandPuts},
    {"if", tarvoCommandIf},             {"while", tarvoCommandWhile},
    {"break", tarvoCommandRetCodes},    {"continue", tarvoCommandRetCodes},
    {"proc", tarvoCommandProc},         {"return", tarvoCommandReturn},
};

TARVO_COLD void tarvoRegisterCoreCommands(Interpreter *in) {
    for (int i = 0; i < MATH_OPERATORS; i++)
        registerCommand(in, mathCommandNames[i], tarvoCommandMath, (void *)(intptr_t)i, true);
    for (size_t i = 0; i < sizeof coreCommands / sizeof coreCommands[0]; i++)
        registerCommand(in, coreCommands[i].name, coreCommands[i].handler, NULL, true);
}

// ---------------------------------------------------------------------------
// Shell: the program's two modes.  Not part of the library (TARVO_NO_MAIN),
// except in a test harness that drives the modes itself (TARVO_WITH_SHELL).
#if !defined(TARVO_NO_MAIN) || defined(TARVO_WITH_SHELL)

// Exit statuses of the shell.
enum { TARVO_EXIT_OK = 0, TARVO_EXIT_FAILURE = 1 };

// Reports the failed write to standard output recorded in the interpreter
// through the C library's error printer and answers the exit status.
static int reportWriteFailure(Interpreter *in) {
    errno = in->writeErrno;
    perror("write");
    return TARVO_EXIT_FAILURE;
}

// Whether a write to standard output that answered failed was the first:
// records its errno for the report.
static int failedWrite(Interpreter *in) {
    noteWriteFailure(in);
    return reportWriteFailure(in);
}

// What the prompt loop writes before each line.
static const char TARVO_PROMPT[] = "tarvo> ";

// Answer of evalPromptLine when the loop goes on.
enum { TARVO_PROMPT_GOES_ON = -1 };

// One line of the prompt loop, its line feed included when it had one:
// evaluated as a script of its own, its result printed with the code when
// not empty.  Answers TARVO_PROMPT_GOES_ON, or the exit status when a write
// to standard output failed.
static int evalPromptLine(Interpreter *in, const char *line) {
    int rc = tarvoEval(in, line);
    if (in->writeErrno) return reportWriteFailure(in);
    if (resultText(in)[0] && printf("[%d] %s\n", rc, in->result) < 0) return failedWrite(in);
    return TARVO_PROMPT_GOES_ON;
}

// The prompt loop: each line, whatever its length, is one script, and each
// non-empty result is printed with its code.  Answers the exit status: 0 at
// the end of input (or on a read error), 1 at the first write to standard
// output that fails, which ends the loop.
TARVO_COLD static int tarvoRunPrompt(Interpreter *in, FILE *input) {
    char *line = NULL;
    size_t cap = 0;
    for (;;) {
        if (fputs(TARVO_PROMPT, stdout) == EOF || fflush(stdout) == EOF) {
            free(line);
            return failedWrite(in);
        }
        errno = 0;
        if (getline(&line, &cap, input) < 0) {
            if (errno == ENOMEM) tarvo_oom();
            free(line);
            return TARVO_EXIT_OK;
        }
        int status = evalPromptLine(in, line);
        if (status != TARVO_PROMPT_GOES_ON) {
            free(line);
            return status;
        }
    }
}

// Runs script text (NUL-terminated) as one script; the result is printed
// only when the script did not end normally.  Answers the exit status: 1
// when the script answered RC_ERR or a write to standard output failed.
TARVO_COLD static int tarvoRunScript(Interpreter *in, const char *text) {
    int rc = tarvoEval(in, text);
    if (in->writeErrno) return reportWriteFailure(in);
    if (rc != RC_OK && printf("%s\n", resultText(in)) < 0) return failedWrite(in);
    return rc == RC_ERR ? TARVO_EXIT_FAILURE : TARVO_EXIT_OK;
}

// Reads the whole stream into a NUL-terminated heap block, or up to the
// first NUL byte, which ends the script anyway.  Answers NULL on a read
// error.
enum { TARVO_READ_FIRST = 2048 };  // bytes the buffer holds at first: most scripts are short

TARVO_COLD static char *readScript(FILE *f) {
    size_t cap = TARVO_READ_FIRST, used = 0;
    char *text = (char *)tarvo_malloc(cap + 1);
    for (;;) {
        size_t n = fread(text + used, 1, cap - used, f);
        bool nul = memchr(text + used, 0, n) != NULL;
        used += n;
        if (nul || used < cap) break;  // a NUL, the end of the file, or an error
        cap = grownCapacity(cap, cap + 1);
        text = (char *)tarvo_realloc(text, cap + 1);
    }
    if (ferror(f)) {
        free(text);
        return NULL;
    }
    text[used] = 0;
    return text;
}

// File mode: answers the exit status.  A file that opens but cannot be
// read (a directory, say) is reported like one that cannot be opened, not
// run as an empty script.
TARVO_COLD static int tarvoRunFile(Interpreter *in, const char *path) {
    FILE *f = fopen(path, "r");
    if (!f) {
        perror("open");
        return TARVO_EXIT_FAILURE;
    }
    char *text = readScript(f);
    if (!text) {
        perror("read");
        fclose(f);
        return TARVO_EXIT_FAILURE;
    }
    fclose(f);
    int status = tarvoRunScript(in, text);
    free(text);
    return status;
}
#endif

// ---------------------------------------------------------------------------
// Interpreters for a host program (tarvo.h).  The program itself uses one
// interpreter in static storage and never releases it.

size_t tarvoInterpSize(void) { return sizeof(Interpreter); }

TARVO_COLD Interpreter *tarvoNewInterp(void) {
    Interpreter *in = (Interpreter *)tarvo_malloc(sizeof *in);
    tarvoInitInterp(in);
    in->ownsRecord = true;
    return in;
}

// The text of a number kept without its text is written here: reading the
// result or a value changes nothing that can be seen, so the records stay
// const to the host.
const char *tarvoGetResult(const Interpreter *in, size_t *length) {
    if (length) *length = in->resultLen;
    return resultText(const_cast<Interpreter *>(in));
}

const char *tarvoVariableValue(const Variable *v) { return variableText(const_cast<Variable *>(v)); }

// Releases everything an interpreter holds: frames, variables, commands with
// their procedure definitions, word storage and the result, and the record
// when tarvoNewInterp made it.  Commands' private data other than procedure
// definitions is the host's.  Refused while an evaluation runs: its levels
// hold pointers into all of this.
TARVO_COLD int tarvoFreeInterp(Interpreter *in) {
    if (in->evalDepth > 0) {
        tarvoSetResult(in, "Cannot free an interpreter during its evaluation");
        return RC_ERR;
    }
    while (in->currentFrame->callerFrame) tarvoDropCallFrame(in);
    tarvoDropCallFrame(in);  // the global frame, onto the free list too
    for (Variable *v = in->freeVariables, *next; v; v = next) {
        next = v->next;
        if (v->nameCap) free(v->name);
        free(v->value);
        free(v);
    }
    for (CallFrame *f = in->freeFrames, *next; f; f = next) {
        next = f->callerFrame;
        free(f);
    }
    for (CommandEntry *c = in->commandList, *next; c; c = next) {
        next = c->next;
        if (c->handler == tarvoCommandCallProc) {
            ProcedureDef *def = (ProcedureDef *)c->privateData;
            free(def->paramList);
            free(def->body);
            free(def->params);
            if (def->script) freeScript(in, def->script);
            free(def);
        }
        free(c->name);
        free(c);
    }
    free(in->commandIndex);
    for (int i = 0; i < in->scratchReady; i++) {
        free(in->scratch[i].text);
        free(in->scratch[i].argv);
    }
    free(in->scratch);
    free(in->arguments);
    free(in->result);
    free(in->outputLine);
    if (in->ownsRecord) free(in);
    return RC_OK;
}

#ifndef TARVO_NO_MAIN
// ---------------------------------------------------------------------------
// The line editor of the prompt loop, used only when standard input and
// standard output are both terminals and the terminal answers its width;
// everywhere else the prompt loop reads as tarvoRunPrompt does.
//
// How data flows: readKey takes bytes from standard input through the
// editor's input buffer and turns them into one EditKey each (a control
// byte through controlBindings, an escape sequence through escapeBindings,
// anything else it does not know into EDIT_IGNORED).  editLine applies each
// key to the line and redraws the row through the output buffer, which goes
// to standard output in one write(2).  Bytes read ahead stay in the input
// buffer from one line to the next, so text pasted many lines at once is
// read key by key as if typed: one evaluation per line.
//
// While a line is read the terminal is in raw mode: no echo, no line
// discipline, no signals from keys (Ctrl-C arrives as a byte), no output
// processing.  The modes found before the line are put back before the
// line is handed over for evaluation (so the output of an evaluation meets
// the modes it meets without the editor), at the end of input, on a failed write, and when
// memory runs out while a line is read: the out-of-memory procedure ends the
// row and puts the modes back before the message is written and the process
// ends.  Nothing else ends the process while a line is read.  No signal is
// caught: the keys that would raise one arrive as bytes, and a signal sent
// from elsewhere ends the process as it would any program.  Modes are changed
// with TCSADRAIN, never with a flush, so that typed-ahead input survives.
//
// A line is shown on one row.  One longer than the row scrolls sideways to
// keep the cursor in view; the row's last column is left free so that the
// cursor never rests past the right edge.  Columns are counted one per
// UTF-8 character (bytes 0x80-0xBF that continue a character take none); a
// tab is kept in the line and shown as one blank.  An escape sequence is
// read to its end without a time limit: a lone Escape key pairs with the
// key after it, and the pair is ignored.
//
// History: every non-empty line entered since the start, in memory only
// (it takes no more than the text typed or pasted).  The line being typed
// is kept while older lines are shown; an edit made to a recalled line lasts until
// another line is shown, and a recalled line entered, edited or not, is
// added anew at the end.

enum {
    EDIT_DEFAULT_WIDTH = 80,   // columns when the terminal answers 0
    EDIT_INPUT_BUFFER = 256,   // bytes read from the terminal at once
    EDIT_SEQUENCE_MAX = 16,    // bytes after Escape compared; a longer sequence is unknown
};

// Bytes the editor writes to the terminal.
static const char EDIT_CLEAR_TO_END[] = "\x1b[K";
static const char EDIT_CLEAR_SCREEN[] = "\x1b[H\x1b[2J";
static const char EDIT_NEW_ROW[] = "\r\n";
static const char EDIT_CANCEL_MARK[] = "^C";
static const size_t EDIT_PROMPT_COLUMNS = sizeof TARVO_PROMPT - 1;

// What one key (a byte or an escape sequence) asks of the editor.
enum EditKey {
    EDIT_IGNORED,
    EDIT_INSERT,
    EDIT_ENTER,
    EDIT_LEFT,
    EDIT_RIGHT,
    EDIT_HOME,
    EDIT_END,
    EDIT_BACKSPACE,
    EDIT_DELETE,
    EDIT_KILL_TO_END,
    EDIT_KILL_TO_START,
    EDIT_KILL_WORD,
    EDIT_REDRAW_SCREEN,
    EDIT_SWAP,
    EDIT_HISTORY_BACK,
    EDIT_HISTORY_FORWARD,
    EDIT_CANCEL,
    EDIT_DELETE_OR_END,
    EDIT_INPUT_ENDED,  // end of input or a read error
};

// How reading one line ended.
enum EditOutcome { EDIT_LINE_READ, EDIT_INPUT_DONE, EDIT_WRITE_FAILED, EDIT_MODES_FAILED };

static constexpr unsigned char controlByte(char letter) { return (unsigned char)(letter & 0x1f); }
static const unsigned char EDIT_ESCAPE = 0x1b;
static const unsigned char EDIT_DEL = 0x7f;

struct ControlBinding {
    unsigned char byte;
    EditKey key;
};

// Control bytes with a meaning; every other byte below 0x20 is ignored.
static const ControlBinding controlBindings[] = {
    {controlByte('A'), EDIT_HOME},          {controlByte('B'), EDIT_LEFT},
    {controlByte('C'), EDIT_CANCEL},        {controlByte('D'), EDIT_DELETE_OR_END},
    {controlByte('E'), EDIT_END},           {controlByte('F'), EDIT_RIGHT},
    {controlByte('H'), EDIT_BACKSPACE},     {'\t', EDIT_INSERT},
    {'\n', EDIT_ENTER},                     {controlByte('K'), EDIT_KILL_TO_END},
    {controlByte('L'), EDIT_REDRAW_SCREEN}, {'\r', EDIT_ENTER},
    {controlByte('N'), EDIT_HISTORY_FORWARD}, {controlByte('P'), EDIT_HISTORY_BACK},
    {controlByte('T'), EDIT_SWAP},          {controlByte('U'), EDIT_KILL_TO_START},
    {controlByte('W'), EDIT_KILL_WORD},     {EDIT_DEL, EDIT_BACKSPACE},
};

struct EscapeBinding {
    const char *sequence;  // the bytes after Escape
    EditKey key;
};

// Escape sequences of the cursor keys, as terminals send them in their
// normal and in their application mode.
static const EscapeBinding escapeBindings[] = {
    {"[A", EDIT_HISTORY_BACK}, {"[B", EDIT_HISTORY_FORWARD}, {"[C", EDIT_RIGHT}, {"[D", EDIT_LEFT},
    {"[H", EDIT_HOME},         {"[F", EDIT_END},             {"[1~", EDIT_HOME}, {"[7~", EDIT_HOME},
    {"[4~", EDIT_END},         {"[8~", EDIT_END},            {"[3~", EDIT_DELETE},
    {"OA", EDIT_HISTORY_BACK}, {"OB", EDIT_HISTORY_FORWARD}, {"OC", EDIT_RIGHT}, {"OD", EDIT_LEFT},
    {"OH", EDIT_HOME},         {"OF", EDIT_END},
};

// A growing byte string; bytes[len] is kept 0 when bytes is set.
struct EditBuffer {
    char *bytes;
    size_t len, cap;
};

struct LineEditor {
    struct termios cooked;  // the modes found before the line, put back after it
    bool raw;               // the terminal is in raw mode now
    bool inputEnded;        // a read answered end of input or an error: no more are tried
    EditBuffer text;        // the line being edited
    size_t pos;             // the cursor: a byte offset into text, at a character's start
    size_t firstColumn;     // the line's column shown first on the row
    EditBuffer typed;       // the line being typed, kept while a history line is shown
    EditBuffer out;         // bytes for the terminal not yet written
    char **history;         // oldest first
    size_t historyCount, historyCap;
    size_t shown;           // the history line shown, or historyCount for the line being typed
    unsigned char input[EDIT_INPUT_BUFFER];
    size_t inputStart, inputEnd;  // the bytes of input not yet taken
};

// Static storage: reachable from the out-of-memory procedure, and like the
// interpreter never released.
static LineEditor editor;

static void reserveBytes(EditBuffer *b, size_t need) {
    if (need + 1 <= b->cap) return;
    b->cap = grownCapacity(b->cap, need + 1);
    b->bytes = (char *)tarvo_realloc(b->bytes, b->cap);
}

static void setBytes(EditBuffer *b, const char *bytes, size_t n) {
    reserveBytes(b, n);
    memmove(b->bytes, bytes, n);
    b->len = n;
    b->bytes[n] = 0;
}

static void appendBytes(EditBuffer *b, const char *bytes, size_t n) {
    reserveBytes(b, b->len + n);
    memcpy(b->bytes + b->len, bytes, n);
    b->len += n;
    b->bytes[b->len] = 0;
}

static void appendText(EditBuffer *b, const char *text) { appendBytes(b, text, strlen(text)); }

// Starts a line: empty, the cursor at its start, the line being typed shown.
static void resetLine(LineEditor *ed) {
    setBytes(&ed->text, "", 0);
    setBytes(&ed->typed, "", 0);
    ed->pos = 0;
    ed->firstColumn = 0;
    ed->shown = ed->historyCount;
}

// Modes.

static bool leaveRawMode(LineEditor *ed) {
    if (!ed->raw) return true;
    ed->raw = false;
    return tcsetattr(STDIN_FILENO, TCSADRAIN, &ed->cooked) == 0;
}

// The out-of-memory procedure of the edited prompt: the row of the line
// ended and the modes put back, by calls that allocate nothing, before the
// library writes its message and ends the process.
static void restoreModesOnOutOfMemory(void) {
    if (!editor.raw) return;
    if (write(STDOUT_FILENO, EDIT_NEW_ROW, sizeof EDIT_NEW_ROW - 1) < 0) {
        // The modes matter more; the message follows on standard error.
    }
    leaveRawMode(&editor);
}

static bool enterRawMode(LineEditor *ed) {
    if (tcgetattr(STDIN_FILENO, &ed->cooked) != 0) return false;
    struct termios raw = ed->cooked;
    raw.c_iflag &= ~(tcflag_t)(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_oflag &= ~(tcflag_t)OPOST;
    raw.c_lflag &= ~(tcflag_t)(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) != 0) return false;
    ed->raw = true;
    return true;
}

// Terminal input and output.

// The next input byte; false at the end of input or on a read error.
static bool readByte(LineEditor *ed, unsigned char *byte) {
    while (ed->inputStart == ed->inputEnd) {
        if (ed->inputEnded) return false;
        ssize_t n = read(STDIN_FILENO, ed->input, sizeof ed->input);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ed->inputEnded = true;
            return false;
        }
        ed->inputStart = 0;
        ed->inputEnd = (size_t)n;
    }
    *byte = ed->input[ed->inputStart++];
    return true;
}

// Gives back the byte readByte answered last, to be read again.
static void unreadByte(LineEditor *ed) { ed->inputStart--; }

// Writes the output buffer whole; false with errno set when a write fails.
static bool flushOut(LineEditor *ed) {
    size_t done = 0;
    while (done < ed->out.len) {
        ssize_t n = write(STDOUT_FILENO, ed->out.bytes + done, ed->out.len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += (size_t)n;
    }
    ed->out.len = 0;
    return true;
}

static size_t terminalWidth(void) {
    struct winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return EDIT_DEFAULT_WIDTH;
    return ws.ws_col;
}

// Keys.

static inline bool isSequenceByte(unsigned char b) { return b >= 0x20 && b <= 0x7e; }
static inline bool isParameterByte(unsigned char b) { return b >= 0x20 && b <= 0x3f; }
static inline bool isFinalByte(unsigned char b) { return b >= 0x40 && b <= 0x7e; }

static EditKey controlKey(unsigned char byte) {
    for (const ControlBinding &b : controlBindings)
        if (b.byte == byte) return b.key;
    return EDIT_IGNORED;
}

// The key of an escape sequence, Escape read already.  A sequence is "["
// with parameter bytes and one final byte, or "O" and one byte; Escape
// before any other printable byte is an Alt key.  A byte that cannot go on
// a sequence ends it unknown and is read again as a key of its own, so an
// Enter or an Escape is never swallowed.
static EditKey escapeKey(LineEditor *ed) {
    char seq[EDIT_SEQUENCE_MAX + 1];
    size_t n = 0;
    bool tooLong = false;
    unsigned char b;
    if (!readByte(ed, &b)) return EDIT_INPUT_ENDED;
    if (b != '[' && b != 'O') {
        if (!isSequenceByte(b)) unreadByte(ed);
        return EDIT_IGNORED;
    }
    seq[n++] = (char)b;
    bool introducer = b == '[';
    for (;;) {
        if (!readByte(ed, &b)) return EDIT_INPUT_ENDED;
        bool last = introducer ? isFinalByte(b) : isSequenceByte(b);
        if (!last && !(introducer && isParameterByte(b))) {
            unreadByte(ed);
            return EDIT_IGNORED;
        }
        if (n < EDIT_SEQUENCE_MAX) seq[n++] = (char)b;
        else tooLong = true;
        if (last) break;
    }
    seq[n] = 0;
    if (tooLong) return EDIT_IGNORED;
    for (const EscapeBinding &e : escapeBindings)
        if (strcmp(e.sequence, seq) == 0) return e.key;
    return EDIT_IGNORED;
}

// Reads one key; *byte is the byte to insert for EDIT_INSERT.
static EditKey readKey(LineEditor *ed, unsigned char *byte) {
    if (!readByte(ed, byte)) return EDIT_INPUT_ENDED;
    if (*byte == EDIT_ESCAPE) return escapeKey(ed);
    if (*byte < 0x20 || *byte == EDIT_DEL) return controlKey(*byte);
    return EDIT_INSERT;
}

// The line's characters.

static inline bool continuesCharacter(char c) { return ((unsigned char)c & 0xc0) == 0x80; }
static inline bool isBlankByte(char c) { return c == ' ' || c == '\t'; }

static size_t previousCharacter(const EditBuffer *t, size_t pos) {
    if (pos == 0) return 0;
    pos--;
    while (pos > 0 && continuesCharacter(t->bytes[pos])) pos--;
    return pos;
}

static size_t nextCharacter(const EditBuffer *t, size_t pos) {
    if (pos >= t->len) return t->len;
    pos++;
    while (pos < t->len && continuesCharacter(t->bytes[pos])) pos++;
    return pos;
}

static size_t columnsBetween(const EditBuffer *t, size_t from, size_t to) {
    size_t columns = 0;
    for (size_t i = from; i < to; i++)
        if (!continuesCharacter(t->bytes[i])) columns++;
    return columns;
}

// The offset COLUMNS characters after FROM, past the bytes that continue
// the last of them.
static size_t offsetAfterColumns(const EditBuffer *t, size_t from, size_t columns) {
    size_t i = from;
    for (; i < t->len; i++) {
        if (continuesCharacter(t->bytes[i])) continue;
        if (columns == 0) break;
        columns--;
    }
    return i;
}

static void eraseBytes(LineEditor *ed, size_t from, size_t to) {
    EditBuffer *t = &ed->text;
    memmove(t->bytes + from, t->bytes + to, t->len - to + 1);
    t->len -= to - from;
    if (ed->pos > to) ed->pos -= to - from;
    else if (ed->pos > from) ed->pos = from;
}

static void insertByte(LineEditor *ed, unsigned char byte) {
    EditBuffer *t = &ed->text;
    reserveBytes(t, t->len + 1);
    memmove(t->bytes + ed->pos + 1, t->bytes + ed->pos, t->len - ed->pos + 1);
    t->bytes[ed->pos++] = (char)byte;
    t->len++;
}

static void reverseBytes(char *from, char *to) {
    while (from + 1 < to) {
        char c = *from;
        *from++ = *--to;
        *to = c;
    }
}

// Ctrl-T: the character before the cursor changes places with the one
// under it and the cursor moves past both; at the end of the line the last
// two change places.
static void swapCharacters(LineEditor *ed) {
    EditBuffer *t = &ed->text;
    size_t at = ed->pos == t->len ? previousCharacter(t, ed->pos) : ed->pos;
    if (at == 0) return;
    size_t before = previousCharacter(t, at), after = nextCharacter(t, at);
    reverseBytes(t->bytes + before, t->bytes + at);
    reverseBytes(t->bytes + at, t->bytes + after);
    reverseBytes(t->bytes + before, t->bytes + after);
    ed->pos = after;
}

// Ctrl-W: the blanks before the cursor and the word before them.
static void killWordBefore(LineEditor *ed) {
    size_t start = ed->pos;
    while (start > 0 && isBlankByte(ed->text.bytes[start - 1])) start--;
    while (start > 0 && !isBlankByte(ed->text.bytes[start - 1])) start--;
    eraseBytes(ed, start, ed->pos);
}

// History.

static void addToHistory(LineEditor *ed) {
    if (ed->text.len == 0) return;
    if (ed->historyCount == ed->historyCap) {
        ed->historyCap = grownCapacity(ed->historyCap, ed->historyCount + 1);
        ed->history = (char **)tarvo_realloc(ed->history, ed->historyCap * sizeof ed->history[0]);
    }
    ed->history[ed->historyCount++] = tarvo_strdup(ed->text.bytes);
}

// Shows the history line one older (or newer) than the one shown, the
// cursor at its end; at either end of the history nothing changes.
static void moveInHistory(LineEditor *ed, bool older) {
    if (older ? ed->shown == 0 : ed->shown == ed->historyCount) return;
    if (ed->shown == ed->historyCount) setBytes(&ed->typed, ed->text.bytes, ed->text.len);
    ed->shown = older ? ed->shown - 1 : ed->shown + 1;
    if (ed->shown == ed->historyCount) setBytes(&ed->text, ed->typed.bytes, ed->typed.len);
    else setBytes(&ed->text, ed->history[ed->shown], strlen(ed->history[ed->shown]));
    ed->pos = ed->text.len;
}

// The screen.

// The columns of the row after the prompt that show the line: all but the
// last.  On a terminal too narrow for the prompt and one column the line
// gets one column anyway; the terminal wraps what is drawn, and nothing
// worse happens.
static size_t lineRoom(void) {
    size_t width = terminalWidth();
    return width > EDIT_PROMPT_COLUMNS + 1 ? width - EDIT_PROMPT_COLUMNS - 1 : 1;
}

// Adds to the output the bytes that redraw the row: the prompt, the part
// of the line in view, the rest of the row cleared, the cursor in place.
static void drawLine(LineEditor *ed) {
    const EditBuffer *t = &ed->text;
    size_t room = lineRoom();
    size_t cursor = columnsBetween(t, 0, ed->pos);
    if (columnsBetween(t, 0, t->len) < room) ed->firstColumn = 0;
    if (cursor < ed->firstColumn) ed->firstColumn = cursor;
    if (cursor >= ed->firstColumn + room) ed->firstColumn = cursor - room + 1;
    size_t from = offsetAfterColumns(t, 0, ed->firstColumn);
    size_t to = offsetAfterColumns(t, from, room);
    appendText(&ed->out, "\r");
    appendText(&ed->out, TARVO_PROMPT);
    for (size_t i = from; i < to; i++) appendBytes(&ed->out, t->bytes[i] == '\t' ? " " : t->bytes + i, 1);
    appendText(&ed->out, EDIT_CLEAR_TO_END);
    appendText(&ed->out, "\r");
    size_t column = EDIT_PROMPT_COLUMNS + cursor - ed->firstColumn;
    if (column > 0) {
        char move[32];
        snprintf(move, sizeof move, "\x1b[%zuC", column);
        appendText(&ed->out, move);
    }
}

// The cheaper way to draw a byte just added at the end of a line that fits
// the row unscrolled: everything before it is on the screen already, so
// the byte alone (a tab as its blank) gives the row drawLine would draw.
static bool echoInsertedByte(LineEditor *ed, unsigned char byte) {
    const EditBuffer *t = &ed->text;
    size_t room = lineRoom();
    if (ed->pos != t->len || ed->firstColumn != 0 || columnsBetween(t, 0, t->len) >= room) return false;
    appendBytes(&ed->out, byte == '\t' ? " " : (const char *)&byte, 1);
    return true;
}

// Ends the row of the line: the line redrawn with the cursor at its end,
// then MARK and a new row.
static void finishRow(LineEditor *ed, const char *mark) {
    ed->pos = ed->text.len;
    drawLine(ed);
    appendText(&ed->out, mark);
    appendText(&ed->out, EDIT_NEW_ROW);
}

// Leaves raw mode after a failed write, keeping the write's errno.
static int writeFailed(LineEditor *ed) {
    int err = errno;
    leaveRawMode(ed);
    errno = err;
    return EDIT_WRITE_FAILED;
}

// Reads one line with editing after writing the prompt.  On EDIT_LINE_READ
// the line is in ed->text with a line feed after it, as tarvoRunPrompt
// reads a line; a line cut short by the end of input has none.
static int editLine(LineEditor *ed) {
    resetLine(ed);
    if (!enterRawMode(ed)) return EDIT_MODES_FAILED;
    appendText(&ed->out, TARVO_PROMPT);
    if (!flushOut(ed)) return writeFailed(ed);
    for (;;) {
        unsigned char byte = 0;
        EditKey key = readKey(ed, &byte);
        EditBuffer *t = &ed->text;
        switch (key) {
        case EDIT_IGNORED: continue;
        case EDIT_INSERT:
            insertByte(ed, byte);
            if (!echoInsertedByte(ed, byte)) break;
            if (!flushOut(ed)) return writeFailed(ed);
            continue;
        case EDIT_LEFT: ed->pos = previousCharacter(t, ed->pos); break;
        case EDIT_RIGHT: ed->pos = nextCharacter(t, ed->pos); break;
        case EDIT_HOME: ed->pos = 0; break;
        case EDIT_END: ed->pos = t->len; break;
        case EDIT_BACKSPACE: eraseBytes(ed, previousCharacter(t, ed->pos), ed->pos); break;
        case EDIT_DELETE: eraseBytes(ed, ed->pos, nextCharacter(t, ed->pos)); break;
        case EDIT_KILL_TO_END: eraseBytes(ed, ed->pos, t->len); break;
        case EDIT_KILL_TO_START: eraseBytes(ed, 0, ed->pos); break;
        case EDIT_KILL_WORD: killWordBefore(ed); break;
        case EDIT_REDRAW_SCREEN: appendText(&ed->out, EDIT_CLEAR_SCREEN); break;
        case EDIT_SWAP: swapCharacters(ed); break;
        case EDIT_HISTORY_BACK: moveInHistory(ed, true); break;
        case EDIT_HISTORY_FORWARD: moveInHistory(ed, false); break;
        case EDIT_CANCEL:
            finishRow(ed, EDIT_CANCEL_MARK);
            resetLine(ed);
            appendText(&ed->out, TARVO_PROMPT);
            if (!flushOut(ed)) return writeFailed(ed);
            continue;
        case EDIT_DELETE_OR_END:
            if (t->len > 0) {
                eraseBytes(ed, ed->pos, nextCharacter(t, ed->pos));
                break;
            }
            return leaveRawMode(ed) ? EDIT_INPUT_DONE : EDIT_MODES_FAILED;
        case EDIT_INPUT_ENDED:
            // A line cut short by the end of input is still a line, as it is
            // when read from a pipe; an empty one is nothing.
            if (t->len == 0) return leaveRawMode(ed) ? EDIT_INPUT_DONE : EDIT_MODES_FAILED;
            // fall through
        case EDIT_ENTER:
            finishRow(ed, "");
            if (!flushOut(ed)) return writeFailed(ed);
            if (!leaveRawMode(ed)) return EDIT_MODES_FAILED;
            addToHistory(ed);
            if (key == EDIT_ENTER) appendBytes(t, "\n", 1);
            return EDIT_LINE_READ;
        }
        drawLine(ed);
        if (!flushOut(ed)) return writeFailed(ed);
    }
}

// Whether the prompt loop reads through the editor: both standard streams
// are terminals, and the terminal answers its width and its modes.
TARVO_COLD static bool promptIsEdited(void) {
    struct winsize ws;
    struct termios modes;
    return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 &&
           tcgetattr(STDIN_FILENO, &modes) == 0;
}

// The prompt loop through the editor: the same evaluation and results as
// tarvoRunPrompt, the same exit statuses, and status 1 with the system's
// reason when the terminal's modes cannot be changed.
TARVO_COLD static int runEditedPrompt(Interpreter *in) {
    tarvoSetOutOfMemoryProc(restoreModesOnOutOfMemory);
    for (;;) {
        if (fflush(stdout) == EOF) return failedWrite(in);  // the results of the line before
        switch (editLine(&editor)) {
        case EDIT_LINE_READ: break;
        case EDIT_INPUT_DONE: return TARVO_EXIT_OK;
        case EDIT_WRITE_FAILED: return failedWrite(in);
        default:
            perror("terminal");
            return TARVO_EXIT_FAILURE;
        }
        int status = evalPromptLine(in, editor.text.bytes);
        if (status != TARVO_PROMPT_GOES_ON) return status;
    }
}

int main(int argc, char **argv) {
    // Static storage: the interpreter lives until the process exits and is
    // never released, and stays reachable for a leak checker at exit.
    static Interpreter interp;
    tarvoInitInterp(&interp);
    tarvoRegisterCoreCommands(&interp);
    int status = TARVO_EXIT_OK;  // two or more arguments: nothing to do
    if (argc == 1) status = promptIsEdited() ? runEditedPrompt(&interp) : tarvoRunPrompt(&interp, stdin);
    if (argc == 2) status = tarvoRunFile(&interp, argv[1]);
    // The final flush is checked too, unless a failed write was reported.
    if (!interp.writeErrno && fflush(stdout) == EOF) return failedWrite(&interp);
    return status;
}
#endif
