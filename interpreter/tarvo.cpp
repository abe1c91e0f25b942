// tarvo: an interpreter for a small command language in which every value is
// a string.
//
// How data flows: main() makes the one Interpreter of the run, registers the
// core commands and hands each prompt line, or the text of a script file, to
// tarvoEval.  The evaluator pulls tokens from the parser, which never copies:
// a token is a pair of pointers into the script and a kind.  The evaluator
// joins adjacent pieces (literal text, variable values, results of bracketed
// scripts) into the words of one command, looks the first word up in the
// command table and calls that command's procedure with the words.  if,
// while, procedure calls and bracket substitution call the evaluator again,
// so evaluation recurses; the nesting depth is bounded (TARVO_MAX_EVAL_DEPTH).
// Every value and every error message travels in the interpreter's one
// result string, and the return code says which of the two it holds.
//
// Storage: variables, command names, procedure definitions and the result
// are heap copies owned by their records.  The words of a command live in a
// buffer owned by the evaluation depth that builds them (one per depth,
// reused from command to command), and the records of popped call frames and
// their variables are kept on free lists for the next call, so a running
// script allocates only when a string outgrows the storage it already has.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Return codes of every command, of the evaluator and of the state routines.
enum { RC_OK = 0, RC_ERR = 1, RC_RETURN = 2, RC_BREAK = 3, RC_CONTINUE = 4 };

// Token kinds of the parser.
enum { TOK_ESC = 0, TOK_STR = 1, TOK_CMD = 2, TOK_VAR = 3, TOK_SEP = 4, TOK_EOL = 5, TOK_EOF = 6 };

// Evaluations may nest this deep, counting every active evaluation: bracket
// substitution, if/while conditions and bodies, procedure bodies.  A
// procedure that recurses costs two or three levels per call, so user
// recursion reaches several hundred calls.  Measured: 2000 levels fit in
// 512 KB of stack in the optimised build and in 2 MB under AddressSanitizer
// without optimisation, a margin of four or more within the default 8 MB
// stack.  Reaching the bound is an ordinary error: the innermost evaluation
// answers RC_ERR with TARVO_DEPTH_MESSAGE and every caller passes it up, so
// the frames of the procedures it passes are popped as usual.
enum { TARVO_MAX_EVAL_DEPTH = 2000 };
static const char TARVO_DEPTH_MESSAGE[] = "Nesting too deep";

// The prompt reads lines of at most this many bytes, NUL included; a script
// file is read up to TARVO_SCRIPT_MAX bytes.
enum { TARVO_LINE_MAX = 1024, TARVO_SCRIPT_MAX = 8192, TARVO_MESSAGE_MAX = 1024 };

struct Interpreter;
typedef int (*CommandProc)(Interpreter *interp, int argc, char **argv, void *privateData);

struct Variable {
    char *name;
    char *value;
    Variable *next;
    size_t valueLen;  // length of value
    size_t nameCap;   // bytes allocated behind name and value: a new value, or a
    size_t valueCap;  // recycled record, reuses the storage when it fits
};

struct CallFrame {
    Variable *variables;
    CallFrame *callerFrame;
    int variableCount;
    Variable **index;  // hash index over variables, built once the frame is large
    unsigned indexMask;
};

struct CommandEntry {
    char *name;
    CommandProc handler;
    void *privateData;
    CommandEntry *next;
};

// The private data of a command made by proc.
struct ProcedureDef {
    char *paramList;
    char *body;
};

// Word storage of one evaluation depth: the words of the command being
// built lie one after another in text, each ended by a NUL, and argv points
// at them; when text moves to a larger block, argv is moved with it.
struct EvalScratch {
    char *text;
    size_t used;
    size_t cap;
    char **argv;
    int argc;   // words of the command being built
    int slots;  // capacity of argv less its closing null
};

struct Interpreter {
    CallFrame *currentFrame;
    CommandEntry *commandList;
    char *result;
    size_t resultLen;
    size_t resultCap;
    int evalDepth;
    CommandEntry **commandIndex;  // hash index over commandList
    unsigned commandIndexMask;
    int commandCount;
    EvalScratch *scratch;  // one per evaluation depth, TARVO_MAX_EVAL_DEPTH + 1
    CallFrame *freeFrames;
    Variable *freeVariables;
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

#ifdef TARVO_NO_MAIN
// Work limits for a test harness that runs hostile scripts (the fuzz target):
// evaluations left, and bytes of script text and word text left to handle.
// Once either reaches 0, every evaluation answers RC_ERR at once, which ends
// endless loops and unbounded string growth.  -1 means no limit, which is
// what the program itself always has (it is built without this).
long tarvoEvalBudget = -1;
long tarvoByteBudget = -1;
static const char TARVO_BUDGET_MESSAGE[] = "Work budget exhausted";
static void chargeBudget(long *budget, size_t amount) {
    if (*budget > 0) *budget = (size_t)*budget > amount ? *budget - (long)amount : 0;
}
#endif

void tarvo_oom(void) {
    static const char message[] = "Out of memory\n";
    if (write(2, message, sizeof message - 1) < 0) {
        // Nothing more can be reported.
    }
    exit(1);
}

void *tarvo_malloc(size_t size) {
    void *p = malloc(size ? size : 1);
    if (!p) tarvo_oom();
    return p;
}

static void *tarvo_realloc(void *old, size_t size) {
    void *p = realloc(old, size ? size : 1);
    if (!p) tarvo_oom();
    return p;
}

char *tarvo_strdup(const char *text) {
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

void tarvoInitParser(ParserState *p, const char *script) {
    size_t n = strlen(script);
    initParserN(p, script, n > INT32_MAX ? INT32_MAX : (int32_t)n);
}

static inline void setToken(ParserState *p, const char *start, const char *last, int kind) {
    p->tokenStart = start;
    p->tokenEnd = last;
    p->tokenKind = kind;
}

// A run of blanks and line feeds between words.  A line feed reached here
// follows a blank, so it continues the command.
PARSER_INLINE int tarvoParseSep(ParserState *p) {
    const char *c = p->cursor, *end = scriptEnd(p);
    while (c < end && isSepChar(*c)) c++;
    setToken(p, p->cursor, c - 1, TOK_SEP);
    moveTo(p, c);
    return RC_OK;
}

// A run of line feeds, semicolons and blanks that ends a command.
PARSER_INLINE int tarvoParseEol(ParserState *p) {
    const char *c = p->cursor, *end = scriptEnd(p);
    while (c < end && isEolChar(*c)) c++;
    setToken(p, p->cursor, c - 1, TOK_EOL);
    moveTo(p, c);
    return RC_OK;
}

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
}

void tarvoSetResult(Interpreter *in, const char *text) { setResultN(in, text, strlen(text)); }

// Formats a message with one text argument into a bounded buffer, cutting
// what does not fit, and makes it the result.  Kept out of line so that the
// buffer is not part of the evaluator's recursive stack frames.
__attribute__((noinline)) static void setResultMessage(Interpreter *in, const char *format, const char *arg) {
    char message[TARVO_MESSAGE_MAX];
    snprintf(message, sizeof message, format, arg);
    tarvoSetResult(in, message);
}

// The same for a name given as a counted piece of text.
__attribute__((noinline)) static void setResultMessageN(Interpreter *in, const char *format, const char *arg,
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

static Variable *getVarN(Interpreter *in, const char *name, size_t n) {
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

Variable *tarvoGetVar(Interpreter *in, const char *name) { return getVarN(in, name, strlen(name)); }

static void storeValue(Variable *v, const char *value, size_t n) {
    fitFresh(&v->value, &v->valueCap, n + 1);
    memcpy(v->value, value, n);
    v->value[n] = 0;
    v->valueLen = n;
}

static Variable *newVariable(Interpreter *in, const char *name, size_t n) {
    Variable *v = in->freeVariables;
    if (v) {
        in->freeVariables = v->next;
    } else {
        v = (Variable *)tarvo_malloc(sizeof *v);
        v->name = v->value = NULL;
        v->nameCap = v->valueCap = 0;
    }
    fitFresh(&v->name, &v->nameCap, n + 1);
    memcpy(v->name, name, n);
    v->name[n] = 0;
    return v;
}

static void setVarN(Interpreter *in, const char *name, size_t n, const char *value, size_t valueLen) {
    Variable *v = getVarN(in, name, n);
    if (v) {
        storeValue(v, value, valueLen);
        return;
    }
    CallFrame *f = in->currentFrame;
    v = newVariable(in, name, n);
    storeValue(v, value, valueLen);
    v->next = f->variables;
    f->variables = v;
    f->variableCount++;
    if (f->index && (unsigned)f->variableCount * 2 <= f->indexMask + 1)
        indexInsertVariable(f, v);
    else if (f->index || f->variableCount > FRAME_INDEX_THRESHOLD)
        rebuildFrameIndex(f);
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
    return f;
}

// Pops the current frame; its variable and frame records go to the free
// lists with their string storage, for the next call to reuse.
void tarvoDropCallFrame(Interpreter *in) {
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
    free(f->index);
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

CommandEntry *tarvoGetCommand(Interpreter *in, const char *name) { return getCommandN(in, name, strlen(name)); }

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

int tarvoRegisterCommand(Interpreter *in, const char *name, CommandProc handler, void *privateData) {
    if (tarvoGetCommand(in, name)) {
        setResultMessage(in, "Command '%s' already defined", name);
        return RC_ERR;
    }
    CommandEntry *c = (CommandEntry *)tarvo_malloc(sizeof *c);
    c->name = tarvo_strdup(name);
    c->handler = handler;
    c->privateData = privateData;
    c->next = in->commandList;
    in->commandList = c;
    in->commandCount++;
    if ((unsigned)in->commandCount * 2 > in->commandIndexMask + 1)
        growCommandIndex(in);
    else
        indexInsertCommand(in, c);
    return RC_OK;
}

int tarvoArityErr(Interpreter *in, const char *name) {
    setResultMessage(in, "Wrong number of args for %s", name);
    return RC_ERR;
}

void tarvoInitInterp(Interpreter *in) {
    in->commandList = NULL;
    in->result = NULL;
    in->resultLen = 0;
    in->resultCap = 0;
    setResultN(in, "", 0);
    in->evalDepth = 0;
    in->commandCount = 0;
    in->commandIndexMask = 63;
    in->commandIndex = (CommandEntry **)tarvo_malloc(64 * sizeof *in->commandIndex);
    memset(in->commandIndex, 0, 64 * sizeof *in->commandIndex);
    size_t scratchBytes = (TARVO_MAX_EVAL_DEPTH + 1) * sizeof *in->scratch;
    in->scratch = (EvalScratch *)tarvo_malloc(scratchBytes);
    memset(in->scratch, 0, scratchBytes);
    in->freeFrames = NULL;
    in->freeVariables = NULL;
    in->currentFrame = newFrame(in);  // the global frame
}

// ---------------------------------------------------------------------------
// Evaluator.

// Moves the words to a block of at least need bytes.
__attribute__((noinline)) static void growText(EvalScratch *s, size_t need) {
    size_t cap = grownCapacity(s->cap, need);
    char *fresh = (char *)tarvo_malloc(cap);
    if (s->text) {
        memcpy(fresh, s->text, s->used + 1);
        for (int i = 0; i < s->argc; i++) s->argv[i] = fresh + (s->argv[i] - s->text);
        free(s->text);
    }
    s->text = fresh;
    s->cap = cap;
}

static inline void ensureText(EvalScratch *s, size_t need) {
    if (need > s->cap) growText(s, need);
}

// Starts a new word after the NUL of the one before.
static void startWord(EvalScratch *s) {
    if (s->argc >= s->slots) {
        s->slots = s->slots ? s->slots * 2 : 8;
        s->argv = (char **)tarvo_realloc(s->argv, (s->slots + 1) * sizeof *s->argv);
    }
    size_t at = s->argc ? s->used + 1 : 0;
    ensureText(s, at + 1);
    s->argv[s->argc++] = s->text + at;
    s->used = at;
    s->text[at] = 0;
}

static void appendToWord(EvalScratch *s, const char *piece, size_t n) {
#ifdef TARVO_NO_MAIN
    chargeBudget(&tarvoByteBudget, n);
#endif
    ensureText(s, s->used + n + 1);
    memcpy(s->text + s->used, piece, n);
    s->used += n;
    s->text[s->used] = 0;
}

static int evalText(Interpreter *in, const char *script, size_t length);

// Calls the command that word 0 names with the words built in s.
static int dispatchCommand(Interpreter *in, EvalScratch *s) {
    int argc = s->argc;
    char **argv = s->argv;
    argv[argc] = NULL;
    size_t nameLen = (size_t)((argc > 1 ? argv[1] - 1 : s->text + s->used) - argv[0]);
    CommandEntry *c = getCommandN(in, argv[0], nameLen);
    if (!c) {
        setResultMessage(in, "No such command '%s'", argv[0]);
        return RC_ERR;
    }
    return c->handler(in, argc, argv, c->privateData);
}

// Runs a script given as a counted piece of text; the text must not change
// while it runs.  Stops at the first command or substitution that does not
// answer RC_OK and passes that code up.
static int evalText(Interpreter *in, const char *script, size_t length) {
    if (in->evalDepth >= TARVO_MAX_EVAL_DEPTH) {
        tarvoSetResult(in, TARVO_DEPTH_MESSAGE);
        return RC_ERR;
    }
    if (length > INT32_MAX) {
        // The parser counts in 32 bits; such a script could only come from a
        // variable grown to gigabytes.
        tarvoSetResult(in, "Script too long");
        return RC_ERR;
    }
#ifdef TARVO_NO_MAIN
    if (tarvoEvalBudget == 0 || tarvoByteBudget == 0) {
        tarvoSetResult(in, TARVO_BUDGET_MESSAGE);
        return RC_ERR;
    }
    chargeBudget(&tarvoEvalBudget, 1);
    chargeBudget(&tarvoByteBudget, length);
#endif
    in->result[0] = 0;  // the result starts empty
    in->resultLen = 0;
    EvalScratch *s = &in->scratch[++in->evalDepth];
    ParserState p;
    initParserN(&p, script, (int32_t)length);
    s->argc = 0;
    int rc = RC_OK;
    for (;;) {
        int prev = p.tokenKind;
        tarvoGetToken(&p);
        int kind = p.tokenKind;
        if (kind == TOK_EOF) break;
        if (kind == TOK_SEP) continue;
        if (kind == TOK_EOL) {
            if (s->argc > 0) {
                rc = dispatchCommand(in, s);
                if (rc != RC_OK) break;
                s->argc = 0;
            }
            continue;
        }
        // The token's text; the pieces after the first of a word join it.
        const char *text = p.tokenStart;
        size_t n = p.tokenEnd >= p.tokenStart ? (size_t)(p.tokenEnd - p.tokenStart + 1) : 0;
        if (prev == TOK_SEP || prev == TOK_EOL) startWord(s);
        if (kind == TOK_VAR) {
            Variable *v = getVarN(in, text, n);
            if (!v) {
                setResultMessageN(in, "No such variable '%.*s'", text, n);
                rc = RC_ERR;
                break;
            }
            appendToWord(s, v->value, v->valueLen);
        } else if (kind == TOK_CMD) {
            rc = evalText(in, text, n);
            if (rc != RC_OK) break;
            appendToWord(s, in->result, in->resultLen);
        } else {
            appendToWord(s, text, n);
        }
    }
    if (s->cap > TARVO_KEEP_MAX && in->evalDepth > TARVO_KEEP_DEPTH) {
        free(s->text);
        s->text = NULL;
        s->cap = 0;
    }
    in->evalDepth--;
    return rc;
}

int tarvoEval(Interpreter *in, const char *script) { return evalText(in, script, strlen(script)); }

// ---------------------------------------------------------------------------
// Core commands.

// Reads a number the way atol does (leading white space, an optional sign,
// decimal digits up to the first other character; no digits reads as 0),
// but defined for every input: a value beyond the signed 64-bit range
// saturates to the nearest bound, as strtol does.
static int64_t readNumber(const char *s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    uint64_t limit = negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX;
    uint64_t v = 0;
    for (int count = 1; *s >= '0' && *s <= '9'; s++, count++) {
        unsigned digit = (unsigned)(*s - '0');
        // Eighteen digits always fit; only longer numbers need the test.
        if (count > 18 && v > (limit - digit) / 10) return negative ? INT64_MIN : INT64_MAX;
        v = v * 10 + digit;
    }
    return negative ? (int64_t)(0 - v) : (int64_t)v;
}

// Stores a number as its decimal text.
static void setResultNumber(Interpreter *in, int64_t value) {
    char digits[64];
    char *end = digits + sizeof digits;
    char *p = end;
    uint64_t u = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
    do {
        *--p = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (value < 0) *--p = '-';
    setResultN(in, p, (size_t)(end - p));
}

// The ten operators, told apart by the name they were called under.  Sums,
// differences and products wrap modulo 2^64 (computed unsigned); the one
// quotient that does not fit, the most negative number divided by -1, wraps
// the same way to the most negative number.
int tarvoCommandMath(Interpreter *in, int argc, char **argv, void *) {
    if (argc != 3) return tarvoArityErr(in, argv[0]);
    int64_t a = readNumber(argv[1]);
    int64_t b = readNumber(argv[2]);
    const char *op = argv[0];
    int64_t c;
    switch (op[0]) {
    case '+': c = (int64_t)((uint64_t)a + (uint64_t)b); break;
    case '-': c = (int64_t)((uint64_t)a - (uint64_t)b); break;
    case '*': c = (int64_t)((uint64_t)a * (uint64_t)b); break;
    case '/':
        if (b == 0) {
            tarvoSetResult(in, "Division by zero");
            return RC_ERR;
        }
        c = (a == INT64_MIN && b == -1) ? INT64_MIN : a / b;
        break;
    case '>': c = op[1] == '=' ? a >= b : a > b; break;
    case '<': c = op[1] == '=' ? a <= b : a < b; break;
    case '=': c = a == b; break;
    default: c = a != b; break;
    }
    setResultNumber(in, c);
    return RC_OK;
}

int tarvoCommandSet(Interpreter *in, int argc, char **argv, void *) {
    if (argc != 3) return tarvoArityErr(in, argv[0]);
    size_t n = strlen(argv[2]);
    setVarN(in, argv[1], strlen(argv[1]), argv[2], n);
    setResultN(in, argv[2], n);
    return RC_OK;
}

int tarvoCommandPuts(Interpreter *in, int argc, char **argv, void *) {
    if (argc != 2) return tarvoArityErr(in, argv[0]);
    puts(argv[1]);
    return RC_OK;
}

int tarvoCommandIf(Interpreter *in, int argc, char **argv, void *) {
    if (argc != 3 && argc != 5) return tarvoArityErr(in, argv[0]);
    int rc = tarvoEval(in, argv[1]);
    if (rc != RC_OK) return rc;
    if (readNumber(in->result) != 0) return tarvoEval(in, argv[2]);
    if (argc == 5) return tarvoEval(in, argv[4]);  // word 3 ("else") is not examined
    return RC_OK;
}

int tarvoCommandWhile(Interpreter *in, int argc, char **argv, void *) {
    if (argc != 3) return tarvoArityErr(in, argv[0]);
    for (;;) {
        int rc = tarvoEval(in, argv[1]);
        if (rc != RC_OK) return rc;
        if (readNumber(in->result) == 0) return RC_OK;
        rc = tarvoEval(in, argv[2]);
        if (rc == RC_BREAK) return RC_OK;
        if (rc != RC_OK && rc != RC_CONTINUE) return rc;
    }
}

int tarvoCommandRetCodes(Interpreter *in, int argc, char **argv, void *) {
    if (argc != 1) return tarvoArityErr(in, argv[0]);
    return strcmp(argv[0], "break") == 0 ? RC_BREAK : RC_CONTINUE;
}

// ---------------------------------------------------------------------------
// Procedures.

// Binds the parameter names (split at spaces only) to the call's words in
// the current frame.  Answers false when the counts differ.
static bool bindParameters(Interpreter *in, const char *list, int argc, char **argv) {
    int count = 0;
    const char *s = list;
    for (;;) {
        while (*s == ' ') s++;
        if (!*s) break;
        const char *e = s;
        while (*e && *e != ' ') e++;
        if (++count > argc - 1) return false;
        setVarN(in, s, (size_t)(e - s), argv[count], strlen(argv[count]));
        s = e;
    }
    return count == argc - 1;
}

int tarvoCommandCallProc(Interpreter *in, int argc, char **argv, void *privateData) {
    ProcedureDef *def = (ProcedureDef *)privateData;
    CallFrame *f = newFrame(in);
    f->callerFrame = in->currentFrame;
    in->currentFrame = f;
    if (!bindParameters(in, def->paramList, argc, argv)) {
        setResultMessage(in, "Proc '%s' called with wrong arg num", argv[0]);
        tarvoDropCallFrame(in);
        return RC_ERR;
    }
    int rc = tarvoEval(in, def->body);
    if (rc == RC_RETURN) rc = RC_OK;
    tarvoDropCallFrame(in);
    return rc;
}

int tarvoCommandProc(Interpreter *in, int argc, char **argv, void *) {
    if (argc != 4) return tarvoArityErr(in, argv[0]);
    ProcedureDef *def = (ProcedureDef *)tarvo_malloc(sizeof *def);
    def->paramList = tarvo_strdup(argv[2]);
    def->body = tarvo_strdup(argv[3]);
    int rc = tarvoRegisterCommand(in, argv[1], tarvoCommandCallProc, def);
    if (rc != RC_OK) {
        free(def->paramList);
        free(def->body);
        free(def);
    }
    return rc;
}

int tarvoCommandReturn(Interpreter *in, int argc, char **argv, void *) {
    if (argc != 1 && argc != 2) return tarvoArityErr(in, argv[0]);
    tarvoSetResult(in, argc == 2 ? argv[1] : "");
    return RC_RETURN;
}

static const char *const mathCommandNames[10] = {"+", "-", "*", "/", ">", ">=", "<", "<=", "==", "!="};

static const struct {
    const char *name;
    CommandProc handler;
} coreCommands[] = {
    {"set", tarvoCommandSet},           {"puts", tarvoCommandPuts},
    {"if", tarvoCommandIf},             {"while", tarvoCommandWhile},
    {"break", tarvoCommandRetCodes},    {"continue", tarvoCommandRetCodes},
    {"proc", tarvoCommandProc},         {"return", tarvoCommandReturn},
};

void tarvoRegisterCoreCommands(Interpreter *in) {
    for (int i = 0; i < 10; i++) tarvoRegisterCommand(in, mathCommandNames[i], tarvoCommandMath, NULL);
    for (size_t i = 0; i < sizeof coreCommands / sizeof coreCommands[0]; i++)
        tarvoRegisterCommand(in, coreCommands[i].name, coreCommands[i].handler, NULL);
}

// ---------------------------------------------------------------------------
// Shell.

// The prompt loop: one line (at most TARVO_LINE_MAX bytes with its NUL; a
// longer line arrives as several pieces) per script, each result printed
// with its code unless it is empty.
void tarvoRunPrompt(Interpreter *in, FILE *input, char *buffer) {
    for (;;) {
        fputs("tarvo> ", stdout);
        fflush(stdout);
        if (!fgets(buffer, TARVO_LINE_MAX, input)) return;
        int rc = tarvoEval(in, buffer);
        if (in->result[0]) printf("[%d] %s\n", rc, in->result);
    }
}

// Runs script text (at most TARVO_SCRIPT_MAX bytes, NUL-terminated) as one
// script; the result is printed only when the script did not end normally.
void tarvoRunScript(Interpreter *in, const char *text) {
    if (tarvoEval(in, text) != RC_OK) printf("%s\n", in->result);
}

// File mode: answers the exit status.  A file that opens but cannot be
// read (a directory, say) is reported like one that cannot be opened, not
// run as an empty script.
int tarvoRunFile(Interpreter *in, const char *path, char *buffer) {
    FILE *f = fopen(path, "r");
    if (!f) {
        perror("open");
        return 1;
    }
    size_t n = fread(buffer, 1, TARVO_SCRIPT_MAX, f);
    if (ferror(f)) {
        perror("read");
        fclose(f);
        return 1;
    }
    buffer[n] = 0;
    fclose(f);
    tarvoRunScript(in, buffer);
    return 0;
}

// A new interpreter on the heap with the core commands registered, for a
// harness that needs many (the program's own lives in static storage).
Interpreter *tarvoNewInterp(void) {
    Interpreter *in = (Interpreter *)tarvo_malloc(sizeof *in);
    tarvoInitInterp(in);
    tarvoRegisterCoreCommands(in);
    return in;
}

// Releases an interpreter made by tarvoNewInterp, everything it holds
// included: frames, variables, commands with their procedure definitions,
// word storage and the result.  The program never calls it (the process exit
// reclaims everything); a test harness does, so that anything lost per input
// shows up as a leak.
void tarvoFreeInterp(Interpreter *in) {
    while (in->currentFrame->callerFrame) tarvoDropCallFrame(in);
    tarvoDropCallFrame(in);  // the global frame, onto the free list too
    for (Variable *v = in->freeVariables, *next; v; v = next) {
        next = v->next;
        free(v->name);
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
            free(def);
        }
        free(c->name);
        free(c);
    }
    free(in->commandIndex);
    for (int i = 0; i <= TARVO_MAX_EVAL_DEPTH; i++) {
        free(in->scratch[i].text);
        free(in->scratch[i].argv);
    }
    free(in->scratch);
    free(in->result);
    free(in);
}

#ifndef TARVO_NO_MAIN
// The text of the current prompt line or of the script file.
static char textBuffer[TARVO_SCRIPT_MAX + 1];

int main(int argc, char **argv) {
    // Static storage: the interpreter lives until the process exits and is
    // never released, and stays reachable for a leak checker at exit.
    static Interpreter interp;
    tarvoInitInterp(&interp);
    tarvoRegisterCoreCommands(&interp);
    if (argc == 1) {
        tarvoRunPrompt(&interp, stdin, textBuffer);
        return 0;
    }
    if (argc == 2) return tarvoRunFile(&interp, argv[1], textBuffer);
    return 0;  // two or more arguments: nothing to do
}
#endif
