// main.cpp - the driver of vok, its diagnostics, the two writers and the
// include search.
//
// main reads the command line left to right (defining and removing macros
// as it goes), opens the input and then the output, and runs one writer:
// print_toks_vok for preprocessed text or print_toks_raw for the token
// dump.  Both pull tokens from gettok and use hash_line to keep the output
// on the input's line structure, with "# N" markers where it jumps
// (print_toks_vok also takes runs of ordinary text from get_text_run in
// one piece while white space is copied, and runs of tokens with their
// lines from get_token_run under -T, which writes them through the
// writer's inline part in vok.h, beside the layout's rule that both
// follow; print_toks_raw takes runs of tokens, blanks included, from
// get_dump_run and formats their records in place).
// The writers fill one buffer of our own, handed to ofd whole; every
// hand-over, flush and close is checked, and a failure ends the run with
// the system's reason.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vok.h"

int alltok = 1;
int dialect;
int debug_mode;
int p_flag;
const char *include_paths[5];
const char *outfile;
FILE *ofd;
int exit_code;
int outpos;
int64_t last_line = -1;

void (*vok_fatal_hook)();

// Set while cfatal hands over the output written so far: a failure then
// cannot be reported again, the run ends with the first message.
static int in_fatal;

static void out_flush();

// ======================================================================
// Diagnostics
// ======================================================================

unsigned long messages_given;

// The one printer, for a message about line LINENO of the file FNAME.
static void cmsg_at(const char *fname, int32_t lineno, const char *kind, const char *message) {
    messages_given++;
    if (fname && (fname[0] || lineno != 0)) fprintf(stderr, "%s:%d: ", fname, (int)lineno);
    if (!kind || !*kind) fprintf(stderr, "%s\n", message);
    else fprintf(stderr, "%s: %s\n", kind, message);
}

void cmsg(const char *kind, const char *message) { cmsg_at(c_fname, c_lineno, kind, message); }

void cwarn(const char *message) { cmsg("warning", message); }

void cerror(const char *message) {
    exit_code = 1;
    cmsg("error", message);
}

void cerror_at(const char *fname, int32_t lineno, const char *message) {
    exit_code = 1;
    cmsg_at(fname, lineno, "error", message);
}

void cfatal(const char *message) {
    cmsg("VOK-FATAL error", message);
    in_fatal = 1;
    out_flush();
    if (vok_fatal_hook) vok_fatal_hook();
    exit(255);  // the normal exit path flushes the output written so far
}

void cfatal_sys(const char *what, int err) {
    char message[256];
    snprintf(message, sizeof message, "%s: %s", what, strerror(err));
    cfatal(message);
}

// ======================================================================
// Token names
// ======================================================================

static const char *const class_names[] = {
    "TK_WSPACE", "TK_WORD", "TK_NUM", "TK_FLT", "TK_QUOT", "TK_STR", "TK_FILE", "TK_LINE", "TK_COPY",
};

static const char *const operator_names[] = {
    "TK_NE_OP",     "TK_MOD_ASSIGN", "TK_AND_OP",      "TK_AND_ASSIGN",  "TK_MUL_ASSIGN", "TK_INC_OP",
    "TK_ADD_ASSIGN", "TK_DEC_OP",    "TK_SUB_ASSIGN",  "TK_PTR_OP",      "TK_ELLIPSIS",   "TK_DIV_ASSIGN",
    "TK_LEFT_OP",   "TK_LEFT_ASSIGN", "TK_LE_OP",      "TK_EQ_OP",       "TK_GE_OP",      "TK_RIGHT_OP",
    "TK_RIGHT_ASSIGN", "TK_XOR_ASSIGN", "TK_OR_ASSIGN", "TK_OR_OP",
};

static const char *const keyword_names[] = {
    "TK_AUTO",   "TK_BREAK",  "TK_CASE",     "TK_CHAR",   "TK_CONST",  "TK_CONTINUE", "TK_DEFAULT",
    "TK_DO",     "TK_DOUBLE", "TK_ELSE",     "TK_ENUM",   "TK_EXTERN", "TK_FLOAT",    "TK_FOR",
    "TK_GOTO",   "TK_IF",     "TK_INT",      "TK_LONG",   "TK_REGISTER", "TK_RETURN", "TK_SHORT",
    "TK_SIGNED", "TK_SIZEOF", "TK_STATIC",   "TK_STRUCT", "TK_SWITCH", "TK_TYPEDEF",  "TK_UNION",
    "TK_UNSIGNED", "TK_VOID", "TK_VOLATILE", "TK_WHILE",
};

const char *token_txn(int code) {
    static char buf[17];
    if (code >= 33 && code <= 126) {
        snprintf(buf, sizeof buf, "TK_CHAR('%c')", code);
        return buf;
    }
    if (code >= 0 && code <= 255) {
        snprintf(buf, sizeof buf, "TK_CHAR(%d)", code);
        return buf;
    }
    if (code >= TK_WSPACE && code <= TK_COPY) return class_names[code - TK_WSPACE];
    if (code >= TK_NE_OP && code <= TK_OR_OP) return operator_names[code - TK_NE_OP];
    if (code >= TK_AUTO && code <= TK_WHILE) return keyword_names[code - TK_AUTO];
    return "UNKNOWN";
}

// ======================================================================
// Line synchronisation
// ======================================================================

// The writers emit many tiny pieces; they go through one buffer of our
// own, which costs less than a stdio call per piece.  out_flush hands it to
// ofd at the end of a writer and before a fatal exit.
static char obuf[1 << 16];

// Whether the output, read as a compiler reads it, stands inside a string
// or character literal: OUTSIDE, in a literal opened by a double or a
// single quote, or just after a backslash in one.  Only the output's last
// line matters (a literal ends with its line), so the state at the end of
// what was handed to ofd is kept, and the buffer's last line is scanned
// from it when asked (see output_in_literal).
enum { OUTSIDE, IN_STRING, IN_CHAR, IN_STRING_ESCAPE, IN_CHAR_ESCAPE };

// Where the writers stand, beyond outpos and last_line: one record, reset
// with one assignment by vok_reset.
struct writer_state {
    size_t olen = 0;  // the bytes in obuf
    // The last byte handed to ofd, for the byte before obuf's first, and
    // the literal state at the end of what was handed over.
    char last_handed_over = '\n';
    int handed_over_literal = OUTSIDE;
    // The file-stack entry the current output line belongs to.  It stands
    // for the file's name: two entries are different files even under one
    // name (a header included twice), and a name of any length is
    // compared at no cost.
    unsigned last_serial = 0;
};
static writer_state writer;

static int literal_state_after(int state, const char *s, size_t n) {
    if (const char *nl = (const char *)memrchr(s, '\n', n)) {
        n -= (size_t)(nl + 1 - s);
        s = nl + 1;
        state = OUTSIDE;
    }
    for (size_t i = 0; i < n; i++) {
        char c = s[i];
        switch (state) {
        case OUTSIDE: state = c == '"' ? IN_STRING : c == '\'' ? IN_CHAR : OUTSIDE; break;
        case IN_STRING: state = c == '\\' ? IN_STRING_ESCAPE : c == '"' ? OUTSIDE : IN_STRING; break;
        case IN_CHAR: state = c == '\\' ? IN_CHAR_ESCAPE : c == '\'' ? OUTSIDE : IN_CHAR; break;
        case IN_STRING_ESCAPE: state = IN_STRING; break;
        default: state = IN_CHAR; break;
        }
    }
    return state;
}

// Ends the run when the output cannot take what was written; the buffer
// is dropped first, since cfatal would hand it over again.
static void output_failed() {
    int err = errno;
    writer.olen = 0;
    if (!in_fatal) cfatal_sys("Cannot write output file", err);
}

// Kept out of line (it is one fwrite either way): inlined into a caller
// that hands over a small buffer, it has the compiler take lengths it is
// never given for overruns of that buffer.
__attribute__((noinline)) static void out_write(const char *s, size_t n) {
    if (n) writer.last_handed_over = s[n - 1];
    writer.handed_over_literal = literal_state_after(writer.handed_over_literal, s, n);
    if (fwrite(s, 1, n, ofd) != n) output_failed();
}

static void out_flush() {
    size_t n = writer.olen;
    writer.olen = 0;
    if (n && ofd) out_write(obuf, n);
}

static inline void out_char(int c) {
    if (writer.olen == sizeof obuf) out_flush();
    obuf[writer.olen++] = (char)c;
}

static inline void out_bytes(const char *s, size_t n) {
    if (n > sizeof obuf - writer.olen) {
        out_flush();
        if (n > sizeof obuf) {
            out_write(s, n);
            return;
        }
    }
    // Most pieces are a few bytes: those are copied inline, not by a call.
    char *d = obuf + writer.olen;
    writer.olen += n;
    if (n <= 16) {
        copy_short(d, s, n);
    } else {
        memcpy(d, s, n);
    }
}

static void out_str(const char *s) { out_bytes(s, strlen(s)); }

// A text run of at least this many bytes is handed to ofd straight from
// where it lies (after what the buffer holds), rather than copied into
// the buffer first: the same bytes in the same order.
static const size_t DIRECT_RUN = 1 << 14;

static void out_run(const char *s, size_t n) {
    if (n >= DIRECT_RUN && ofd) {
        out_flush();
        out_write(s, n);
        return;
    }
    out_bytes(s, n);
}

// A token's text: counted in outpos.
static void out_text(const char *s) {
    size_t n = strlen(s);
    out_bytes(s, n);
    outpos += (int)n;
}

// The current token's text.
static void out_token() {
    if (curlen <= 8 && sizeof obuf - writer.olen >= 8) {
        // A short text: eight bytes copied at once (curword has room for
        // them), of which curlen count.
        memcpy(obuf + writer.olen, curword, 8);
        writer.olen += (size_t)curlen;
    } else {
        out_bytes(curword, (size_t)curlen);
    }
    outpos += curlen;
}

// v in decimal, as "%ld" writes it.
static void out_number(long v) {
    char buf[24];
    char *end = buf + sizeof buf, *d = end;
    unsigned long u = v < 0 ? 0UL - (unsigned long)v : (unsigned long)v;
    do *--d = (char)('0' + u % 10);
    while (u /= 10);
    if (v < 0) *--d = '-';
    out_bytes(d, (size_t)(end - d));
}

// The record name of a literal at a single -d.
static const char QUOTED_NAME[] = "Quoted string";

// A record name of the token dump, padded to 16 columns, then ": ".
static void out_name(const char *name) {
    size_t n = strlen(name);
    out_bytes(name, n);
    for (; n < 16; n++) out_char(' ');
    out_bytes(": ", 2);
}

// The dump's record prefixes, the name of each token code padded as
// out_name pads it, made once and then copied whole.  record_index maps
// the codes that have names of their own to consecutive slots; the slot
// after them is for every other code ("UNKNOWN"), the last one holds the
// prefix of a literal's record at a single -d.
struct record_prefix {
    char text[24];
    size_t len;
};
static const int CHAR_CODES = 256;
static const int CLASS_SLOT = CHAR_CODES;
static const int OPERATOR_SLOT = CLASS_SLOT + (TK_COPY - TK_WSPACE + 1);
static const int KEYWORD_SLOT = OPERATOR_SLOT + (TK_OR_OP - TK_NE_OP + 1);
static const int UNKNOWN_SLOT = KEYWORD_SLOT + (TK_WHILE - TK_AUTO + 1);
static const int QUOTED_SLOT = UNKNOWN_SLOT + 1;
static record_prefix record_prefixes[QUOTED_SLOT + 1];
static int record_prefixes_made;
// The length of every prefix: each name has at most 16 bytes (noted when
// the prefixes are made, in prefixes_uniform).
static const size_t RECORD_PREFIX_LEN = 16 + 2;
static int prefixes_uniform;

static int record_index(int code) {
    if (code >= 0 && code < CHAR_CODES) return code;
    if (code >= TK_WSPACE && code <= TK_COPY) return CLASS_SLOT + code - TK_WSPACE;
    if (code >= TK_NE_OP && code <= TK_OR_OP) return OPERATOR_SLOT + code - TK_NE_OP;
    if (code >= TK_AUTO && code <= TK_WHILE) return KEYWORD_SLOT + code - TK_AUTO;
    return UNKNOWN_SLOT;
}

static void make_record_prefix(int slot, const char *name) {
    record_prefix *r = &record_prefixes[slot];
    size_t n = strlen(name);
    memcpy(r->text, name, n);
    for (; n < 16; n++) r->text[n] = ' ';
    r->text[n++] = ':';
    r->text[n++] = ' ';
    r->len = n;
}

static void make_record_prefixes() {
    if (record_prefixes_made) return;
    for (int c = 0; c < CHAR_CODES; c++) make_record_prefix(record_index(c), token_txn(c));
    for (int c = TK_WSPACE; c <= TK_COPY; c++) make_record_prefix(record_index(c), token_txn(c));
    for (int c = TK_NE_OP; c <= TK_OR_OP; c++) make_record_prefix(record_index(c), token_txn(c));
    for (int c = TK_AUTO; c <= TK_WHILE; c++) make_record_prefix(record_index(c), token_txn(c));
    make_record_prefix(UNKNOWN_SLOT, token_txn(-1));
    make_record_prefix(QUOTED_SLOT, QUOTED_NAME);
    prefixes_uniform = 1;
    for (const record_prefix &r : record_prefixes)
        if (r.len != RECORD_PREFIX_LEN) prefixes_uniform = 0;
    record_prefixes_made = 1;
}

// The same as out_name(token_txn(code)).
static void out_record_name(int code) {
    const record_prefix *r = &record_prefixes[record_index(code)];
    out_bytes(r->text, r->len);
}

void pr_indent(int n) {
    if (n > MOST_INDENT_TABS) n = MOST_INDENT_TABS;
    for (int i = 0; i < n; i++) out_char('\t');
}

// The input's place, which goes on past the largest line number that
// c_lineno shows: the output follows the true lines, so lines past that
// number are still written as lines of their own.
static inline int64_t input_line() { return (int64_t)c_lineno + c_lines_over; }

// hash_line for the input line LINE (its true place), which c_lineno
// showed as LINENO, in the current file.
static void hash_line_at(int32_t lineno, int64_t line) {
    // The common cases first: the output is on the token's line already,
    // or on the line before it in the same file (a newline moves it).
    if (c_file_serial == writer.last_serial && last_line > 0) {
        if (line == last_line) return;
        if (line - 1 == last_line && outpos) {
            out_char('\n');
            outpos = 0;
            last_line++;
            return;
        }
    }
    if (c_file_serial != writer.last_serial) last_line = -1;
    if (line == last_line && last_line > 0) return;
    if (outpos) {
        out_char('\n');
        outpos = 0;
        if (last_line > 0) last_line++;
    }
    if (last_line > 0 && line > last_line && gap_takes_newlines(line - last_line)) {
        while (last_line < line) {
            out_char('\n');
            last_line++;
        }
    }
    if (!p_flag && (line != last_line || last_line <= 0)) {
        out_bytes("# ", 2);
        out_number(lineno);
        if (last_line <= 0) {
            out_bytes(" \"", 2);
            out_str(c_fname);
            out_char('"');
        }
        out_char('\n');
    }
    writer.last_serial = c_file_serial;
    last_line = line;
}

void hash_line() { hash_line_at(c_lineno, input_line()); }

// The output's line while it is a line of the current file, else -1 (the
// line the runs start from).
static inline int64_t output_line_here() { return c_file_serial == writer.last_serial && last_line > 0 ? last_line : -1; }

// hash_line, with the test of its first case made before the call: the
// writers call it after every token, and most tokens share their line.
static inline void sync_output_line() {
    if (input_line() == last_line && c_file_serial == writer.last_serial && last_line > 0) return;
    hash_line();
}

// ======================================================================
// Preprocessed output
// ======================================================================

static int is_quote(int t) { return t == '"' || t == '\''; }

static int is_blank_or_newline(int c) { return c == ' ' || c == '\t' || c == '\n'; }

// The last byte written to the output.
static int last_output_byte() { return writer.olen ? obuf[writer.olen - 1] : writer.last_handed_over; }

// Before bytes that begin with NEXT, in the layout that copies white
// space: a newline of a macro text that the token stream dropped since
// the last bytes written (one collected into a call's argument) separated
// what stands on its two sides; where those would now touch, a blank
// stands in its place.  Where white space or a line's end lies between
// them already, nothing is added, so output whose tokens were apart keeps
// its bytes.
// Nor is a blank added inside what reads as a literal in the output (the
// pieces of a stringized argument with a newline in it, read back as
// literals cut at the newline): it could keep nothing apart there and
// would only change what the literal holds.
static inline void separate_dropped_newline(int next) {
    if (!text_newline_dropped) return;
    text_newline_dropped = 0;
    if (is_blank_or_newline(next) || is_blank_or_newline(last_output_byte())) return;
    if (literal_state_after(writer.handed_over_literal, obuf, writer.olen) != OUTSIDE) return;
    out_char(' ');
    outpos++;
}

// After an opening quote: the literal's pieces and its closing quote.
static void copy_literal() {
    int t;
    while ((t = gettok()) == TK_STR) out_token();
    if (t != '\n') out_token();
}

// The token-per-word layout (alltok 0): the open braces and parentheses,
// which indent a line's first token.
struct token_layout {
    int braces, parens;
};

// What comes before a token in that layout (see layout_line_start): a
// blank after text on the line, else the indent.
static inline void lay_out_token(int t, token_layout *l) {
    if (outpos) {
        layout_after_text(t, &l->braces, &l->parens);
        out_char(' ');
        outpos++;
    } else {
        pr_indent(layout_line_start(t, &l->braces, &l->parens));
    }
}

// A token in the token-per-word layout: lay_out_token, then its text.
static inline void put_laid_out(int t, const char *text, size_t len, token_layout *layout) {
    if (outpos && len <= 16 && sizeof obuf - writer.olen > 16) {
        // Most tokens: after text on the line, where lay_out_token counts
        // and writes just the blank; blank and text written into the room
        // there is (the room past the text is not known: 0, so that only
        // its len bytes are read).
        layout_after_text(t, &layout->braces, &layout->parens);
        char *end = put_inline_run_text(obuf + writer.olen, (const unsigned char *)text, len, 0);
        writer.olen = (size_t)(end - obuf);
        outpos += (int)len + 1;
        return;
    }
    lay_out_token(t, layout);
    out_bytes(text, len);
    outpos += (int)len;
}

// The token-per-word writer's fast path: get_token_run writes a run of
// tokens into the buffer itself, each synchronised to its line and laid
// out as the loop of print_toks_vok would do when gettok returns it (none
// of them is __LINE__ or __FILE__; a literal comes whole, and the writer
// would write its pieces one after the other without a blank).  The
// common cases it writes inline; the others come to put_run_token.
// Whether any token was written.
static void hand_over_output(token_out *o, const token_layout *layout) {
    o->fill = obuf + writer.olen;
    o->inline_end = obuf + sizeof obuf - TOKEN_OUT_SLACK;
    o->pos = outpos;
    o->braces = layout->braces;
    o->parens = layout->parens;
    o->line = output_line_here();
    o->serial = c_file_serial;
}

// The writer's state as the run left it in *o.  The output's line is
// last_line already unless the run moved it on inline.
void note_run_output(const token_out *o) {
    writer.olen = (size_t)(o->fill - obuf);
    outpos = o->pos;
    if (o->line > 0) last_line = o->line;
}

void put_run_token(token_out *o, int code, const char *text, size_t len) {
    note_run_output(o);
    hash_line();
    token_layout l = {o->braces, o->parens};
    put_laid_out(code, text, len, &l);
    o->braces = l.braces;
    o->parens = l.parens;
    o->fill = obuf + writer.olen;
    o->pos = outpos;
    o->line = output_line_here();
    o->serial = c_file_serial;
}

static int write_token_run(token_layout *layout) {
    token_out o;
    hand_over_output(&o, layout);
    int taken = get_token_run(&o);
    note_run_output(&o);
    layout->braces = o.braces;
    layout->parens = o.parens;
    return taken;
}

void print_toks_vok() {
    token_layout layout = {0, 0};
    hash_line();
    for (;;) {
        if (alltok == 0 && write_token_run(&layout)) continue;
        if (alltok) {
            // Runs of ordinary text come in one piece (see get_text_run).
            const char *run;
            int newlines, token_next;
            size_t n = get_text_run(&run, &newlines, &token_next);
            if (n) {
                sync_output_line();
                separate_dropped_newline(run[0]);
                out_run(run, n);
                if (newlines) {
                    // The run's newlines move the output on with the
                    // input, to its last line, where text was written.
                    count_text_run_newlines(newlines);
                    size_t tail = 0;
                    while (run[n - 1 - tail] != '\n') tail++;
                    outpos = (int)tail;
                    last_line = input_line();
                } else {
                    outpos += (int)n;
                }
                // Otherwise the token after the run comes from gettok
                // without another try at a run.
                if (!token_next) continue;
            }
        }
        int t = alltok ? gettok_or_replaced() : gettok();
        if (t == TOKEN_REPLACED) continue;
        if (t == -1) {
            if (outpos) out_char('\n');
            outpos = 0;
            out_flush();
            return;
        }
        sync_output_line();
        switch (t) {
        case TK_COPY:
            if (outpos) {
                out_char('\n');
                last_line++;
            }
            outpos = 0;
            last_line++;
            out_char('#');
            out_str(curword);
            out_char('\n');
            continue;
        case '\n':
            cwarn("newline received from tokeniser!");
            continue;
        case TK_STR:
            // Written with no separator; the blank of a dropped newline
            // belongs to the layout that copies white space alone.
            if (alltok) separate_dropped_newline(curword[0]);
            else text_newline_dropped = 0;
            out_token();
            continue;
        case TK_LINE:
            curlen = snprintf(curword, sizeof curword, "%d", (int)c_lineno);
            break;
        }
        if (alltok == 0) lay_out_token(t, &layout);
        else if (t == TK_FILE) separate_dropped_newline('"');
        else if (curlen) separate_dropped_newline(curword[0]);
        if (t == TK_FILE) {
            // The quoted name is written directly: it may be longer than
            // the token buffer holds.
            out_char('"');
            out_text(c_fname);
            out_char('"');
            outpos += 2;
        } else {
            out_token();
        }
        if (is_quote(t)) copy_literal();
    }
}

// ======================================================================
// Token dump
// ======================================================================

// The bytes put_visible writes unchanged, from the locale's printable
// test; filled when the dump starts.
static unsigned char shown_as_is[256];

// Set when put_visible writes every character from 33 to 126 but the
// quote and the backslash as it stands: the bytes of the words, numbers
// and operators of a dump run, whose texts are then copied whole.
static int run_text_shown_as_is;

static void note_shown_as_is() {
    // The character-type locale of the environment decides the printable
    // test, and nothing else the program does: it is chosen here, where
    // it is first needed, rather than paid for by every run.
    setlocale(LC_CTYPE, "");
    for (int c = 0; c < 256; c++) shown_as_is[c] = c && isprint(c) && c != '\'' && c != '\\';
    run_text_shown_as_is = 1;
    for (int c = 33; c <= 126; c++)
        if (c != '\'' && c != '\\' && !shown_as_is[c]) run_text_shown_as_is = 0;
}

static void put_visible(const char *s) {
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        if (shown_as_is[*p]) {
            const unsigned char *q = p + 1;
            while (shown_as_is[*q]) q++;
            out_bytes((const char *)p, (size_t)(q - p));
            p = q - 1;
            continue;
        }
        int c = *p;
        static const char named[] = "\nn\tt\vv\bb\rr\ff\aa";
        const char *e = c ? strchr(named, c) : nullptr;
        char buf[8];
        if (e && (e - named) % 2 == 0) {
            buf[0] = '\\';
            buf[1] = e[1];
            out_bytes(buf, 2);
        } else {
            out_bytes(buf, (size_t)snprintf(buf, sizeof buf, "\\x%02x", c));
        }
    }
}

// The value of a hexadecimal digit, or -1.
static int hex_digit_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The digits that begin the N bytes of a number's text when they are
// the text number_value_text gives (a decimal of at most 18 digits, or a
// lone 0 before a suffix or nothing), their count; else 0.
static inline size_t own_value_digits(const char *text, size_t n) {
    if (text[0] == '0') return n == 1 || !(text[1] == 'x' || text[1] == 'X' || (text[1] >= '0' && text[1] <= '7')) ? 1 : 0;
    if (text[0] < '1' || text[0] > '9') return 0;
    size_t d = 1;
    while (d < n && text[d] >= '0' && text[d] <= '9') d++;
    return d <= 18 ? d : 0;
}

// The text that out_number((long)strtoul(text, nullptr, 0)) writes for the
// N bytes of a number's text, put at the end of the 24 bytes at buf, where
// it follows from the digits alone: a decimal of at most 18 digits is its
// own value (below LONG_MAX, without a leading zero: the digits as they
// stand); an octal of at most 21 digits after its 0 and a hexadecimal of
// 1 to 15 digits after its 0x have values below 2^63.  The conversion stops
// at the first byte that is no digit of the base (a suffix), and so do
// these.  Returns the text's start, or null for strtoul to decide.
static const char *number_value_text(const char *text, size_t n, char *buf) {
    char *end = buf + 24;
    if (text[0] >= '1' && text[0] <= '9') {
        size_t d = 1;
        while (d < n && text[d] >= '0' && text[d] <= '9') d++;
        if (d > 18) return nullptr;
        memcpy(end - d, text, d);
        return end - d;
    }
    if (text[0] != '0') return nullptr;
    unsigned long v = 0;
    size_t i = 1, digits = 0;
    if (n > 1 && (text[1] == 'x' || text[1] == 'X')) {
        for (i = 2; i < n; i++, digits++) {
            int d = hex_digit_value(text[i]);
            if (d < 0) break;
            v = v * 16 + (unsigned long)d;
        }
        if (digits == 0 || digits > 15) return nullptr;
    } else {
        for (; i < n && text[i] >= '0' && text[i] <= '7'; i++, digits++) v = v * 8 + (unsigned long)(text[i] - '0');
        if (digits > 21) return nullptr;
    }
    char *d = end;
    do *--d = (char)('0' + v % 10);
    while (v /= 10);
    return d;
}

// The decimal digits of v written at d; the end of them.
static inline char *put_decimal(char *d, uint32_t v) {
    char buf[10];
    char *b = buf + sizeof buf;
    do *--b = (char)('0' + v % 10);
    while (v /= 10);
    size_t n = (size_t)(buf + sizeof buf - b);
    copy_short(d, b, n);
    return d + n;
}

// A number's record after its prefix: its text, " => " and its value.
static void out_number_record(const char *text, size_t n) {
    out_bytes(text, n);
    out_bytes(" => ", 4);
    char buf[24];
    const char *v = number_value_text(text, n, buf);
    if (v) out_bytes(v, (size_t)(buf + sizeof buf - v));
    else out_number((long)strtoul(text, nullptr, 0));
    out_char('\n');
}

// A record of a run token, written piece by piece as the loop of
// print_toks_raw writes it when gettok returns the token (the buffer is
// handed over at the same points).  A literal came whole: its pieces are
// cut as the token stream cuts them, single bytes and escapes (a
// backslash with up to three octal digits, with x and up to two
// hexadecimal digits, or with one other byte).
static void write_run_record(const run_token *k) {
    int code = k->code;
    size_t len = (size_t)k->len;
    const char *text = k->text;
    if (code == TK_NUM) {
        char number[TOKEN_TEXT_MAX + 1];
        memcpy(number, text, len);
        number[len] = 0;
        out_record_name(code);
        out_number_record(number, strlen(number));
        return;
    }
    if (code == '"' || code == '\'') {
        out_name(QUOTED_NAME);
        out_bytes(text, 1);
        size_t i = 1;
        while (i < len - 1) {
            size_t e = i + 1;
            if (text[i] == '\\') {
                int d = text[e++];
                if (d >= '0' && d <= '7') {
                    for (int m = 0; m < 2 && text[e] >= '0' && text[e] <= '7'; m++) e++;
                } else if (d == 'x' || d == 'X') {
                    for (int m = 0; m < 2 && hex_digit_value(text[e]) >= 0; m++) e++;
                }
            }
            out_bytes(text + i, e - i);
            outpos += (int)(e - i);
            i = e;
        }
        out_bytes(text + len - 1, 1);
        out_char('\n');
        outpos += 2;
        return;
    }
    char visible[TOKEN_TEXT_MAX + 1];
    memcpy(visible, text, len);
    visible[len] = 0;
    out_record_name(code);
    out_char('\'');
    put_visible(visible);
    out_bytes("'\n", 2);
}

// The room a record of the dump run's fast way needs in the buffer: a
// prefix, a text of 16 bytes (32 for blanks written visibly), a value of
// a number, the record's ends and what the fixed-size moves write past
// them.
static const size_t DUMP_RECORD_ROOM = 96;

// The record of a blank token of one space, when the space is written as
// it stands: its prefix, then "' '" and the newline.
static const size_t SINGLE_BLANK_RECORD_LEN = RECORD_PREFIX_LEN + 4;
static char single_blank_record[32];

static void make_single_blank_record() {
    memcpy(single_blank_record, record_prefixes[record_index(TK_WSPACE)].text, RECORD_PREFIX_LEN);
    memcpy(single_blank_record + RECORD_PREFIX_LEN, "' '\n", 4);
}


// The dump's fast path: a run of tokens from get_dump_run, each
// synchronised to its line and written as the loop of print_toks_raw
// writes it when gettok returns it (a literal that comes whole is what
// that loop writes for its pieces at a single -d).  A record that fits in
// the buffer's room is formatted there directly: the loop would write it
// with no hand-over either.  Whether any token was written.
static int write_dump_run() {
    run_token toks[RUN_TOKENS];
    size_t n = get_dump_run(toks, RUN_TOKENS, debug_mode == 1);
    // As in write_token_run: the line the output is on, and the buffer's
    // fill and outpos kept in locals.
    int64_t synced = output_line_here();
    size_t fill = writer.olen;
    int pos = outpos;
    // The tests that hold for the whole run, made once (stores into the
    // buffer could otherwise be taken to change them).
    const int uniform = prefixes_uniform;
    const int blank_visible = uniform && shown_as_is[' '] && !shown_as_is['\t'];
    const int words_as_is = uniform && run_text_shown_as_is;
    for (size_t i = 0; i < n; i++) {
        const run_token *k = &toks[i];
        size_t len = (size_t)k->len;
        int code = k->code;
        size_t room = sizeof obuf - fill;
        char *d = obuf + fill;
        if (k->line != synced) {
            if (synced > 0 && pos == 0 && k->lineno >= 0 && room >= DUMP_RECORD_ROOM &&
                (k->line < synced || !gap_takes_newlines(k->line - synced))) {
                // Another line of the same file with no text written on
                // the current one, not reached by newlines (the dump
                // keeps no empty lines): hash_line_at writes "# N"
                // there, or nothing under -P.
                if (!p_flag) {
                    d[0] = '#';
                    d[1] = ' ';
                    d = put_decimal(d + 2, (uint32_t)k->lineno);
                    *d++ = '\n';
                    fill = (size_t)(d - obuf);
                    room = sizeof obuf - fill;
                }
                last_line = k->line;
            } else {
                writer.olen = fill;
                outpos = pos;
                hash_line_at(k->lineno, k->line);
                fill = writer.olen;
                pos = outpos;
                room = sizeof obuf - fill;
                d = obuf + fill;
            }
            synced = k->line;
        }
        if (len <= sizeof k->bytes && room >= DUMP_RECORD_ROOM && uniform) {
            const record_prefix *r = &record_prefixes[record_index(code)];
            if (code == TK_NUM) {
                size_t digits = own_value_digits(k->bytes, len);
                if (digits) {
                    // A number that is its own value: its digits twice.
                    memcpy(d, r->text, sizeof r->text);
                    d += RECORD_PREFIX_LEN;
                    memcpy(d, k->bytes, sizeof k->bytes);
                    d += len;
                    memcpy(d, " => ", 4);
                    memcpy(d + 4, k->bytes, sizeof k->bytes);
                    d += 4 + digits;
                    *d++ = '\n';
                    fill = (size_t)(d - obuf);
                    continue;
                }
                char buf[24];
                const char *v = number_value_text(k->bytes, len, buf);
                if (v) {
                    size_t vn = (size_t)(buf + sizeof buf - v);
                    memcpy(d, r->text, sizeof r->text);
                    d += RECORD_PREFIX_LEN;
                    memcpy(d, k->bytes, sizeof k->bytes);
                    d += len;
                    memcpy(d, " => ", 4);
                    if (vn <= 16) copy_short(d + 4, v, vn);
                    else memcpy(d + 4, v, vn);
                    d += 4 + vn;
                    *d++ = '\n';
                    fill = (size_t)(d - obuf);
                    continue;
                }
            } else if (code == TK_WSPACE) {
                if (blank_visible) {
                    if (len == 1 && k->bytes[0] == ' ') {
                        // The commonest record of all, made once.
                        memcpy(d, single_blank_record, sizeof single_blank_record);
                        fill += SINGLE_BLANK_RECORD_LEN;
                        continue;
                    }
                    memcpy(d, r->text, sizeof r->text);
                    d += RECORD_PREFIX_LEN;
                    *d++ = '\'';
                    for (size_t j = 0; j < len; j++) {
                        if (k->bytes[j] == ' ') {
                            *d++ = ' ';
                        } else {
                            d[0] = '\\';
                            d[1] = 't';
                            d += 2;
                        }
                    }
                    d[0] = '\'';
                    d[1] = '\n';
                    fill = (size_t)(d + 2 - obuf);
                    continue;
                }
            } else if (code != '"' && code != '\'' && words_as_is) {
                memcpy(d, r->text, sizeof r->text);
                d += RECORD_PREFIX_LEN;
                *d = '\'';
                memcpy(d + 1, k->bytes, sizeof k->bytes);
                d += len + 1;
                d[0] = '\'';
                d[1] = '\n';
                fill = (size_t)(d + 2 - obuf);
                continue;
            }
        }
        if ((code == '"' || code == '\'') && room >= len + DUMP_RECORD_ROOM && uniform) {
            // A literal of a single -d: "Quoted string", its bytes as
            // they stand, its end.
            const record_prefix *r = &record_prefixes[QUOTED_SLOT];
            memcpy(d, r->text, sizeof r->text);
            d += RECORD_PREFIX_LEN;
            memcpy(d, k->text, len);
            d[len] = '\n';
            fill = (size_t)(d + len + 1 - obuf);
            pos += (int)len;
            continue;
        }
        writer.olen = fill;
        outpos = pos;
        write_run_record(k);
        fill = writer.olen;
        pos = outpos;
    }
    writer.olen = fill;
    outpos = pos;
    return n != 0;
}

void print_toks_raw() {
    make_record_prefixes();
    note_shown_as_is();
    make_single_blank_record();
    hash_line();
    for (;;) {
        if (alltok == 1 && write_dump_run()) continue;
        int t = gettok();
        if (t == -1) {
            out_flush();
            return;
        }
        sync_output_line();
        if (t == TK_COPY) {
            out_record_name(t);
            out_char('#');
            out_str(curword);
            out_char('\n');
        } else if (t == TK_NUM) {
            out_record_name(t);
            out_number_record(curword, strlen(curword));
        } else if (is_quote(t) && debug_mode == 1) {
            out_name(QUOTED_NAME);
            out_str(curword);
            int u;
            while ((u = gettok()) == TK_STR) out_token();
            if (u == '\n') {
                out_str(" --> EOL!!\n");
            } else {
                out_text(curword);
                out_char('\n');
                outpos++;
            }
        } else if (t == '\n') {
            out_str("Newline char    :\n");
        } else {
            out_record_name(t);
            out_char('\'');
            put_visible(curword);
            out_bytes("'\n", 2);
        }
    }
}

// ======================================================================
// Include search
// ======================================================================

opened_file input_opened;
opened_file include_opened;

// Candidate paths are built here.  A candidate that does not fit is
// skipped, as the system would refuse such a path anyway.
static char include_path[4096 + 256];

// Opens a candidate that can be read as a file.  A directory opens as a
// stream too but cannot be read: such a candidate is passed over like one
// that does not exist.  Nothing is read here: a pipe or a terminal gives
// each byte once.  What the status call tells is kept in *o (see
// opened_file).
static FILE *open_readable(const char *path, const char *mode, opened_file *o) {
    *o = opened_file{};
    FILE *f = fopen(path, mode);
    if (!f) return nullptr;
    struct stat st;
    if (fstat(fileno(f), &st) != 0) return f;
    if (S_ISDIR(st.st_mode)) {
        fclose(f);
        return nullptr;
    }
    o->stream = f;
    o->regular = S_ISREG(st.st_mode);
    o->dev = (unsigned long long)st.st_dev;
    o->ino = (unsigned long long)st.st_ino;
    o->size = o->regular ? (long long)st.st_size : -1;
    return f;
}

static FILE *try_candidate(const char *dir, size_t dir_len, int add_slash, const char *name, const char *mode) {
    size_t name_len = strlen(name);
    size_t total = dir_len + (add_slash ? 1 : 0) + name_len;
    if (total >= sizeof include_path) return nullptr;
    memcpy(include_path, dir, dir_len);
    size_t k = dir_len;
    if (add_slash) include_path[k++] = '/';
    memcpy(include_path + k, name, name_len + 1);
    return open_readable(include_path, mode, &include_opened);
}

static int is_output_file(const opened_file *o);

FILE *open_include(const char *name, const char *mode, int quote_form, const char **opened_path) {
    FILE *f = nullptr;
    if (quote_form) {
        const char *slash = strrchr(c_fname, '/');
        size_t dir_len = slash ? (size_t)(slash - c_fname) + 1 : 0;
        f = try_candidate(c_fname, dir_len, 0, name, mode);
    }
    for (int i = 0; i < 5 && !f; i++) {
        const char *dir = include_paths[i];
        if (!dir) continue;
        size_t dir_len = strlen(dir);
        f = try_candidate(dir, dir_len, dir_len == 0 || dir[dir_len - 1] != '/', name, mode);
    }
    if (!f) return nullptr;
    // A header that is the output would be read back while it is written,
    // growing without end.
    if (is_output_file(&include_opened)) cfatal("Output file is an included file");
    *opened_path = include_path;
    return f;
}

// ======================================================================
// Driver
// ======================================================================

static const char usage_text[] = "Usage: vok -E -0 -Dxxx -Uxxx -Ixxx infile -o outfile";

// The predefining switches, with the macros each defines, in order.
static const struct {
    char option;
    const char *names[3];
} predefines[] = {
    {'0', {"__ZAN__", "__AS386_16__", "__8086__"}},
    {'3', {"__ZAN__", "__AS386_32__", "__i386__"}},
    {'O', {"__OPTIMISED__", nullptr, nullptr}},
    {'c', {"__CALLER_SAVES__", nullptr, nullptr}},
    {'f', {"__FIRST_ARG_IN_AX__", nullptr, nullptr}},
};

static void define_name(const char *name) {
    char buf[64];
    snprintf(buf, sizeof buf, "%s", name);
    define_macro(buf);
}

static int predefine(char option) {
    for (const auto &p : predefines)
        if (p.option == option) {
            for (const char *n : p.names)
                if (n) define_name(n);
            return 1;
        }
    return 0;
}

// The operand of -D, -U, -I or -o: the rest of the argument, else the
// whole next one.
static char *option_operand(int argc, char **argv, int *i) {
    if (argv[*i][2]) return argv[*i] + 2;
    if (*i + 1 >= argc) cfatal(usage_text);
    return argv[++*i];
}

static void open_input(const char *name) {
    if (curfile) cfatal(usage_text);
    // A path that opens but cannot be read (a directory) is no input.
    curfile = open_readable(name, "r", &input_opened);
    c_fname = name;
    c_lineno = 1;
    if (!curfile) cfatal("Cannot open input file");
}

// The output's file, when it is a regular one.  Every input is compared
// with it before it is read: an input that is the output would be read
// back while it is written (or, for the -o file, emptied before it is
// read).  A device or a pipe named twice is left alone: only a regular
// file can be lost or grow that way.
static struct {
    int known;
    unsigned long long dev, ino;
} output_file;

static void note_output_file(int fd) {
    struct stat st;
    output_file.known = 0;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    output_file.known = 1;
    output_file.dev = (unsigned long long)st.st_dev;
    output_file.ino = (unsigned long long)st.st_ino;
}

static int is_output_file(const opened_file *o) {
    if (!output_file.known || !o->stream) return 0;
    return o->dev == output_file.dev && o->ino == output_file.ino;
}

// Opening the -o file empties it: one that names the input (under any
// spelling or link) is refused before it is opened.  Standard output is
// open already and is compared as it is.
static void refuse_output_on_input() {
    if (!outfile) {
        note_output_file(STDOUT_FILENO);
        if (is_output_file(&input_opened)) cfatal("Output file is the input file");
        return;
    }
    struct stat out;
    if (!input_opened.stream || !input_opened.regular) return;
    if (stat(outfile, &out) != 0) return;
    if ((unsigned long long)out.st_dev == input_opened.dev && (unsigned long long)out.st_ino == input_opened.ino)
        cfatal("Output file is the input file");
}

// A descriptor 0 to 2 closed at start would be handed out again by the
// next open, and diagnostics or output would land in the wrong file.  Each
// closed one is held open for reading only: standard output and error stay
// unusable for writing, so a closed standard output still fails the run
// when it is written.  Standard input is held on /dev/null; the two
// output descriptors on the root directory, so that naming them as the -o
// file (/dev/stdout, /proc/self/fd/1) cannot open them for writing either:
// /dev/null would open and take the output without a word.
static const char *const standard_holders[] = {"/dev/null", "/", "/"};

static void hold_standard_descriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int got = open(standard_holders[fd], O_RDONLY);
        if (got < 0) got = open("/dev/null", O_RDONLY);
        if (got >= 0 && got != fd) {
            dup2(got, fd);
            close(got);
        }
    }
}

// The end of the run: what the writer left, then the stream itself.
static void finish_output() {
    out_flush();
    if (outfile) {
        FILE *f = ofd;
        ofd = nullptr;
        if (fclose(f) != 0) output_failed();
    } else if (fflush(ofd) != 0 || ferror(ofd)) {
        output_failed();
    }
}

static void add_include_dir(const char *dir) {
    for (const char *&slot : include_paths)
        if (!slot) {
            slot = dir;
            return;
        }
    cfatal("Too many items in include path for VOK");
}

int vok_main(int argc, char **argv) {
    hold_standard_descriptors();
    note_stack_limit();
    alltok = 1;
    for (int i = 1; i < argc; i++) {
        char *a = argv[i];
        if (a[0] != '-') {
            open_input(a);
            continue;
        }
        char opt = a[1];
        if (predefine(opt)) continue;
        switch (opt) {
        case 'A': dialect = DIALECT_ANSI; break;
        case 'K': dialect = DIALECT_K; break;
        case 'D': define_macro(option_operand(argc, argv, &i)); break;
        case 'U': undefine_macro(option_operand(argc, argv, &i)); break;
        case 'I': add_include_dir(option_operand(argc, argv, &i)); break;
        case 'o':
            if (outfile) cfatal(usage_text);
            outfile = option_operand(argc, argv, &i);
            break;
        case 'P': p_flag++; break;
        case 'T': alltok = 0; break;
        case 'd': debug_mode++; break;
        case 'C': cwarn("-C not implemented"); break;
        default:
            fprintf(stderr, "VOK Unknown option %s\n", a);
            cfatal(usage_text);
        }
    }
    if (!curfile) cfatal(usage_text);
    refuse_output_on_input();
    ofd = outfile ? fopen(outfile, "w") : stdout;
    if (!ofd) cfatal("Cannot open output file");
    if (outfile) note_output_file(fileno(ofd));
    // The writers hand over whole buffers of their own: the stream's
    // buffer would only copy them once more and cut them in two.  Should
    // the stream refuse, it stays buffered, with the same bytes written.
    (void)setvbuf(ofd, nullptr, _IONBF, 0);
    if (debug_mode == 0) print_toks_vok();
    else print_toks_raw();
    finish_output();
    return exit_code;
}

void vok_reset() {
    vok_reset_core();
    alltok = 1;
    dialect = DIALECT_DEFAULT;
    debug_mode = p_flag = 0;
    for (const char *&slot : include_paths) slot = nullptr;
    outfile = nullptr;
    ofd = nullptr;
    exit_code = 0;
    outpos = 0;
    last_line = -1;
    writer = writer_state();
    output_file.known = 0;
    input_opened = opened_file{};
    messages_given = 0;
    include_opened = opened_file{};
    in_fatal = 0;
}

#ifndef VOK_NO_MAIN
int main(int argc, char **argv) { exit(vok_main(argc, argv)); }
#endif
