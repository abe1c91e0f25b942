// vok.h - the one header shared by the five sources of vok.
//
// vok is a single pass pulled from the output end: a writer (main.cpp)
// calls gettok, gettok calls the tokenizer get_onetok, which reads
// characters through pgetc/chget from a stack of sources (vok.cpp).
// Directive lines are carried out inside pgetc, macros are expanded inside
// get_onetok; the macro table lives in hash.cpp and the operator and
// keyword recognisers in token1.cpp and token2.cpp.
#ifndef VOK_H
#define VOK_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

// ---- Token codes --------------------------------------------------------
// -1 end of input, 0..255 single characters, then the classes, the
// multi-character operators and the keywords.
enum {
    TK_WSPACE = 0x100,
    TK_WORD,
    TK_NUM,
    TK_FLT,
    TK_QUOT,
    TK_STR,
    TK_FILE,
    TK_LINE,
    TK_COPY
};

enum {
    TK_NE_OP = 0x200,
    TK_MOD_ASSIGN,
    TK_AND_OP,
    TK_AND_ASSIGN,
    TK_MUL_ASSIGN,
    TK_INC_OP,
    TK_ADD_ASSIGN,
    TK_DEC_OP,
    TK_SUB_ASSIGN,
    TK_PTR_OP,
    TK_ELLIPSIS,
    TK_DIV_ASSIGN,
    TK_LEFT_OP,
    TK_LEFT_ASSIGN,
    TK_LE_OP,
    TK_EQ_OP,
    TK_GE_OP,
    TK_RIGHT_OP,
    TK_RIGHT_ASSIGN,
    TK_XOR_ASSIGN,
    TK_OR_ASSIGN,
    TK_OR_OP
};

enum {
    TK_AUTO = 0x300,
    TK_BREAK,
    TK_CASE,
    TK_CHAR,
    TK_CONST,
    TK_CONTINUE,
    TK_DEFAULT,
    TK_DO,
    TK_DOUBLE,
    TK_ELSE,
    TK_ENUM,
    TK_EXTERN,
    TK_FLOAT,
    TK_FOR,
    TK_GOTO,
    TK_IF,
    TK_INT,
    TK_LONG,
    TK_REGISTER,
    TK_RETURN,
    TK_SHORT,
    TK_SIGNED,
    TK_SIZEOF,
    TK_STATIC,
    TK_STRUCT,
    TK_SWITCH,
    TK_TYPEDEF,
    TK_UNION,
    TK_UNSIGNED,
    TK_VOID,
    TK_VOLATILE,
    TK_WHILE
};

// The comment mark: a block comment outside the ANSI dialect reads as this.
#define COMMENT_MARK 22

// The values of `dialect`.
enum { DIALECT_DEFAULT = 0, DIALECT_K = 1, DIALECT_ANSI = 2 };

// The bit of `alltok` set between #asm and #endasm: white space is then
// delivered and copied even under -T.
enum { ALLTOK_ASM = 0x100 };

// ---- Recognisers (token1.cpp, token2.cpp) -------------------------------
struct token_trans {
    const char *name;
    int32_t token;
};

int hash1(const char *str, unsigned len);
const token_trans *is_ctok(const char *str, unsigned len);
// The association values of is_ctok's hash (token1.cpp): a candidate with
// a first or last byte of value NOT_OPERATOR_CHAR is never found, since
// its hash lies past every slot.
extern const unsigned char operator_asso_values[256];
static const unsigned char NOT_OPERATOR_CHAR = 64;
static inline int may_end_operator(int first, int last) {
    return operator_asso_values[first] != NOT_OPERATOR_CHAR && operator_asso_values[last] != NOT_OPERATOR_CHAR;
}
int hash2(const char *str, unsigned len);
const token_trans *is_ckey(const char *str, unsigned len);
// For each length below KEYWORD_START_LENGTHS, one bit for the first byte
// (its value modulo 64) of every entry of is_ckey of that length: a word
// whose bit is clear is found by no look-up.  Most words are no keywords,
// and the test costs less than the look-up.
static const unsigned KEYWORD_START_LENGTHS = 16;
extern const uint64_t keyword_start_bits[KEYWORD_START_LENGTHS];
// is_ckey, with that test first (the first byte is read even when len
// is 0).
static inline const token_trans *keyword_of(const char *str, size_t len) {
    if (len >= KEYWORD_START_LENGTHS || !((keyword_start_bits[len] >> ((unsigned char)str[0] % 64)) & 1)) return nullptr;
    return is_ckey(str, (unsigned)len);
}

// ---- Macro table (hash.cpp) ---------------------------------------------
struct table_entry {
    table_entry *next;
    void *value;
    int32_t type;
    uint32_t name_len;
    char name[1];  // the key's name, allocated with the entry
};

extern int32_t hashsize;
extern table_entry **hashtable;

// The table's entry type for macro definitions (the core keeps one other
// kind of entry under a type of its own).
static const int32_t MACRO_TYPE = 0;

// The index beside the macro table (hash.cpp), in one record cleared with
// the whole table (macro_index_clear):
// - filter: one bit, picked from the length and the first and last bytes
//   of the name, is set for every name stored under MACRO_TYPE.  A word
//   whose bit is clear is certainly not a macro, and the bit costs the same
//   for a word of any length.  Bits stay set when names are removed (a
//   stale bit only costs a look-up).
// - first_bytes: one flag for each byte that begins a name stored under
//   MACRO_TYPE, set with the filter's bits: a word whose first byte is not
//   flagged is not a macro, without its bit being computed.  While no such
//   name begins with a letter (first_letter 0), the vector scans test no
//   word that begins with one.
// - found_by_bit: the macro entry read_macro found last under each filter
//   bit, or null.  An entry stays there until set_entry removes it from the
//   table, or the whole table goes; a new value for its name is stored in
//   the same entry.
static const unsigned MACRO_FILTER_BITS = 4096;
struct macro_index_state {
    uint64_t filter[MACRO_FILTER_BITS / 64];
    unsigned char first_bytes[256];
    int first_letter;
    table_entry *found_by_bit[MACRO_FILTER_BITS];
};
extern macro_index_state macro_index;
// Empties the index, before the table's entries are freed.
void macro_index_clear();
// For a name of at least one byte.
static constexpr inline unsigned macro_filter_bit(const char *name, size_t len) {
    uint32_t k = (unsigned char)name[0] | (uint32_t)(unsigned char)name[len - 1] << 8 | (uint32_t)len << 16;
    return (k * 0x9e3779b1u) >> 20;  // the top 12 bits: MACRO_FILTER_BITS
}
static inline int macro_filter_may_hold(const char *name, size_t len) {
    unsigned bit = macro_filter_bit(name, len);
    return (int)((macro_index.filter[bit / 64] >> (bit % 64)) & 1);
}

int hashvalue(int32_t type, const char *name);
void *read_entry(int32_t type, const char *name);

// Whether the n bytes at a and b are the same, for n from the size of
// Word to twice it: two loads from each, the first and the last Word, which
// overlap when n is not twice the size, each within the n bytes.
template <typename Word>
static inline int same_ends(const char *a, const char *b, size_t n) {
    Word a0, a1, b0, b1;
    memcpy(&a0, a, sizeof a0);
    memcpy(&a1, a + n - sizeof a1, sizeof a1);
    memcpy(&b0, b, sizeof b0);
    memcpy(&b1, b + n - sizeof b1, sizeof b1);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Whether the n bytes at a and b are the same; up to 16 bytes are compared
// inline (most names are that short, and a call of memcmp costs more than
// the comparison).
static inline int same_bytes(const char *a, const char *b, size_t n) {
    if (n > 16) return memcmp(a, b, n) == 0;
    if (n >= 8) return same_ends<uint64_t>(a, b, n);
    if (n >= 4) return same_ends<uint32_t>(a, b, n);
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return 0;
    return 1;
}

void *read_macro_in_table(const char *name, size_t len);
// read_entry for a macro name of len bytes (at least one), which need not
// be followed by a NUL.  Most look-ups are of a name looked up before: the
// entry remembered under its bit is compared first, by length and bytes,
// as read_entry would find it (one entry per key).  Names hold no NUL, so
// comparing len bytes and the length is comparing the strings.
static inline void *read_macro(const char *name, size_t len) {
    const table_entry *e = macro_index.found_by_bit[macro_filter_bit(name, len)];
    if (e && e->name_len == len && same_bytes(e->name, name, len)) return e->value;
    return read_macro_in_table(name, len);
}
char *set_entry(int32_t type, const char *name, void *value);

// ---- Macro definitions (vok.cpp) ----------------------------------------
struct macro_def {
    int32_t param_count;  // -1 object-like, else number of parameters
    int32_t in_use;       // set while the text of an object-like macro is read
    int32_t variadic;     // last parameter written with "..."
    char *text;           // parameter names with commas, then the body;
                          // stored in the same allocation as the record
    size_t text_len;      // strlen(text)
    // Bookkeeping of this implementation (not part of the stored form):
    int32_t orphan;       // removed from the table while in use: freed when
                          // its text has been read to its end
    macro_def *held_next; // chain of definitions kept in use across the end
                          // of their text (see the reader)
    struct body_pieces *pieces;  // the body cut for replacement, made at
                                 // the first call (see the expansion)
    int32_t pieces_made;         // pieces was made, or cannot be
};

void *xmalloc(size_t size);
void define_macro(char *text);
void undefine_macro(const char *name);

// ---- Driver state (main.cpp) --------------------------------------------
extern int alltok;
extern int dialect;
extern int debug_mode;
extern int p_flag;
extern const char *include_paths[5];
extern const char *outfile;
extern FILE *ofd;
extern int exit_code;
extern int outpos;
extern int64_t last_line;

// ---- Input position (vok.cpp) -------------------------------------------
extern FILE *curfile;
extern const char *c_fname;
extern int32_t c_lineno;
// Lines counted past the largest c_lineno, which stays at its largest value
// from there on: c_lineno + c_lines_over is the line's true place.
extern int64_t c_lines_over;
extern unsigned c_file_serial;  // identity of the current file-stack entry
// Set by the token stream when it drops a newline read back from a macro
// text (one collected into a call's argument), which moves no line: the
// text writers, which copy white space, clear it as they write the next
// bytes and put a blank in its place where those would touch.
extern int text_newline_dropped;

// The most characters of text a token holds; longer ones are cut there.
static const int TOKEN_TEXT_MAX = 127;
extern char curword[TOKEN_TEXT_MAX + 1];
extern int curlen;  // length of the text in curword, for every token gettok gives

// ---- Diagnostics (main.cpp) ---------------------------------------------
// Every message printed so far, of any kind (the core tells by it whether
// a stretch of input it read gave any).
extern unsigned long messages_given;
void cmsg(const char *kind, const char *message);
void cwarn(const char *message);
void cerror(const char *message);
// cerror about line LINENO of the file FNAME, for a line the reader has
// already left.
void cerror_at(const char *fname, int32_t lineno, const char *message);
[[noreturn]] void cfatal(const char *message);
// cfatal with "what: " and the system's text for the error number err.
[[noreturn]] void cfatal_sys(const char *what, int err);

// ---- Writers (main.cpp) -------------------------------------------------
void print_toks_vok();
// The writers' rule for the input lines that give no output.  The output
// stands at the start of a line (the line it wrote text on, if any, has
// been ended) and the next token lies n lines further on in the same
// file: n newlines take the output there, leaving n empty lines, while n
// is at most MOST_EMPTY_LINES, and whatever n is under -P (fill_all);
// otherwise a line marker says where the token is (or, under -P, nothing
// does).  The token dump shows no empty lines.  hash_line writes what
// this says, and the runs of the core that write output themselves, or
// hand the writer text with its newlines, take a newline only where it
// says newlines.
static const int64_t MOST_EMPTY_LINES = 3;
constexpr int gap_takes_newlines(int64_t n, int dump, int fill_all) {
    return n == 0 || (!dump && (n <= MOST_EMPTY_LINES || fill_all));
}
// The rule in the run's own mode.
static inline int gap_takes_newlines(int64_t n) { return gap_takes_newlines(n, debug_mode, p_flag); }
// The token-per-word layout (-T): a line's first token is indented by
// the braces open before it and one tab more while a parenthesis is open
// (at most MOST_INDENT_TABS tabs, none below 0); "}", case and default
// close a brace before their indent, "{", case and default open one after
// their text; ")" closes a parenthesis before, "(" opens one after, and
// ";" leaves none open.  After text on a line a token is written after a
// blank, and moves the counts the same way (case and default close a
// brace and open it again).  The writer lays out what gettok gives by
// this rule and the runs of the core what they take; the table holds it
// for every token code.
static const int MOST_INDENT_TABS = 10;
static const int LAYOUT_CODES = 0x400;
static_assert(TK_WHILE < LAYOUT_CODES && TK_OR_OP < LAYOUT_CODES, "a layout entry for every token code");
enum {
    LAYOUT_CLOSES_BRACE = 1,    // "}", case, default: one brace less before
    LAYOUT_OPENS_BRACE = 2,     // "{", case, default: one more after
    LAYOUT_CLOSES_PAREN = 4,    // ")": one parenthesis less before
    LAYOUT_OPENS_PAREN = 8,     // "(": one more after
    LAYOUT_ENDS_STATEMENT = 16  // ";": none open after
};
struct layout_table {
    unsigned char flags[LAYOUT_CODES];
    // What a token after text on a line does to the counts: the steps it
    // makes, and paren_keep 0 where the parenthesis count ends at 0, else
    // all bits.
    signed char brace_step[LAYOUT_CODES], paren_step[LAYOUT_CODES], paren_keep[LAYOUT_CODES];
    constexpr layout_table() : flags(), brace_step(), paren_step(), paren_keep() {
        flags['}'] = LAYOUT_CLOSES_BRACE;
        flags[TK_CASE] = flags[TK_DEFAULT] = LAYOUT_CLOSES_BRACE | LAYOUT_OPENS_BRACE;
        flags['{'] = LAYOUT_OPENS_BRACE;
        flags[')'] = LAYOUT_CLOSES_PAREN;
        flags['('] = LAYOUT_OPENS_PAREN;
        flags[';'] = LAYOUT_ENDS_STATEMENT;
        for (int c = 0; c < LAYOUT_CODES; c++) {
            int f = flags[c];
            brace_step[c] = (signed char)(!!(f & LAYOUT_OPENS_BRACE) - !!(f & LAYOUT_CLOSES_BRACE));
            paren_step[c] = (signed char)(!!(f & LAYOUT_OPENS_PAREN) - !!(f & LAYOUT_CLOSES_PAREN));
            paren_keep[c] = (signed char)(f & LAYOUT_ENDS_STATEMENT ? 0 : -1);
        }
    }
};
inline constexpr layout_table layout_rules;

// A line's first token of code t: the tabs of its indent; the counts
// moved past it.
static inline int layout_line_start(int t, int *braces, int *parens) {
    unsigned f = layout_rules.flags[t];
    int b = *braces - !!(f & LAYOUT_CLOSES_BRACE);
    int p = *parens - !!(f & LAYOUT_CLOSES_PAREN);
    int indent = b + (p != 0);
    if (indent < 0) indent = 0;
    if (indent > MOST_INDENT_TABS) indent = MOST_INDENT_TABS;
    *braces = b + !!(f & LAYOUT_OPENS_BRACE);
    *parens = f & LAYOUT_ENDS_STATEMENT ? 0 : p + !!(f & LAYOUT_OPENS_PAREN);
    return indent;
}

// A token of code t after text on the line: the counts moved past it.
static inline void layout_after_text(int t, int *braces, int *parens) {
    *braces += layout_rules.brace_step[t];
    *parens = (*parens + layout_rules.paren_step[t]) & layout_rules.paren_keep[t];
}

void hash_line();
void pr_indent(int n);
void print_toks_raw();
const char *token_txn(int code);

// ---- Include search (main.cpp) ------------------------------------------
// What one status call told of a file when it was opened, kept for every
// later question about it (is it the output, was it read before, where
// does it end), so that no further status call is made.
struct opened_file {
    FILE *stream;         // the stream it was opened on; null: nothing known
    int regular;          // a regular file: its size is that of its bytes
    unsigned long long dev, ino;
    long long size;       // at the time of opening, for a regular file
};
// The main input file, and the file open_include opened last.
extern opened_file input_opened;
extern opened_file include_opened;

// On success *opened_path points at the candidate path (a buffer of
// open_include's own, valid until the next call).
FILE *open_include(const char *name, const char *mode, int quote_form, const char **opened_path);

// Copies n bytes (at most 16) from s to d with fixed-size moves: two that
// overlap when n is not a power of two, each within the n bytes, so no
// byte outside either range is read or written.  Most pieces the writers
// and the replacement builder copy are this short, and a call of memcpy
// costs more than the copy.
static inline void copy_short(char *d, const char *s, size_t n) {
    if (n >= 8) {
        memcpy(d, s, 8);
        memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
        memcpy(d, s, 4);
        memcpy(d + n - 4, s + n - 4, 4);
    } else if (n) {
        d[0] = s[0];
        d[n / 2] = s[n / 2];
        d[n - 1] = s[n - 1];
    }
}

// ---- Core (vok.cpp) -----------------------------------------------------
int chget();
void unchget(int c);
int pgetc();
// A macro text of len bytes to read next; owned_room, when not 0, is the
// size of the block the text lies in, which the reader then takes over.
void push_macro_text(char *text, size_t len, macro_def *entry, size_t owned_room);
void push_include_file(FILE *stream, const char *path);
int get_onetok(int skip);
int gettok();
// gettok, but TOKEN_REPLACED instead of the first token of an expansion
// that a word was replaced by, the expansion then being next to read (the
// preprocessed-output writer takes it as a text run where it can).
static const int TOKEN_REPLACED = -3;
int gettok_or_replaced();
int gettok_nosub();
// A run of ordinary text for the preprocessed-output writer (vok.cpp);
// *token_next set when the next call would give no run (the writer reads
// the next token through gettok first).
size_t get_text_run(const char **text, int *newlines, int *token_next);
void count_run_newlines(int newlines);
void count_text_run_newlines(int newlines);
// The token-per-word writer's output while get_token_run writes a run of
// tokens straight into it (main.cpp hands it over and takes it back): the
// writer's buffer with room for the pieces written inline, its outpos,
// the layout's counts, and the line the output is on.
struct token_out {
    char *fill;          // the buffer's next free byte
    char *inline_end;    // pieces are written inline only while fill <= inline_end
    int pos;             // outpos (tested only for text on the line)
    int braces, parens;  // the counts of the layout (see lay_out_token)
    int64_t line;        // last_line while it is a line of the file `serial`, else -1
    unsigned serial;     // the file-stack entry of that line (last_serial)
};
// Bytes past inline_end the buffer still holds: a newline, ten tabs and
// 16 bytes of text fit, moved in pieces of 16 bytes.
static const size_t TOKEN_OUT_SLACK = 48;
// The writer's part (main.cpp): a token synchronised to the current line
// and laid out as print_toks_vok lays out what gettok gives (a word's
// keyword code other than that of case and default does not matter), and
// the writer's state brought up to *o, so that a fatal end flushes what
// was written.
void put_run_token(token_out *o, int code, const char *text, size_t len);
void note_run_output(const token_out *o);
// Writes the tokens it takes into *o; whether it took any (vok.cpp).
int get_token_run(token_out *o);

// The writer's part that the token run writes inline, into *o: each token
// synchronised to its line and laid out as put_run_token would write it.

// A word's code as the layout needs it: case and default change the
// indent, every other word is laid out alike.
static inline int layout_word_code(const unsigned char *p, size_t n) {
    if (n == 4 && memcmp(p, "case", 4) == 0) return TK_CASE;
    if (n == 7 && memcmp(p, "default", 7) == 0) return TK_DEFAULT;
    return TK_WORD;
}

// A token's text of len bytes (at most 16) at text into d; when 16 bytes
// at text lie in the source's memory (room) they are moved at once.
static inline void copy_run_text(char *d, const unsigned char *text, size_t len, uintptr_t room) {
    if ((uintptr_t)text + 16 <= room) memcpy(d, text, 16);
    else copy_short(d, (const char *)text, len);
}

// The writer's part of a token that is not written inline, a word with
// its layout code.
static inline void put_run_token_slowly(token_out *o, int code, const unsigned char *text, size_t len) {
    if (code == TK_WORD) code = layout_word_code(text, len);
    put_run_token(o, code, (const char *)text, len);
}

// The first token of a line a few lines after the output's, when text
// was written on the output's line: hash_line_at ends that line and,
// where gap_takes_newlines says so for the lines between, writes a
// newline for each of them; lay_out_token the indent (at most ten tabs),
// then the text.  Written inline up to RUN_MOST_NEWLINES newlines in all
// (the buffer's slack holds them).
static const int64_t RUN_MOST_NEWLINES = 4;

static inline int run_line_start_goes_inline(int64_t lines) {
    return lines >= 1 && lines <= RUN_MOST_NEWLINES && gap_takes_newlines(lines - 1);
}

static inline void put_run_line_start(token_out *o, int64_t lines, int code, const unsigned char *text,
                                      size_t len, uintptr_t room) {
    if (code == TK_WORD) code = layout_word_code(text, len);
    int indent = layout_line_start(code, &o->braces, &o->parens);
    char *d = o->fill;
    memcpy(d, "\n\n\n\n", 4);
    d += lines;
    memcpy(d, "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t", 16);
    d += indent;
    copy_run_text(d, text, len, room);
    o->fill = d + len;
    o->pos = (int)len;
    o->line += lines;
}

// The output's line while text is on it, else -1.
static inline int64_t run_text_line(const token_out *o) { return o->pos ? o->line : -1; }

// Where the run may write inline after text on the output's line: up to
// inline_end while the input is on that line (the loop keeps this as
// `limit`, 0 when it may not).
static inline uintptr_t run_inline_limit(const token_out *o, int64_t line) {
    return line == run_text_line(o) ? (uintptr_t)o->inline_end : 0;
}

// A blank and a token's text of len bytes (at most 16) after text on the
// output's line; outpos, tested only for text on the line, stays as it
// is.  The new end of the output.
static inline char *put_inline_run_text(char *fill, const unsigned char *text, size_t len, uintptr_t room) {
    fill[0] = ' ';
    copy_run_text(fill + 1, text, len, room);
    return fill + len + 1;
}

// The layout's counts after a token of code t written after text on the
// line.
static inline void step_run_layout(token_out *o, int t) { layout_after_text(t, &o->braces, &o->parens); }

// A token of the run, of the given code, on the input line `line`, any
// case: the loop of get_token_run writes tokens after text on the
// output's line itself.
__attribute__((noinline)) static inline void put_run_text(token_out *o, int64_t line, int code,
                                                          const unsigned char *text, size_t len, uintptr_t room) {
    int fits = len <= 16 && o->fill <= o->inline_end;
    int64_t text_line = run_text_line(o);
    if (fits && line == text_line) {
        step_run_layout(o, code);
        o->fill = put_inline_run_text(o->fill, text, len, room);
    } else if (fits && text_line > 0 && run_line_start_goes_inline(line - text_line)) {
        put_run_line_start(o, line - text_line, code, text, len, room);
    } else {
        put_run_token_slowly(o, code, text, len);
    }
}

// A run of whole tokens for the token dump (vok.cpp): each token's code,
// its text, and the input line it was read on, as c_lineno showed it and
// as its true place.  A text of at most 16 bytes is held in `bytes` (text
// then points there), so that all 16 may be copied at once.
struct run_token {
    int code;
    int len;
    const char *text;
    int32_t lineno;
    int64_t line;
    char bytes[16];
};
// The most tokens one run holds.
static const size_t RUN_TOKENS = 64;
// Each with the code gettok gives it, blanks included; with
// whole_literals a literal comes whole, under the code of its quote.
size_t get_dump_run(run_token *toks, size_t max, int whole_literals);
int do_preproc();
// Called by the driver at start: reads the stack limit of the process and
// takes the current frame as the stack's top, so that the #if evaluator
// keeps its recursion within that limit.
void note_stack_limit();

// The whole run of the program: command line, input, output, writer.
// Returns the exit status of a completed run.
int vok_main(int argc, char **argv);

// Put every piece of process-wide state back to its start value, so that
// one process can run several inputs (used by the fuzz targets).  Memory
// and files still held by the previous run are released.  vok_reset
// resets the driver and writers and calls vok_reset_core for the core.
void vok_reset();
void vok_reset_core();

// When set, cfatal calls this instead of ending the process (fuzz targets
// jump out of the run with it).  Null in the program.
extern void (*vok_fatal_hook)();

// When set, every byte is taken through the per-byte readers (chget_raw,
// chget, pgetc) and none by the scans that take runs straight from the
// source; the output is the same either way.  In the program it is a
// constant, 1 when built with VOK_EXACT_READER and 0 otherwise, so that
// the normal build pays nothing for it; where the core is built without
// its main (the tests, the fuzz target) it is a variable with that start
// value, which the fuzz target sets to run each input both ways.
#ifndef VOK_EXACT_READER
#define VOK_EXACT_READER 0
#endif
#ifdef VOK_NO_MAIN
extern int vok_exact_reader;
#else
static const int vok_exact_reader = VOK_EXACT_READER;
#endif

#endif
