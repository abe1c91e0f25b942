// vok.cpp - the core of the preprocessor.
//
// Characters flow upwards through four readers:
//   chget_raw  picks the source (pushback, macro text, file), ends macro
//              texts and included files, counts lines, drops control bytes;
//   chget      joins backslash-newline and replaces trigraphs (-A);
//   unchget    pushes characters back onto the current level;
//   pgetc      removes comments, runs directive lines, drops false groups.
// get_onetok cuts that stream into tokens and hands every finished word to
// the macro look-up, which may push an expansion and start over.  gettok
// adds keyword codes, literals piece by piece and adjacent-string joining
// on top, and is what the writers in main.cpp call.  The directive
// handlers, the #if evaluator and the macro definition and expansion code
// live here too, since they all read through the same readers.
//
// Files are read through windows of our own, so that when nothing is
// pending the common cases can take bytes straight from the window or the
// macro text instead of one call of the readers per byte: text runs for
// the preprocessed-output writer (get_text_run), runs of tokens for its
// token-per-word layout (get_token_run) and for the token dump
// (get_dump_run), the bytes scan_token reads where pgetc would deliver
// them as themselves (skipped blanks and whole words among them, in
// directive lines as elsewhere), runs of word, number, comment and
// argument bytes, and the arguments of a call that lies whole in the
// source, used where they lie.  Each fast path
// states when it is taken and why it gives what the per-byte readers give.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
// Wider vectors where the compiler can build them for a function of their
// own; whether the processor runs them is asked once (see wide_vectors).
#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VOK_WIDE_VECTORS 1
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "vok.h"

// ======================================================================
// Shared state
// ======================================================================

char curword[TOKEN_TEXT_MAX + 1];

FILE *curfile;
const char *c_fname;
int32_t c_lineno;
int64_t c_lines_over;
unsigned c_file_serial = 1;
int text_newline_dropped;

// End of input as stored in a pushback register.
static const int EOF_MARK = 4;

// The current level's pushback: up to four bytes, the most recent in the
// low byte.
static uint64_t unputc;

// Macro-text levels.  The levels below the current one are saved whole in
// core.saved_text.
static const int MAX_TEXT_LEVELS = 64;
static const unsigned char *def_ptr;
// The NUL that ends the current macro text.
static const unsigned char *def_end;
static char *def_start;
// The size of the block at def_start.
static size_t def_start_room;
static macro_def *def_ref;
int32_t def_count;

// File levels, saved whole in core.saved_file.
int32_t fi_count;

int32_t last_char = '\n';
int32_t in_preproc;
static int32_t quoted_str;
static int32_t dont_subst;

// Whether every byte goes through the per-byte readers (see vok.h): the
// scans that take runs of bytes straight from the source stand aside
// (straight_from_source is false) and the readers alone decide.
#ifdef VOK_NO_MAIN
int vok_exact_reader = VOK_EXACT_READER;
#endif

// Conditional compilation.  if_false is the state of the innermost level
// that was evaluated; every state but IF_TRUE drops the text.
enum {
    IF_TRUE = 0,        // the current group is read
    IF_PENDING = 1,     // false; a later #elif or #else may still be true
    IF_DONE = 2,        // false; a group of this level was already true
    IF_DONE_ELSE = 3,   // IF_DONE after the level's #else
};
// #else turns IF_TRUE and IF_PENDING into each other, IF_DONE into
// IF_DONE_ELSE.
static const int32_t IF_ELSE_FLIP = 1;
static int32_t if_count;
int32_t if_false;
static int32_t if_has_else;
static uint32_t if_stack;
static int32_t if_hidden;

// #if evaluation.
static int32_t curtok;

// ---- Work bounds --------------------------------------------------------
// Text-based expansion and inclusion let a few lines of input re-create or
// double themselves without ever reaching the 64-level limits, so the work
// of one run is bounded as well:
//  * at most MAX_EXPANSIONS_PER_CHAR expansions may be made without a new
//    byte being read from a file (a call that keeps re-creating the text
//    it reads);
//  * the expansion work of a run (the length of every text pushed, plus
//    EXPANSION_COST per expansion) may not exceed EXPANSION_BASE_BUDGET
//    plus EXPANSION_BUDGET_PER_BYTE for every distinct byte of input (an
//    expansion that calls itself more than once).  Distinct bytes are those
//    of the main file and of each included file the first time its path is
//    included: a header read again adds nothing, so re-including cannot buy
//    expansion work.
// Real code stays far below both: its expansions grow with its input.
// A refused expansion is reported as "Preprocessor recursion overflow"
// (at most once per input line) and the name stays a plain word, as for
// the 64-level limit.
#ifndef VOK_FUZZ_BOUNDS
static const long MAX_EXPANSIONS_PER_CHAR = 200000;
static const long long EXPANSION_COST = 64;
static const long long EXPANSION_BASE_BUDGET = 4LL << 20;
static const long long EXPANSION_BUDGET_PER_BYTE = 64;
#else  // the fuzz build: inputs that run to a bound end sixteen times sooner
static const long MAX_EXPANSIONS_PER_CHAR = 12500;
static const long long EXPANSION_COST = 64;
static const long long EXPANSION_BASE_BUDGET = 256LL << 10;
static const long long EXPANSION_BUDGET_PER_BYTE = 4;
#endif

// Includes: at most MAX_INCLUDE_DEPTH files nested (the saved levels have
// room for that many), at most MAX_INCLUDES_PER_RUN pushes in a run, and no
// new include once the run has read more than INCLUDE_READ_BASE plus
// INCLUDE_READ_PER_BYTE times its distinct bytes from files (a header that
// includes itself twice would otherwise double at every level, and a small
// one re-read thousands of times would make a small input write hundreds
// of megabytes).  Real code re-reads its guarded headers a few times over.
static const int MAX_INCLUDE_DEPTH = 64;
#ifndef VOK_FUZZ_BOUNDS
static const long MAX_INCLUDES_PER_RUN = 20000;
static const long long INCLUDE_READ_BASE = 8LL << 20;
static const long long INCLUDE_READ_PER_BYTE = 64;
#else  // the fuzz build's smaller bounds, as above
static const long MAX_INCLUDES_PER_RUN = 1250;
static const long long INCLUDE_READ_BASE = 512LL << 10;
static const long long INCLUDE_READ_PER_BYTE = 4;
#endif
// Paths included so far, kept in the macro table under this type.
static const int32_t INCLUDED_PATH = 1;
static char included_mark;

// A growable byte buffer for texts being built.
// With a limit set, the buffer never grows past it: what does not fit is
// dropped and `over` is set.
struct text_buf {
    char *data;
    size_t len, cap;
    size_t limit;
    int over;
    // The size of the block at data, at least cap: a block taken from the
    // spare texts may be larger than the cap that growth has reached.
    size_t room;
};

// The bytes of each open file pass through a window of our own: reads of
// the file fill it, the reader takes bytes from win.pos up to win.end.  Holding
// the bytes in our hands lets the fast paths below look at a run of them
// at once; delivering them one by one gives exactly what getc would.
// Each file level has its own window, saved and restored with the level.
// The byte after the last one read is always NUL (the buffer has room
// for it), so scans over the window stop there without a bounds test:
// NUL is a control byte that ends every token the scans accept.
// The bytes before `counted` have been added to the work bounds' counts
// of file bytes read; those from there to pos have been read since (see
// count_file_bytes).
struct file_window {
    unsigned char *buf;
    const unsigned char *pos;
    const unsigned char *end;
    const unsigned char *counted;
    // The file's size when it was opened (-1: not known, not a regular
    // file), and the bytes read from it so far: a read that comes short
    // once that size is reached has met the end, and none follows it.
    long long size;
    long long taken;
    int at_end;    // the end of the file or a failed read was met
    int read_err;  // the error of the failed read, else 0
    // The file's device and inode, when its opening told them.
    int identified;
    unsigned long long dev, ino;
};
static const size_t WINDOW_SIZE = 1 << 16;
static unsigned char main_window[WINDOW_SIZE + 1];
// An empty window, before the first read of a file.
static const unsigned char no_bytes[1] = {0};
static const file_window unread_window = {nullptr, no_bytes, no_bytes, no_bytes, -1, 0, 0, 0, 0, 0, 0};
static file_window win = unread_window;

// What reading a false group told, kept for the next time the same bytes
// are read as a false group (see skip_known_false_group).
// The directive names of one group that are not in the directive table,
// each as its length (one byte) and its characters.
static const int GROUP_NAMES_ROOM = 256;
struct false_group_memo {
    unsigned long long dev, ino;
    long long offset;   // of the group's first byte in its file
    size_t len;         // its bytes, up to the line of the directive that ends it
    int32_t lines;      // the newlines among them
    char *bytes;        // a copy of them, then the other directive names (names_len bytes)
    size_t names_len;
    unsigned known_names;  // a bit for each directive of the table among them
};

// A false group being read for the first time: where it began.
struct false_group_record {
    int active;
    unsigned long long dev, ino;
    long long offset;
    const unsigned char *start;  // its first byte in the window
    long long taken;             // win.taken then: the window is the same one
    int fi;                      // fi_count then
    int32_t lineno;              // c_lineno then
    unsigned long messages;      // messages_given then
    unsigned known_names;
    size_t names_len;
    char names[GROUP_NAMES_ROOM];
};

// A suspended macro-text level.
struct text_level {
    const unsigned char *ptr;  // def_ptr
    const unsigned char *end;  // def_end
    char *start;               // def_start
    size_t start_room;         // def_start_room
    macro_def *ref;            // def_ref
    macro_def *held;           // core.def_held
    uint64_t unputc;
    uint32_t unput_nc;         // core.unput_nc
};

// A suspended file level: the file that was current when an include
// directive pushed another one.
struct file_level {
    FILE *file;          // curfile
    const char *fname;   // c_fname
    int32_t lineno;      // c_lineno
    int64_t lines_over;  // c_lines_over
    unsigned serial;     // c_file_serial
    int32_t depth;       // core.c_depth
    int distinct;        // core.c_distinct
    file_window window;  // win
};

// The core's own state, beyond the variables named above: one record, so
// that vok_reset_core puts all of it back with one assignment.
struct body_step;
struct macro_arg;

// Blocks of replacement texts kept (only small ones, and a few of them),
// and buffers of argument values kept; see keep_spare_text, start_value.
static const int SPARE_TEXTS = 16;
static const size_t SPARE_TEXT_ROOM = 4096;
static const int SPARE_VALUES = 64;

struct core_state {
    // ---- Reader
    // One bit per byte of unputc, set for a newline that was delivered
    // without being counted (pushing it back and reading it again then
    // leaves the line count alone).
    uint32_t unput_nc = 0;
    int last_nl_uncounted = 0;  // the newline chget_raw delivered last was not counted
    // Set when chget_raw delivers the newline that stands for the end of
    // input inside a directive line; that newline is no part of the input.
    int end_mark_newline = 0;
    int line_count_full = 0;    // the line count reached the largest int32_t
    macro_def *def_held = nullptr;  // definitions kept in use for this level's text
    text_level saved_text[MAX_TEXT_LEVELS] = {};

    // ---- Files
    // Nesting depth of the current file counted from the file each include
    // directive began in (see do_proc_include).
    int32_t c_depth = 0;
    int c_distinct = 1;         // the current file's bytes count as distinct
    unsigned file_serial_counter = 1;
    file_level saved_file[MAX_INCLUDE_DEPTH] = {};
    const char *ended_fname = nullptr;  // the name of the file that ended last (owned)
    // For each suspended file, whether the newline of the include directive
    // that suspended it went uncounted (the end of the input).
    int include_nl_uncounted[MAX_INCLUDE_DEPTH] = {};
    int32_t directive_depth = 0;  // include depth of the file the directive began in
    // False groups read before (see skip_known_false_group): the records,
    // and an index of open addressing into them (a power of two in size,
    // -1 for a free slot).
    false_group_memo *group_memos = nullptr;
    int group_memo_count = 0, group_memo_room = 0;
    int *group_index = nullptr;
    int group_index_size = 0;
    size_t group_memo_bytes = 0;  // the bytes kept by all the records
    false_group_record group_record = {};
    // Window buffers given back by ended files (see take_window_buffer).
    unsigned char *spare_windows[MAX_INCLUDE_DEPTH] = {};
    int spare_window_count = 0;

    // ---- Token stream
    int gettok_at_end = 0;      // gettok has delivered -1
    int pending_copy = 0;       // a copied directive line waits (see gettok)
    int replaced_back = 0;      // set during gettok_or_replaced
    char pending_copy_text[TOKEN_TEXT_MAX + 1] = {};

    // ---- Work bounds (see above).  The counts of file bytes lag behind
    // the reader: count_file_bytes brings them up to date before each use.
    long expansions_since_char = 0;
    long long expansion_work = 0;
    long long file_bytes_read = 0;  // every byte read from a file
    long long distinct_bytes = 0;   // bytes of files read for the first time
    int32_t overflow_warned_line = -1;
    unsigned overflow_warned_serial = 0;
    long includes_this_run = 0;

    // Set while the tokenizer scans the characters of a word or number.  A
    // macro text that ends during such a scan ended inside the word being
    // completed (only texts without a final blank, i.e. from the command
    // line, do that), so its definition stays in use until that word has
    // been looked up, and for as long as the expansion that word makes is
    // read.  Without this, -DA=A or -DA=B -DB=A would expand for ever.
    int word_scan = 0;
    macro_def *pending_held = nullptr;

    // ---- #if evaluation (see get_expression)
    uintptr_t stack_top = 0;     // near the driver's frame, 0 when not known
    size_t exp_stack_room = 0;   // bytes below stack_top the parser may use, 0: no limit
    int exp_depth = 0;
    int exp_abort = 0;
    int exp_line_ended = 0;

    // ---- Definitions: the text of the #define being read
    text_buf define_buf = {};

    // ---- Buffer pools, each kept from one use to the next to spare an
    // allocation: blocks of replacement texts that have been read;
    // argument records and the buffers of argument values (a call is
    // collected and replaced before the next begins); the steps of the
    // body walk_body is walking, before cut_body keeps them in an
    // allocation of their own size (so that the room a walk may need,
    // most_body_steps, is not taken from the heap afresh for each
    // definition).  Released by free_buffer_pools.
    char *spare_texts[SPARE_TEXTS] = {};
    size_t spare_text_rooms[SPARE_TEXTS] = {};
    int spare_text_count = 0;
    macro_arg *arg_records = nullptr;
    int arg_records_room = 0;
    text_buf spare_values[SPARE_VALUES] = {};
    int spare_value_count = 0;
    body_step *walk_steps = nullptr;
    size_t walk_steps_room = 0;
};

static core_state core;

static int expand_word();
static void free_def(macro_def *d);

// ======================================================================
// Character reader
// ======================================================================

// The current levels as records, and back.
static text_level current_text_level() {
    return text_level{def_ptr, def_end, def_start, def_start_room, def_ref, core.def_held, unputc, core.unput_nc};
}

static void restore_text_level(const text_level &l) {
    def_ptr = l.ptr;
    def_end = l.end;
    def_start = l.start;
    def_start_room = l.start_room;
    def_ref = l.ref;
    core.def_held = l.held;
    unputc = l.unputc;
    core.unput_nc = l.unput_nc;
}

static file_level current_file_level() {
    return file_level{curfile, c_fname, c_lineno, c_lines_over, c_file_serial, core.c_depth, core.c_distinct, win};
}

static void restore_file_level(const file_level &l) {
    curfile = l.file;
    c_fname = l.fname;
    c_lineno = l.lineno;
    c_lines_over = l.lines_over;
    c_file_serial = l.serial;
    core.c_depth = l.depth;
    core.c_distinct = l.distinct;
    win = l.window;
    win.counted = win.pos;
}

// Clears the in-use flag of every definition on a held chain.
static void release_chain(macro_def *d) {
    while (d) {
        macro_def *next = d->held_next;
        d->held_next = nullptr;
        d->in_use = 0;
        if (d->orphan) free_def(d);
        d = next;
    }
}

static void hold_chain(macro_def *d) {
    while (d) {
        macro_def *next = d->held_next;
        d->held_next = core.pending_held;
        core.pending_held = d;
        d = next;
    }
}

static void flush_pending_held() {
    if (core.pending_held) {
        release_chain(core.pending_held);
        core.pending_held = nullptr;
    }
}

// A block of replacement text that has been read, kept for the next
// replacement instead of being freed and allocated again (most calls make
// one), when it is small and the pool has room.
static void keep_spare_text(char *text, size_t room) {
    if (core.spare_text_count < SPARE_TEXTS && room <= SPARE_TEXT_ROOM) {
        core.spare_texts[core.spare_text_count] = text;
        core.spare_text_rooms[core.spare_text_count++] = room;
    } else {
        free(text);
    }
}

// An empty buffer for a replacement, on a spare block when there is one.
// Its cap starts at 0 as for a new buffer, so that it grows, and meets its
// limit, at the same lengths; only the allocations are spared.
static text_buf new_text_buf() {
    text_buf b = {nullptr, 0, 0, 0, 0, 0};
    if (core.spare_text_count > 0) {
        core.spare_text_count--;
        b.data = core.spare_texts[core.spare_text_count];
        b.room = core.spare_text_rooms[core.spare_text_count];
    }
    return b;
}

// The reader passed the NUL of the current macro text.
static void end_macro_level() {
    if (def_start) keep_spare_text(def_start, def_start_room);
    if (def_ref) {
        def_ref->held_next = core.def_held;
        core.def_held = def_ref;
    }
    if (core.word_scan) hold_chain(core.def_held);
    else release_chain(core.def_held);
    def_count--;
    restore_text_level(core.saved_text[def_count]);
}

// Every byte the reader takes from a file counts for the work bounds:
// rather than counting them one by one, the bytes of the window between
// win.counted and win.pos are added here, before the counts are looked at
// and before the window is refilled or changes hands.  A byte read afresh
// from a file also ends the run of expansions made without one.
static void count_file_bytes() {
    long long n = win.pos - win.counted;
    if (n == 0) return;
    core.file_bytes_read += n;
    core.distinct_bytes += n * core.c_distinct;
    core.expansions_since_char = 0;
    win.counted = win.pos;
}

// What the opening of the current file told of it, when o tells of that
// file: the size of a regular file (else -1), the device and inode.
static void note_opened_file(const opened_file *o) {
    if (o->stream != curfile) return;
    win.size = o->size;
    win.identified = 1;
    win.dev = o->dev;
    win.ino = o->ino;
}

// One read into the window straight from the file's descriptor, past the
// stream's own buffer; a stream with no descriptor (one made in memory)
// is read through the C library.  Returns the bytes read, 0 at the end,
// -1 after a failed read with errno set.
static long read_window_bytes() {
    int fd = fileno(curfile);
    if (fd < 0) {
        size_t n = fread(win.buf, 1, WINDOW_SIZE, curfile);
        return n ? (long)n : ferror(curfile) ? -1 : 0;
    }
    ssize_t n;
    do n = read(fd, win.buf, WINDOW_SIZE);
    while (n < 0 && errno == EINTR);
    return (long)n;
}

// The next byte of the current file once its window is used up: the
// window is filled again, or EOF comes at the end of the file or after a
// failed read (win.read_err tells them apart).  A read that comes short
// once the file's size is reached has met the end already, so no further
// read is made; from anything else (a pipe, a file that grew or shrank)
// reads go on until one gives nothing.
__attribute__((noinline)) static int window_refill() {
    count_file_bytes();
    if (!win.buf) {
        // The main file's level, read for the first time.
        win.buf = main_window;
        note_opened_file(&input_opened);
    }
    if (win.at_end) return EOF;
    long n = read_window_bytes();
    if (n <= 0) {
        win.at_end = 1;
        win.read_err = n < 0 ? errno : 0;
        return EOF;
    }
    win.taken += n;
    // A size of 0 tells nothing: files the system makes up as they are
    // read (under /proc) show it whatever they hold.
    if ((size_t)n < WINDOW_SIZE && win.size > 0 && win.taken >= win.size) win.at_end = 1;
    win.buf[n] = 0;
    win.pos = win.counted = win.buf;
    win.end = win.buf + n;
    return *win.pos++;
}

static inline int window_getc() { return win.pos < win.end ? *win.pos++ : window_refill(); }

// The window buffers of included files: one that a file gave back at its
// end serves the next, rather than being freed and allocated again.
static unsigned char *take_window_buffer() {
    if (core.spare_window_count) return core.spare_windows[--core.spare_window_count];
    return (unsigned char *)xmalloc(WINDOW_SIZE + 1);
}

static void give_back_window_buffer(unsigned char *b) {
    if (core.spare_window_count < MAX_INCLUDE_DEPTH) core.spare_windows[core.spare_window_count++] = b;
    else free(b);
}

// An included file has ended: back to the file that included it.  Its
// name is kept until the next one ends: a directive on its last line is
// reported after the reader has left it (see do_proc_copy_hashline).
static void end_include_file() {
    count_file_bytes();
    fclose(curfile);
    give_back_window_buffer(win.buf);
    fi_count--;
    free((void *)core.ended_fname);
    core.ended_fname = c_fname;
    restore_file_level(core.saved_file[fi_count]);
}

// A newline read from a file.  Past the largest int32_t the count shown
// stays where it is and one warning says so; the lines go on being counted
// in c_lines_over, so that the writer still sees each new line (it would
// otherwise join the lines after the limit into one).
__attribute__((noinline)) static void count_line_past_largest();

static inline void count_file_newline() {
    core.last_nl_uncounted = 0;
    if (c_lineno < INT32_MAX) {
        c_lineno++;
        return;
    }
    count_line_past_largest();
}

// A newline counted once c_lineno is at its largest value.
static void count_line_past_largest() {
    c_lines_over++;
    if (!core.line_count_full) {
        core.line_count_full = 1;
        cwarn("Too many lines: line numbers stay at 2147483647");
    }
}

// A newline of a macro text taken by a fast path of the token stream,
// which drops it as gettok drops the newlines get_onetok gives: it is
// not counted, and the writers are told (see text_newline_dropped).
static inline void drop_text_newline() {
    core.last_nl_uncounted = 1;
    text_newline_dropped = 1;
}

// A counted newline read again after it was pushed back.
static void recount_newline() {
    if (c_lineno < INT32_MAX) c_lineno++;
    else c_lines_over++;
}

// A counted newline pushed back: its line is given back.
static void uncount_newline() {
    if (c_lines_over > 0) c_lines_over--;
    else c_lineno--;
}

// The end of a file or a failed read.  A failed read ends the run: taking
// it for the end of the file would cut the input without a word.
static void check_read_error() {
    if (win.read_err) cfatal_sys("Cannot read input file", win.read_err);
}

// The reader's slow path: pushback, the end of a macro text, the end of a
// file, newlines and control bytes.
__attribute__((noinline)) static int chget_raw_slow() {
    for (;;) {
        if (unputc) {
            int b = (int)(unputc & 0xff);
            if (b == EOF_MARK && in_preproc) {
                core.last_nl_uncounted = 1;
                core.end_mark_newline = 1;
                return '\n';
            }
            int nc = core.unput_nc & 1;
            unputc >>= 8;
            core.unput_nc >>= 1;
            if (b == EOF_MARK) return -1;
            if (b == '\n') {
                core.last_nl_uncounted = nc;
                if (!nc) recount_newline();
            }
            return b;
        }
        if (def_ptr) {
            int c = *def_ptr++;
            if (c) {
                if (c == '\n') core.last_nl_uncounted = 1;
                return c;
            }
            end_macro_level();
            continue;
        }
        int c = window_getc();
        if (c == EOF) {
            check_read_error();
            if (fi_count > 0) {
                end_include_file();
                // Not counted, but it stands for the include directive's
                // own newline: pushed back it lowers the count as that
                // one would, so the last word of a header without a final
                // newline stays on the include line.  After a directive
                // that ended the input (no newline of its own, none
                // counted) it lowers nothing: no position is before line 1.
                core.last_nl_uncounted = core.include_nl_uncounted[fi_count];
                return '\n';
            }
            unputc = EOF_MARK;
            core.unput_nc = 0;
            core.last_nl_uncounted = 1;
            return '\n';
        }
        if (c == '\n') {
            count_file_newline();
            return c;
        }
        if (c >= 32 || c == '\t') return c;
        // Other control bytes (CR, FF, NUL, ...) are dropped.
    }
}

// One raw character.  The common cases, a byte of a macro text or of the
// file that is neither a newline nor a control byte, are decided here.
static inline int chget_raw() {
    if (unputc) {
        // A pushed-back character other than a newline, a control byte or
        // the end-of-input mark (most often the one that ended a token).
        int b = (int)(unputc & 0xff);
        if (b >= 32) {
            unputc >>= 8;
            core.unput_nc >>= 1;
            return b;
        }
    } else {
        if (def_ptr) {
            int c = *def_ptr;
            if (c > '\n') {
                def_ptr++;
                return c;
            }
        } else {
            // The window ends in a NUL, which goes the slow way as any
            // control byte does: no bounds test here.
            int c = *win.pos;
            if (c >= 32) {
                win.pos++;
                return c;
            }
        }
    }
    return chget_raw_slow();
}

void unchget(int c) {
    if (c == 0) return;
    if (c == -1) c = EOF_MARK;
    c &= 0xff;
    if (unputc & 0xff000000u) {
        // Refused: the character is lost and the line count stays.
        cerror("Internal character pushback stack overflow");
        return;
    }
    int nc = (c == '\n') ? core.last_nl_uncounted : 0;
    unputc = (unputc << 8) | (unsigned)c;
    core.unput_nc = (core.unput_nc << 1) | (unsigned)nc;
    if (c == '\n' && !nc) uncount_newline();
}

// True when the next character to come is the end of input (inside a
// directive line the reader would deliver newlines there for ever).
static int at_end_of_input() { return (unputc & 0xff) == (uint64_t)EOF_MARK; }

static const char trig1[] = "()<>/!'-=";
static const char trig2[] = "[]{}\\|^~#";

// Line joining and trigraphs, after chget_raw gave a backslash or "?".
__attribute__((noinline)) static int chget_join(int c) {
    for (;;) {
        if (c == '\\') {
            int d = chget_raw();
            if (d != '\n') {
                unchget(d);
                return c;
            }
        } else if (c == '?' && dialect == DIALECT_ANSI) {
            int d = chget_raw();
            if (d != '?') {
                unchget(d);
                return '?';
            }
            int e = chget_raw();
            const char *p = (e > 0) ? strchr(trig1, e) : nullptr;
            if (!p) {
                unchget(e);
                unchget('?');
                return '?';
            }
            // The replacement is read again like any character, so the
            // trigraph of the backslash can join lines.
            unchget(trig2[p - trig1]);
        } else {
            return c;
        }
        c = chget_raw();
        if (c != '\\' && c != '?') return c;
    }
}

// chget, inline where the core reads.
static inline int chget_fetch() {
    int c = chget_raw();
    if (c != '\\' && c != '?') return c;
    return chget_join(c);
}

int chget() { return chget_fetch(); }

static int dropping_text() { return if_false && !in_preproc; }

// Reads a block comment after its opening "/*".  Returns 0 when the comment
// closed, -1 when the input ended inside it.
static void skip_plain_comment_bytes(int *prev);

static int skip_block_comment() {
    int prev = 0;
    for (;;) {
        skip_plain_comment_bytes(&prev);
        if (in_preproc && at_end_of_input()) return -1;
        int c = chget_fetch();
        if (c == -1) return -1;
        if (prev == '*' && c == '/') return 0;
        prev = c;
    }
}

static void skip_dropped_bytes();

// A directive line, its "#" read at the start of a line, carried out.
// Gives the code of a copied line (#asm, #endasm, its text in curword)
// when it is to be handed on, in a true group; else 0.  pgetc hands it
// on as its character; the runs, which cannot, leave it for gettok (see
// run_directive_goes_on).
static inline int carry_out_directive() {
    in_preproc = 1;
    int t = do_preproc();
    in_preproc = 0;
    if (if_false == IF_TRUE && t) {
        last_char = '\n';
        return t;
    }
    return 0;
}

int pgetc() {
    for (;;) {
        int c = chget_fetch();
        if (c > '/') {
            // No comment, no directive, not a blank.
            last_char = c;
            if (dropping_text()) {
                skip_dropped_bytes();
                continue;
            }
            return c;
        }
        if (c == -1) return -1;
        if (c == '#' && last_char == '\n' && !in_preproc) {
            if (int t = carry_out_directive()) return t;
            continue;
        }
        if (!(last_char == '\n' && (c == ' ' || c == '\t'))) last_char = c;
        if (c == '/') {
            int c2 = chget_fetch();
            if (c2 == '/') {
                do {
                    skip_plain_comment_bytes(nullptr);
                    c = chget_fetch();
                } while (c != '\n' && c != -1);
                if (c == -1) return -1;
                last_char = '\n';
                if (dropping_text()) continue;
                return '\n';
            }
            if (c2 == '*') {
                if (skip_block_comment() < 0) {
                    if (in_preproc) return '\n';
                    return -1;
                }
                if (dropping_text()) continue;
                return dialect == DIALECT_ANSI ? ' ' : COMMENT_MARK;
            }
            unchget(c2);
        }
        if (dropping_text()) {
            skip_dropped_bytes();
            continue;
        }
        return c;
    }
}

// push_macro_text, inline where the expansion pushes its texts.
static inline void push_text_level(char *text, size_t len, macro_def *entry, size_t owned_room) {
    core.saved_text[def_count] = current_text_level();
    def_count++;
    unputc = 0;
    core.unput_nc = 0;
    def_ptr = (const unsigned char *)text;
    def_end = def_ptr + len;
    def_start = owned_room ? text : nullptr;
    def_start_room = owned_room;
    def_ref = entry;
    // Definitions held for the word that made this expansion stay in use
    // while the expansion is read.
    core.def_held = core.pending_held;
    core.pending_held = nullptr;
}

void push_macro_text(char *text, size_t len, macro_def *entry, size_t owned_room) {
    push_text_level(text, len, entry, owned_room);
}

static char *copy_string(const char *s) {
    size_t n = strlen(s) + 1;
    char *p = (char *)xmalloc(n);
    memcpy(p, s, n);
    return p;
}

// An include on the last line of the main file, without a newline, is
// carried out after the main file has ended: the end-of-input mark already
// waits in the file level's pushback and would be read before the new
// file.  It is dropped; the main file reports its end again once the
// included file is done.
static void drop_end_mark() {
    uint64_t *reg = def_count ? &core.saved_text[0].unputc : &unputc;
    uint32_t *nc = def_count ? &core.saved_text[0].unput_nc : &core.unput_nc;
    if (*reg == (uint64_t)EOF_MARK) {
        *reg = 0;
        *nc = 0;
    }
}

void push_include_file(FILE *stream, const char *path) {
    drop_end_mark();
    core.include_nl_uncounted[fi_count] = core.last_nl_uncounted;
    count_file_bytes();
    core.saved_file[fi_count] = current_file_level();
    fi_count++;
    curfile = stream;
    win = unread_window;
    win.buf = take_window_buffer();
    note_opened_file(&include_opened);
    if (include_opened.stream == stream) include_opened = opened_file{};
    c_fname = copy_string(path);
    c_lineno = 1;
    c_lines_over = 0;
    c_file_serial = ++core.file_serial_counter;
}

// ======================================================================
// Reading straight from the source
// ======================================================================

// Whether chget, reading the byte b from a file or a macro text, delivers
// b itself and does nothing else: not a control byte (dropped from files;
// the scans leave those of macro texts to the slow way too), not a
// backslash (line joining), not "?" in the ANSI dialect (trigraphs).
// Newlines and tabs qualify.  A token may end before such a byte: the
// tokenizer would read it, push it back and start the next token with it.
struct reads_as_itself_table {
    unsigned char is[2][256];  // [1]: the ANSI dialect
    constexpr reads_as_itself_table() : is() {
        for (int d = 0; d < 2; d++) {
            for (int b = 32; b < 256; b++) is[d][b] = 1;
            is[d]['\t'] = is[d]['\n'] = 1;
            is[d]['\\'] = 0;
        }
        is[1]['?'] = 0;
    }
};
static constexpr reads_as_itself_table reads_as_itself_bytes;

static inline int reads_as_itself(int b) { return reads_as_itself_bytes.is[dialect == DIALECT_ANSI][b]; }

// Takes the bytes from win.pos up to p as read, as chget_raw would have.
static void take_window_bytes(const unsigned char *p) { win.pos = p; }

// The bytes the tokenizer may take straight from the current source while
// nothing is pushed back: the rest of the macro text being read, or the
// window of the current file.  Both end in a NUL, which no scan takes and
// which does not read as itself.  A byte taken here is one chget_raw would
// have delivered next; source_take counts file bytes as it would.
static inline const unsigned char *source_bytes() { return def_ptr ? def_ptr : win.pos; }

// Whether a scan may take bytes from source_bytes now: nothing is pushed
// back, and the exact readers are not asked for.
static inline int straight_from_source() { return !unputc && !vok_exact_reader; }

static inline void source_take(const unsigned char *q) {
    if (def_ptr) def_ptr = q;
    else take_window_bytes(q);
}

// The end of the block the current source lies in (bytes up to there may
// be loaded, whatever they hold), null when not known.
static const unsigned char *source_room_end() {
    if (def_ptr) return def_start ? (const unsigned char *)def_start + def_start_room : nullptr;
    return win.buf ? win.buf + WINDOW_SIZE + 1 : nullptr;
}

// The number of bits set in a 16-bit mask.  Written out, because the
// builtin has no instruction on the baseline processor and would become a
// call into the compiler's runtime library, which the program does not link.
static inline int count_mask_bits(unsigned m) {
    m = m - ((m >> 1) & 0x5555u);
    m = (m & 0x3333u) + ((m >> 2) & 0x3333u);
    m = (m + (m >> 4)) & 0x0f0fu;
    return (int)((m + (m >> 8)) & 0x1fu);
}

#ifdef __SSE2__
// The sum of the sixteen bytes of v, each a count.
static inline int sum_byte_counts(__m128i v) {
    __m128i s = _mm_sad_epu8(v, _mm_setzero_si128());
    return _mm_cvtsi128_si32(s) + _mm_extract_epi16(s, 4);
}
// Blocks whose counts a byte holds: one newline at most per byte each.
static const int BLOCKS_PER_COUNT = 255;
#endif

// The readers' one scan for runs of bytes that chget delivers as they are:
// the first byte at or after p that is a control byte other than the tab
// (the NUL that ends every source among them), a backslash (line
// joining), "?" under -A (trigraphs), or one of the bytes a and b that
// the caller stops at itself.  A newline stops the scan too, unless
// newlines is given: then the run goes on across lines, and their count
// is added there for the caller to count as the reader counts them.
// Sixteen bytes are looked at a time while they lie below room (null:
// one at a time).
template <bool ACROSS_LINES>
static inline const unsigned char *scan_plain(const unsigned char *p, const unsigned char *room, unsigned char a,
                                              unsigned char b, int *newlines) {
    const unsigned char q = dialect == DIALECT_ANSI ? '?' : '\\';
    int lines = 0;
#ifdef __SSE2__
    if (room) {
        const __m128i controls = _mm_set1_epi8(31), tab = _mm_set1_epi8('\t'), nl = _mm_set1_epi8('\n');
        const __m128i bs = _mm_set1_epi8('\\'), qm = _mm_set1_epi8((char)q);
        const __m128i va = _mm_set1_epi8((char)a), vb = _mm_set1_epi8((char)b);
        // The newlines of the blocks passed whole are counted in the
        // bytes of a vector (each match adds one to its byte), summed
        // before a byte could overflow and at the end.
        __m128i block_lines = _mm_setzero_si128();
        int blocks = 0;
        while (room - p >= 16) {
            __m128i v = _mm_loadu_si128((const __m128i *)p);
            unsigned ctrl = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, controls), controls));
            ctrl &= ~(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, tab));
            __m128i is_nl = _mm_cmpeq_epi8(v, nl);
            unsigned lf = ACROSS_LINES ? (unsigned)_mm_movemask_epi8(is_nl) : 0;
            __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, bs), _mm_cmpeq_epi8(v, qm));
            hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)));
            unsigned m = (ctrl & ~lf) | (unsigned)_mm_movemask_epi8(hit);
            if (m) {
                int at = __builtin_ctz(m);
                if (ACROSS_LINES)
                    *newlines += lines + sum_byte_counts(block_lines) + count_mask_bits(lf & ((1u << at) - 1));
                return p + at;
            }
            if (ACROSS_LINES) {
                block_lines = _mm_sub_epi8(block_lines, is_nl);
                if (++blocks == BLOCKS_PER_COUNT) {
                    lines += sum_byte_counts(block_lines);
                    block_lines = _mm_setzero_si128();
                    blocks = 0;
                }
            }
            p += 16;
        }
        if (ACROSS_LINES) lines += sum_byte_counts(block_lines);
    }
#else
    (void)room;
#endif
    for (;; p++) {
        int c = *p;
        if (ACROSS_LINES && c == '\n') {
            lines++;
            continue;
        }
        if ((c < 32 && c != '\t') || c == '\\' || c == q || c == a || c == b) break;
    }
    if (ACROSS_LINES) *newlines += lines;
    return p;
}

static inline const unsigned char *next_stop(const unsigned char *p, const unsigned char *room, unsigned char a,
                                             unsigned char b) {
    return scan_plain<false>(p, room, a, b, nullptr);
}

static inline const unsigned char *next_stop_across_lines(const unsigned char *p, const unsigned char *room,
                                                          unsigned char a, unsigned char b, int *newlines) {
    return scan_plain<true>(p, room, a, b, newlines);
}

// Newlines taken by a scan straight from the source, as chget_raw takes
// them: counted when they come from a file.
static inline void take_source_newlines(int n) {
    if (n == 0) return;
    if (def_ptr) core.last_nl_uncounted = 1;
    else count_text_run_newlines(n);
}

// last_char as pgetc leaves it after delivering the bytes from p to q
// (q > p): a blank or tab after a newline keeps the newline there, every
// other byte takes its place.  So the last byte but for a run of blanks
// that follows a newline, or the start while last_char is a newline.
static inline void note_last_bytes(const unsigned char *p, const unsigned char *q) {
    const unsigned char *k = q;
    while (k > p && (k[-1] == ' ' || k[-1] == '\t')) k--;
    if (k > p) last_char = k[-1] == '\n' ? '\n' : q[-1];
    else if (last_char != '\n') last_char = q[-1];
}

// The fast path of pgetc in a dropped group (if_false, outside a
// directive), taken when bytes may come straight from the source: every
// byte that pgetc would drop doing nothing else is taken at once.  Those
// are the bytes that read as themselves, newlines included (counted as
// the reader counts them), other than "/" (a comment may start there) and
// a "#" that a directive may start with (after a newline and blanks).
// last_char is left as pgetc leaves it.
static void skip_dropped_bytes() {
    if (!straight_from_source()) return;
    const unsigned char *room = source_room_end();
    const unsigned char *p = source_bytes();
    for (;;) {
        int lines = 0;
        const unsigned char *q = next_stop_across_lines(p, room, '/', '#', &lines);
        if (q > p) {
            take_source_newlines(lines);
            note_last_bytes(p, q);
        }
        p = q;
        if (*p != '#' || last_char == '\n') break;
        last_char = '#';
        p++;
    }
    source_take(p);
}

// Inside a comment: the bytes before the next byte that does not read as
// itself (see scan_plain), taken straight from the source when it may be.
// With prev (a block comment), newlines are taken too, counted as the
// reader counts them, and the scan stops before a "/" that follows a "*",
// left for the comment's own loop to see; *prev is the last byte taken,
// as that loop keeps it.  Without prev (a line comment) it stops before
// the newline, which ends the comment.
static void skip_plain_comment_bytes(int *prev) {
    if (!straight_from_source()) return;
    const unsigned char *room = source_room_end();
    const unsigned char *p = source_bytes();
    if (!prev) {
        source_take(next_stop(p, room, '\\', '\\'));
        return;
    }
    int last = *prev;
    for (;;) {
        int lines = 0;
        const unsigned char *q = next_stop_across_lines(p, room, '/', '/', &lines);
        if (q > p) {
            take_source_newlines(lines);
            last = q[-1];
        }
        p = q;
        if (*p != '/' || last == '*') break;  // at the comment's end, or a byte for chget
        last = '/';
        p++;
    }
    source_take(p);
    *prev = last;
}

// The rest of a directive line as pgetc delivers it there (in_preproc:
// no directive, nothing dropped): the end of the run from p of the bytes
// that read as themselves, but for the newline and "/" (a comment may
// start there).
static const unsigned char *directive_run_end(const unsigned char *p) {
    return next_stop(p, source_room_end(), '/', '/');
}

// For a caller that passes over what it reads of a directive line up to
// its newline: that run taken at once, last_char left as pgetc leaves it.
static void skip_directive_bytes() {
    if (!straight_from_source()) return;
    const unsigned char *p = source_bytes(), *q = directive_run_end(p);
    if (q == p) return;
    note_last_bytes(p, q);
    source_take(q);
}

static void buf_add_n(text_buf *b, const char *s, size_t n);

// For a caller that stores what it reads of a directive line in b: the
// run added to b at once, as its bytes one by one would be.
static void take_directive_bytes(text_buf *b) {
    if (!straight_from_source()) return;
    const unsigned char *p = source_bytes(), *q = directive_run_end(p);
    if (q == p) return;
    note_last_bytes(p, q);
    buf_add_n(b, (const char *)p, (size_t)(q - p));
    source_take(q);
}

// The tokenizer's own reads of the byte that ends a token.  The slow way
// reads it with chget and pushes it back; when nothing is pushed back and
// the next byte of the source reads as itself, it is left where it is
// instead ("peeked").  The next read takes it from the source rather
// than from the pushback: the same byte, read the same way, and the count
// of file bytes read catches up then.  Nothing looks at that count in
// between, except the macro look-up, which is why a word that may be a
// macro has its ending byte read the slow way first.
static inline int peek_source() {
    if (!straight_from_source()) return -1;
    int b = *source_bytes();
    return reads_as_itself(b) ? b : -1;
}

// ======================================================================
// Tokenizer
// ======================================================================

static constexpr int is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static constexpr int is_digit(int c) { return c >= '0' && c <= '9'; }
static int is_octal(int c) { return c >= '0' && c <= '7'; }
static int is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The bytes that begin a word: letters, "_" and "$".  Every table of
// word bytes below is made from this and is_digit.
static constexpr int is_word_start(int c) { return is_letter(c) || c == '_' || c == '$'; }

// Word characters (word starts and digits), as a table for the scanner's
// inner loop.
struct word_char_table {
    unsigned char is[256];
    constexpr word_char_table() : is() {
        for (int c = 0; c < 256; c++) is[c] = is_word_start(c) || is_digit(c);
    }
};
static constexpr word_char_table word_chars;

static inline int is_word_char(int c) { return c >= 0 && c < 256 && word_chars.is[c]; }

int curlen;

static void append_char(int c) {
    if (curlen < TOKEN_TEXT_MAX) {
        curword[curlen++] = (char)c;
        curword[curlen] = 0;
    }
}

// Scanner states for words and numbers.
enum { S_START, S_WORD, S_ZERO, S_OCTAL, S_HEX, S_DECIMAL, S_FRACTION, S_EXPSIGN, S_EXPONENT };

// The state after c, or -1 when c ends the token.
static int scan_step(int state, int c) {
    switch (state) {
    case S_WORD:
        return is_word_char(c) ? S_WORD : -1;
    case S_ZERO:
        if (is_octal(c)) return S_OCTAL;
        if (c == 'x' || c == 'X') return S_HEX;
        if (c == '.') return S_FRACTION;
        if (c == 'e' || c == 'E') return S_EXPSIGN;
        return -1;
    case S_OCTAL:
        return is_octal(c) ? S_OCTAL : -1;
    case S_HEX:
        return is_hex(c) ? S_HEX : -1;
    case S_DECIMAL:
        if (is_digit(c)) return S_DECIMAL;
        if (c == '.') return S_FRACTION;
        if (c == 'e' || c == 'E') return S_EXPSIGN;
        return -1;
    case S_FRACTION:
        if (is_digit(c)) return S_FRACTION;
        if (c == 'e' || c == 'E') return S_EXPSIGN;
        return -1;
    case S_EXPSIGN:
        if (c == '+' || c == '-') return S_EXPSIGN;
        return is_digit(c) ? S_EXPONENT : -1;
    case S_EXPONENT:
        return is_digit(c) ? S_EXPONENT : -1;
    }
    return -1;
}

static int first_state(int c) {
    if (is_word_start(c)) return S_WORD;
    if (c == '0') return S_ZERO;
    if (c >= '1' && c <= '9') return S_DECIMAL;
    return -1;
}

// A character constant inside a directive line, after its opening quote.
static int read_char_constant() {
    append_char('\'');
    for (;;) {
        int c = chget_fetch();
        if (c == '\n' || c == -1) {
            unchget(c);
            break;
        }
        append_char(c);
        if (c == '\\') {
            int d = chget_fetch();
            if (d == '\n' || d == -1) {
                unchget(d);
                break;
            }
            append_char(d);
            continue;
        }
        if (c == '\'') break;
    }
    return TK_QUOT;
}

// Up to `max` further digits of an escape, octal or hexadecimal; the
// character after them is pushed back.
static void append_escape_digits(int hex, int max) {
    for (int i = 0; i < max; i++) {
        int d = chget_fetch();
        if (!(hex ? is_hex(d) : is_octal(d))) {
            unchget(d);
            return;
        }
        append_char(d);
    }
}

// An escape sequence, after its backslash.
static int read_escape() {
    append_char('\\');
    int d = chget_fetch();
    if (is_octal(d)) {
        append_char(d);
        append_escape_digits(0, 2);
        return TK_STR;
    }
    if (d == 'x' || d == 'X') {
        append_char(d);
        append_escape_digits(1, 2);
        return TK_STR;
    }
    if (d == '?') {
        curlen = 0;
        append_char('?');
        return TK_STR;
    }
    if (d == '\n' || d == -1) {
        unchget(d);
        return TK_STR;
    }
    append_char(d);
    return TK_STR;
}

// An operator, grown one character at a time while the recogniser knows it.
static int read_operator(int c) {
    append_char(c);
    int code = c;
    for (;;) {
        int d = peek_source();
        int peeked = d > 0;
        // No operator begins with the first byte and ends with d (see
        // may_end_operator): the recogniser would find nothing, and d
        // stays in the source.
        if (peeked && !may_end_operator(c, d)) return code;
        if (!peeked) d = chget_fetch();
        if (d <= 0) {
            unchget(d);
            return code;
        }
        curword[curlen] = (char)d;
        const token_trans *e = is_ctok(curword, (unsigned)curlen + 1);
        if (!e) {
            curword[curlen] = 0;
            if (!peeked) unchget(d);
            return code;
        }
        if (peeked) source_take(source_bytes() + 1);
        code = e->token;
        curlen++;
        curword[curlen] = 0;
    }
}

// What scan_token gives when it produced no token: a comment mark was
// skipped, or a word vanished in the look-up (an expansion that read
// nothing in its place), and the next token is to be read from what
// follows.  A word replaced by its expansion gives TOKEN_REPLACED.
static const int NO_TOKEN = -2;

// The end of a run of token bytes taken straight from the source: the
// source moves on to Q.  When the byte there reads as itself it ends the
// token and stays in the source (the caller marks it "peeked"); it is
// given in *c and the answer is 1.  Otherwise the caller reads on
// through chget.
static inline int take_run_to(const unsigned char *q, int *c) {
    source_take(q);
    if (!reads_as_itself(*q)) return 0;
    *c = *q;
    return 1;
}

// The byte after a word goes to the look-up as scan_token sends it: read
// and pushed back.  In a macro text a byte that reads as itself, other
// than a newline, a backslash or "?", is left where it is instead: read
// from the text or from the pushback it is the same byte with no other
// effect (macro text bytes advance no counter and set no flag), and left
// in the text it does not stop the fast paths after an object-like
// macro's expansion, as a pushed-back byte under that level would.
static inline void push_back_word_end() {
    if (def_ptr) {
        int b = *def_ptr;
        if (b && b != '\\' && b != '?' && b != '\n' && reads_as_itself(b)) return;
    }
    unchget(chget_fetch());
}

// Whether pgetc delivers the byte b, the first after white space, as
// itself and does nothing else (see scan_token, blanks_at_text_end).
static inline int ends_blanks_plainly(int b) {
    return reads_as_itself(b) && b != '\n' && b != ' ' && b != '\t' && b != '/' && b != '#';
}

// pgetc, fetching its next byte straight from the source where pgetc
// would deliver that byte as itself and do no more than chget_raw does
// for it: nothing is pushed back, no group is being dropped, and the
// byte reads as itself and is neither a "/" that may open a comment (the
// byte after it is "/", "*" or one that does not read as itself) nor a
// "#" that opens a directive line.  last_char and the line count move as
// pgetc and chget_raw move them; everything else is pgetc's.
static inline int pgetc_fetch_at(const unsigned char *p);
static inline int pgetc_fetch() {
    if (!straight_from_source() || dropping_text()) return pgetc();
    return pgetc_fetch_at(source_bytes());
}

// pgetc_fetch where nothing is pushed back and no group is being
// dropped, the source standing at p.
static inline int pgetc_fetch_at(const unsigned char *p) {
    int b = *p;
    if (!reads_as_itself(b)) return pgetc();
    if (b > '/') {
        source_take(p + 1);
        last_char = b;
        return b;
    }
    if (b == '\n') {
        source_take(p + 1);
        if (def_ptr) core.last_nl_uncounted = 1;
        else count_file_newline();
        last_char = '\n';
        return b;
    }
    if (b == '/') {
        int d = p[1];
        if (d == '/' || d == '*' || !reads_as_itself(d)) return pgetc();
    } else if (b == '#' && last_char == '\n' && !in_preproc) {
        return pgetc();
    }
    source_take(p + 1);
    if (!(last_char == '\n' && (b == ' ' || b == '\t'))) last_char = b;
    return b;
}

// The rest of a word whose first N bytes are in curword (none: the word
// starts where the source stands), up to the byte that ends it, and the
// look-up; see get_onetok.
__attribute__((always_inline)) static inline int scan_word(int n) {
    core.word_scan = 1;
    int c;
    // Words are most tokens: their loop stores without the terminator and
    // ends the text once.  Runs of word characters are taken straight from
    // the source.
    for (;;) {
        if (straight_from_source()) {
            const unsigned char *p = source_bytes(), *q = p;
            while (word_chars.is[*q]) q++;
            size_t k = (size_t)(q - p);
            if (k > (size_t)(TOKEN_TEXT_MAX - n)) k = (size_t)(TOKEN_TEXT_MAX - n);
            // Most words are short: sixteen bytes moved at once where the
            // source and curword have room for them.
            if (k <= 16 && (size_t)n + 16 <= sizeof curword &&
                (uintptr_t)p + 16 <= (uintptr_t)source_room_end())
                memcpy(curword + n, p, 16);
            else
                memcpy(curword + n, p, k);
            n += (int)k;
            if (take_run_to(q, &c)) {
                // The ending byte reads as itself: a word that cannot be a
                // macro is done, that byte staying in the source; for any
                // other it is read now, as the slow way would have.
                curlen = n;
                curword[n] = 0;
                core.word_scan = 0;
                if (dont_subst || !macro_filter_may_hold(curword, (size_t)curlen)) {
                    flush_pending_held();
                    return TK_WORD;
                }
                push_back_word_end();
                return expand_word() ? TOKEN_REPLACED : TK_WORD;
            }
        }
        c = chget_fetch();
        if (is_word_char(c)) {
            if (n < TOKEN_TEXT_MAX) curword[n++] = (char)c;
        } else if (c != COMMENT_MARK) {
            break;
        }
    }
    curlen = n;
    curword[n] = 0;
    core.word_scan = 0;
    unchget(c);
    if (dont_subst) {
        flush_pending_held();
        return TK_WORD;
    }
    return expand_word() ? TOKEN_REPLACED : TK_WORD;
}

// One token after the blanks: see get_onetok.
static inline int scan_token(int skip) {
    // A word that starts where the source stands is taken by the word
    // run below, its first byte with the rest: pgetc would deliver that
    // byte as itself and set last_char to it.  Skipped blanks before it
    // are taken straight from the source too: pgetc would deliver each
    // as it stands, last_char following it but for blanks after a
    // newline, and the loop below would drop them one by one.
    int c;
    for (;;) {
        if (!straight_from_source() || dropping_text()) {
            curlen = 0;
            curword[0] = 0;
            c = pgetc();
            break;
        }
        const unsigned char *p = source_bytes();
        if (skip && (*p == ' ' || *p == '\t')) {
            int line_start = last_char == '\n';
            do {
                if (!line_start) last_char = *p;
                p++;
            } while (*p == ' ' || *p == '\t');
            source_take(p);
        }
        if (word_chars.is[*p] && !is_digit(*p)) {
            last_char = *p;
            return scan_word(0);
        }
        if (skip && !*p && def_ptr) {
            // The end of the macro text, met among skipped blanks: ended
            // as chget_raw ends it, and a blank pushed back below it (the
            // one after a macro's name) dropped as the loop below would
            // drop it.
            def_ptr = p + 1;
            end_macro_level();
            if (unputc == ' ' || unputc == '\t') {
                if (last_char != '\n') last_char = (int)unputc;
                unputc = 0;
                core.unput_nc >>= 1;
            }
            continue;
        }
        curlen = 0;
        curword[0] = 0;
        c = pgetc_fetch_at(p);
        break;
    }
    // Blanks are gathered in curword.  pgetc may run a directive line
    // meanwhile, which uses curword and empties it: the blanks before such
    // a line are not delivered.
    int blanks = 0, gathered = 0, emptied = 0;
    while (c == ' ' || c == '\t') {
        if (!skip) {
            gathered = 1;
            if (!emptied && blanks < TOKEN_TEXT_MAX) {
                curword[blanks++] = (char)c;
                curword[blanks] = 0;
            }
        }
        if (straight_from_source() && !dropping_text()) {
            // The blanks that follow, straight from the source: pgetc
            // would deliver each as it stands, last_char following it
            // but for blanks after a newline.
            const unsigned char *p = source_bytes();
            for (; *p == ' ' || *p == '\t'; p++) {
                if (last_char != '\n') last_char = *p;
                if (!skip && !emptied && blanks < TOKEN_TEXT_MAX) {
                    curword[blanks++] = (char)*p;
                    curword[blanks] = 0;
                }
            }
            source_take(p);
            if (gathered && ends_blanks_plainly(*p)) {
                // The byte after the blanks stays in the source: pgetc
                // would deliver it as itself, and it would be pushed back
                // below, with last_char set to it.
                last_char = *p;
                if (emptied) curword[0] = 0;
                curlen = emptied ? 0 : blanks;
                return TK_WSPACE;
            }
        }
        c = pgetc_fetch();
        if (blanks > 0 && curword[0] == 0) emptied = 1;
    }
    if (c > 255) {
        // A copied directive line; its text is in curword.
        curlen = (int)strlen(curword);
        return c;
    }
    if (gathered) {
        unchget(c);
        if (emptied) curword[0] = 0;
        curlen = emptied ? 0 : blanks;
        return TK_WSPACE;
    }
    curlen = 0;
    curword[0] = 0;
    if (c == '\n' || c == -1) return c;
    if (c < 32) return NO_TOKEN;  // the comment mark

    int state = first_state(c);
    if (state == S_WORD) {
        append_char(c);
        return scan_word(curlen);
    }
    if (state >= 0) {
        append_char(c);
        core.word_scan = 1;
        int peeked = 0;  // the ending byte c is still in the source
        {
            for (;;) {
                if (straight_from_source()) {
                    const unsigned char *p = source_bytes();
                    int next;
                    while ((next = scan_step(state, *p)) >= 0) {
                        state = next;
                        append_char(*p++);
                    }
                    if (take_run_to(p, &c)) {
                        peeked = 1;
                        break;
                    }
                }
                c = chget_fetch();
                if (c == COMMENT_MARK) continue;
                int next = scan_step(state, c);
                if (next < 0) break;
                state = next;
                append_char(c);
            }
        }
        core.word_scan = 0;
        if (peeked) {
            // A number without a suffix letter after it: done, the ending
            // byte stays in the source.  Otherwise it is read now, as the
            // slow way would have.
            int integer = state == S_ZERO || state == S_OCTAL || state == S_HEX || state == S_DECIMAL;
            if (!(integer && (c == 'u' || c == 'U' || c == 'l' || c == 'L'))) {
                flush_pending_held();
                return integer ? TK_NUM : TK_FLT;
            }
            c = chget_fetch();
        }
        flush_pending_held();
        if (state == S_ZERO || state == S_OCTAL || state == S_HEX || state == S_DECIMAL) {
            if (c == 'u' || c == 'U') {
                append_char(c);
                c = chget_fetch();
            }
            if (c == 'l' || c == 'L') append_char(c);
            else unchget(c);
            return TK_NUM;
        }
        unchget(c);
        return TK_FLT;
    }
    if (c == '\'' && in_preproc) return read_char_constant();
    if (c == '\\') return read_escape();
    if (c >= 33 && c <= 126) return read_operator(c);
    return c;  // bytes 127 to 255: a token of their own with no text
}

// get_onetok; with REPLACED_ENDS a word replaced by its expansion gives
// TOKEN_REPLACED (the expansion is next to read) instead of the token
// that follows.
static inline int next_token(int skip, int replaced_ends) {
    for (;;) {
        int t = scan_token(skip);
        if (t == TOKEN_REPLACED ? !replaced_ends : t == NO_TOKEN) continue;
        return t;
    }
}

int get_onetok(int skip) { return next_token(skip, 0); }

// ======================================================================
// Token stream
// ======================================================================

int gettok() {
    if (core.gettok_at_end) return -1;
    if (core.pending_copy) {
        core.pending_copy = 0;
        memcpy(curword, core.pending_copy_text, sizeof curword);
        curlen = (int)strlen(curword);
        return TK_COPY;
    }
    for (;;) {
        if (!quoted_str) {
            int t = next_token(alltok == 0, core.replaced_back);
            if (t == TOKEN_REPLACED) return t;
            if (t == '"' || t == '\'') {
                quoted_str = t;
                return t;
            }
            if (t == TK_WORD) {
                const token_trans *k = keyword_of(curword, (unsigned)curlen);
                return k ? k->token : t;
            }
            if (t == '\n') {
                // Dropped; one that moves no line (of a macro text, or the
                // last of the input) is told to the writers.
                if (core.last_nl_uncounted) text_newline_dropped = 1;
                continue;
            }
            if (t == -1) core.gettok_at_end = 1;
            return t;
        }
        if (straight_from_source()) {
            // A piece of the body that reads as itself, straight from
            // the source.
            const unsigned char *p = source_bytes();
            int b = *p;
            if (reads_as_itself(b) && b != '\n' && b != '\\' && b != quoted_str) {
                source_take(p + 1);
                curword[0] = (char)b;
                curword[1] = 0;
                curlen = 1;
                return TK_STR;
            }
        }
        curword[0] = 0;
        curlen = 0;
        int c = chget_fetch();
        if (c == -1) {
            // End of input ends an open literal too.
            quoted_str = 0;
            core.gettok_at_end = 1;
            return -1;
        }
        curword[0] = (char)c;
        curword[1] = 0;
        curlen = 1;
        if (c == quoted_str) {
            if (c == '"' && dialect == DIALECT_ANSI) {
                int d;
                do d = pgetc();
                while (d <= 32 && d != -1);
                if (d == '"') continue;  // adjacent strings join
                if (d > 255) {
                    // A copied directive line met while looking ahead: it
                    // follows the string as a token of its own.
                    memcpy(core.pending_copy_text, curword, sizeof curword);
                    core.pending_copy = 1;
                } else {
                    unchget(d);
                }
                curword[0] = '"';
                curword[1] = 0;
                curlen = 1;
            }
            quoted_str = 0;
            return c;
        }
        if (c == '\n') {
            quoted_str = 0;
            unchget(c);
            return '\n';
        }
        if (c == '\\') {
            unchget(c);
            return get_onetok(0);
        }
        return TK_STR;
    }
}

// gettok, but TOKEN_REPLACED as soon as the tokenizer has replaced a word
// by its expansion (where gettok goes on to read the expansion's first
// token).
int gettok_or_replaced() {
    core.replaced_back = 1;
    int t = gettok();
    core.replaced_back = 0;
    return t;
}

int gettok_nosub() {
    dont_subst++;
    int t = get_onetok(1);
    dont_subst--;
    return t;
}

// ======================================================================
// Runs of ordinary text
// ======================================================================


// Byte classes of the run scanner.
// The classes from RUN_SLASH on are the characters from 33 to 126 that
// are neither letters, digits, quotes nor the backslash.
enum { RUN_STOP, RUN_NEWLINE, RUN_BLANK, RUN_WORD, RUN_DIGIT, RUN_QUOTE, RUN_SLASH, RUN_HASH, RUN_QUESTION, RUN_OTHER };

struct run_class_table {
    unsigned char of[256];
    constexpr run_class_table() : of() {
        for (int c = 33; c <= 126; c++) of[c] = is_word_start(c) ? RUN_WORD : is_digit(c) ? RUN_DIGIT : RUN_OTHER;
        of['\n'] = RUN_NEWLINE;
        of[' '] = of['\t'] = RUN_BLANK;
        of['"'] = of['\''] = RUN_QUOTE;
        of['/'] = RUN_SLASH;
        of['#'] = RUN_HASH;
        of['?'] = RUN_QUESTION;
        of['\\'] = RUN_STOP;  // escapes and line joining
        // Control bytes (dropped) and bytes from 127 up (tokens without
        // text) stay RUN_STOP.
    }
};
static constexpr run_class_table run_classes;

// A number from p, by the tokenizer's own state machine: the end of its
// text.  The NUL after the window ends it like any byte it does not take.
static const unsigned char *scan_number_run(const unsigned char *p, int *code) {
    int state = first_state(*p);
    const unsigned char *q = p + 1;
    if (state == S_DECIMAL)
        while (is_digit(*q)) q++;
    for (;;) {
        int next = scan_step(state, *q);
        if (next < 0) break;
        state = next;
        q++;
    }
    *code = TK_FLT;
    if (state == S_ZERO || state == S_OCTAL || state == S_HEX || state == S_DECIMAL) {
        if (*q == 'u' || *q == 'U') q++;
        if (*q == 'l' || *q == 'L') q++;
        *code = TK_NUM;
    }
    return q;
}

// A string or character literal from its opening quote at p: the end of
// its closing quote, or null unless the literal closes in the window on
// its line and every piece of it is written as it stands: no control byte
// (dropped; the NUL after the window is one), no backslash before "?"
// (written without the backslash), a newline or a control byte (line
// joining), and no backslash pair before such a byte (the second
// backslash would join lines).
static const unsigned char *scan_literal_run(const unsigned char *p) {
    int quote = *p;
    const unsigned char *q = p + 1;
    for (;;) {
        int b = *q;
        if (b == quote) return q + 1;
        if (b < 32 && b != '\t') return nullptr;
        if (b == '\\') {
            int e = q[1];
            if (e == '?' || (e < 32 && e != '\t')) return nullptr;
            if (e == '\\' && q[2] < 32 && q[2] != '\t') return nullptr;
            q += 2;
            continue;
        }
        q++;
    }
}

// Whether the word of n bytes at p may be one the token stream treats
// specially: __LINE__, __FILE__, or a word whose filter bit is set (most
// likely a macro; the run leaves it to gettok, which looks it up once).
static int special_word(const unsigned char *p, size_t n) {
    if (n == 8 && p[0] == '_' && p[1] == '_') return 1;
    return macro_filter_may_hold((const char *)p, n);
}

// The first bytes of the words the runs look at more closely
// whatever the macro names: digits (numbers) and "_" (__LINE__ and
// __FILE__).  Any other word whose first byte begins no macro name has
// its filter bit clear.
struct word_start_table {
    unsigned char looked_at[256];
    constexpr word_start_table() : looked_at() {
        for (int c = 0; c < 256; c++) looked_at[c] = is_digit(c);
        looked_at['_'] = 1;
    }
};
static constexpr word_start_table word_starts;

// special_word, without its tests for most words: those whose first byte
// is neither in word_starts nor the first byte of a macro name.
static inline int may_be_special_word(const unsigned char *p, size_t n) {
    return (word_starts.looked_at[*p] | macro_index.first_bytes[*p]) && special_word(p, n);
}


// The most empty lines a text run holds after one of its newlines (its
// loop and take_plain_chunk look two bytes past a newline).  The writer
// writes them as they stand, a newline each, where gap_takes_newlines
// says so for that many lines; get_text_run is taken only there.
static const int TEXT_RUN_EMPTY_LINES = 1;
static_assert(TEXT_RUN_EMPTY_LINES == 1, "the masks of take_plain_chunk see one empty line after a newline");

// The state of get_text_run's loop that take_plain_chunk carries on: see
// there.
struct run_state {
    int line_start;  // only blanks since the line began
    int lines;       // newlines of the file taken into the run
    // The last newline taken into the run (and the empty line after it,
    // up to last_newline_end), with line_start before it: it is given
    // back when the line after it yields no token of the run.
    const unsigned char *last_newline, *last_newline_end;
    int line_start_before;
};

#ifdef __SSE2__
// The constants of classify_chunk and classify_chunk_wide, each a byte
// repeated 32 times, loaded from memory (built from a register, as the
// compiler may build them, each would cost three instructions every
// time).
enum {
    CHUNK_CASE, CHUNK_LETTER_SHIFT, CHUNK_LETTER_LIMIT, CHUNK_DIGIT_SHIFT, CHUNK_DIGIT_LIMIT, CHUNK_UNDERSCORE, CHUNK_DOLLAR,
    CHUNK_TAB, CHUNK_SPACE, CHUNK_ORDINARY_SHIFT, CHUNK_ORDINARY_LIMIT, CHUNK_NEWLINE, CHUNK_QUOTE_MASK, CHUNK_QUOTE,
    CHUNK_SLASH, CHUNK_APOSTROPHE, CHUNK_BACKSLASH, CHUNK_QUESTION, CHUNK_CONSTANTS
};
struct chunk_constant_table {
    alignas(32) unsigned char byte[CHUNK_CONSTANTS][32];
    constexpr chunk_constant_table() : byte() {
        const unsigned char values[CHUNK_CONSTANTS] = {
            0x20, (unsigned char)(-128 - 'a'), (unsigned char)(-128 + 26), (unsigned char)(-128 - '0'),
            (unsigned char)(-128 + 10), '_', '$', '\t', ' ', (unsigned char)(-128 - 32), (unsigned char)(-128 + 95),
            '\n', 0xfe, '"', '/', '\'', '\\', '?'};
        for (int k = 0; k < CHUNK_CONSTANTS; k++)
            for (int i = 0; i < 32; i++) byte[k][i] = values[k];
    }
};
static constexpr chunk_constant_table chunk_constants;
// Read once for each step: the compiler, not knowing where it points,
// leaves the constants in memory.
static const unsigned char (*volatile chunk_constants_at)[32] = chunk_constants.byte;

// What take_plain_chunk reads: CHUNK_FILE for a file's window (else a
// macro text, where a newline ends a run), CHUNK_LOOK (with CHUNK_FILE)
// when no macro name begins with a letter, so that only the words of
// word_starts need a closer look.  (The dialect is a run-time argument:
// each variant is a large function.)
enum { CHUNK_FILE = 2, CHUNK_LOOK = 4 };

// The classes of 16 bytes that take_plain_chunk needs, one bit per byte.
// special: the bytes the run's loop looks at more closely, but for the
// newline of a file (see take_plain_chunk).  looked_at (CHUNK_LOOK): the
// bytes that may begin a word that needs a closer look.
struct chunk_masks {
    unsigned word, blank, newline, special, looked_at;
};

#define chunk_constant(index) _mm_load_si128((const __m128i *)k[index])
template <int MODE>
static inline chunk_masks classify_chunk(const unsigned char *p, const unsigned char (*k)[32], int ansi) {
    __m128i c = _mm_loadu_si128((const __m128i *)p);
    // A range of bytes [lo, lo + n) is one signed compare once lo is
    // moved to -128: the bytes below lo wrap round to the top.
    __m128i lower = _mm_or_si128(c, chunk_constant(CHUNK_CASE));
    __m128i letter = _mm_cmplt_epi8(_mm_add_epi8(lower, chunk_constant(CHUNK_LETTER_SHIFT)), chunk_constant(CHUNK_LETTER_LIMIT));
    __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(c, chunk_constant(CHUNK_DIGIT_SHIFT)), chunk_constant(CHUNK_DIGIT_LIMIT));
    __m128i others = _mm_or_si128(_mm_cmpeq_epi8(c, chunk_constant(CHUNK_UNDERSCORE)), _mm_cmpeq_epi8(c, chunk_constant(CHUNK_DOLLAR)));
    __m128i tab = _mm_cmpeq_epi8(c, chunk_constant(CHUNK_TAB));
    __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(c, chunk_constant(CHUNK_SPACE)), tab);
    // The bytes from 32 to 126 (as signed bytes, those from 128 up are
    // below 32), the tab (and the newline of a file) are the ordinary
    // ones, but for five characters; '"' and '#' differ in their last bit
    // alone.
    __m128i ordinary = _mm_or_si128(
        _mm_cmplt_epi8(_mm_add_epi8(c, chunk_constant(CHUNK_ORDINARY_SHIFT)), chunk_constant(CHUNK_ORDINARY_LIMIT)), tab);
    chunk_masks m;
    if (MODE & CHUNK_FILE) {
        __m128i newline = _mm_cmpeq_epi8(c, chunk_constant(CHUNK_NEWLINE));
        ordinary = _mm_or_si128(ordinary, newline);
        m.newline = (unsigned)_mm_movemask_epi8(newline);
    } else {
        m.newline = 0;
    }
    __m128i marked = _mm_cmpeq_epi8(_mm_and_si128(c, chunk_constant(CHUNK_QUOTE_MASK)), chunk_constant(CHUNK_QUOTE));
    marked = _mm_or_si128(marked, _mm_or_si128(_mm_cmpeq_epi8(c, chunk_constant(CHUNK_SLASH)),
                                               _mm_cmpeq_epi8(c, chunk_constant(CHUNK_APOSTROPHE))));
    marked = _mm_or_si128(marked, _mm_cmpeq_epi8(c, chunk_constant(CHUNK_BACKSLASH)));
    if (ansi) marked = _mm_or_si128(marked, _mm_cmpeq_epi8(c, chunk_constant(CHUNK_QUESTION)));
    m.word = (unsigned)_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, others), digit));
    m.blank = (unsigned)_mm_movemask_epi8(blank);
    m.looked_at = MODE & CHUNK_LOOK ? (unsigned)_mm_movemask_epi8(_mm_or_si128(digit, others)) : 0xffffu;
    m.special = ((unsigned)_mm_movemask_epi8(ordinary) ^ 0xffffu) | (unsigned)_mm_movemask_epi8(marked);
    return m;
}
#undef chunk_constant

// The classes of the bytes take_plain_chunk looks at in one step, one bit
// per byte: the blocks from p up to the first that holds a special byte,
// or up to `most` bytes (a multiple of 16), span in all.
struct span_masks {
    uint64_t word, blank, newline, special, looked_at;
    unsigned span;
};

static inline void add_block(span_masks *s, chunk_masks m, unsigned at) {
    s->word |= (uint64_t)m.word << at;
    s->looked_at |= (uint64_t)m.looked_at << at;
    s->blank |= (uint64_t)m.blank << at;
    s->newline |= (uint64_t)m.newline << at;
    s->special |= (uint64_t)m.special << at;
}

template <int MODE>
static inline void classify_span(const unsigned char *p, unsigned most, span_masks *s, int ansi) {
    *s = span_masks{0, 0, 0, 0, 0, 0};
    const unsigned char (*k)[32] = chunk_constants_at;
    do {
        add_block(s, classify_chunk<MODE>(p + s->span, k, ansi), s->span);
        s->span += 16;
    } while (!s->special && s->span < most);
}

#ifdef VOK_WIDE_VECTORS
#define wide_constant(index) _mm256_load_si256((const __m256i *)k[index])

// classify_chunk for 32 bytes at once, for processors that have the
// instructions (see wide_vectors); the same tests, byte for byte.
template <int MODE>
__attribute__((target("avx2"))) static inline chunk_masks classify_chunk_wide(const unsigned char *p,
                                                                             const unsigned char (*k)[32], int ansi) {
    __m256i c = _mm256_loadu_si256((const __m256i *)p);
    __m256i lower = _mm256_or_si256(c, wide_constant(CHUNK_CASE));
    __m256i letter = _mm256_cmpgt_epi8(wide_constant(CHUNK_LETTER_LIMIT),
                                       _mm256_add_epi8(lower, wide_constant(CHUNK_LETTER_SHIFT)));
    __m256i digit = _mm256_cmpgt_epi8(wide_constant(CHUNK_DIGIT_LIMIT), _mm256_add_epi8(c, wide_constant(CHUNK_DIGIT_SHIFT)));
    __m256i others = _mm256_or_si256(_mm256_cmpeq_epi8(c, wide_constant(CHUNK_UNDERSCORE)),
                                     _mm256_cmpeq_epi8(c, wide_constant(CHUNK_DOLLAR)));
    __m256i tab = _mm256_cmpeq_epi8(c, wide_constant(CHUNK_TAB));
    __m256i blank = _mm256_or_si256(_mm256_cmpeq_epi8(c, wide_constant(CHUNK_SPACE)), tab);
    __m256i ordinary = _mm256_or_si256(
        _mm256_cmpgt_epi8(wide_constant(CHUNK_ORDINARY_LIMIT), _mm256_add_epi8(c, wide_constant(CHUNK_ORDINARY_SHIFT))),
        tab);
    chunk_masks m;
    if (MODE & CHUNK_FILE) {
        __m256i newline = _mm256_cmpeq_epi8(c, wide_constant(CHUNK_NEWLINE));
        ordinary = _mm256_or_si256(ordinary, newline);
        m.newline = (unsigned)_mm256_movemask_epi8(newline);
    } else {
        m.newline = 0;
    }
    __m256i marked = _mm256_cmpeq_epi8(_mm256_and_si256(c, wide_constant(CHUNK_QUOTE_MASK)), wide_constant(CHUNK_QUOTE));
    marked = _mm256_or_si256(marked, _mm256_or_si256(_mm256_cmpeq_epi8(c, wide_constant(CHUNK_SLASH)),
                                                     _mm256_cmpeq_epi8(c, wide_constant(CHUNK_APOSTROPHE))));
    marked = _mm256_or_si256(marked, _mm256_cmpeq_epi8(c, wide_constant(CHUNK_BACKSLASH)));
    if (ansi) marked = _mm256_or_si256(marked, _mm256_cmpeq_epi8(c, wide_constant(CHUNK_QUESTION)));
    m.word = (unsigned)_mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(letter, others), digit));
    m.blank = (unsigned)_mm256_movemask_epi8(blank);
    m.looked_at = MODE & CHUNK_LOOK ? (unsigned)_mm256_movemask_epi8(_mm256_or_si256(digit, others)) : ~0u;
    m.special = ~(unsigned)_mm256_movemask_epi8(ordinary) | (unsigned)_mm256_movemask_epi8(marked);
    return m;
}

template <int MODE>
__attribute__((target("avx2"))) static void classify_span_wide(const unsigned char *p, unsigned most, span_masks *s,
                                                               int ansi) {
    span_masks r = {0, 0, 0, 0, 0, 0};
    const unsigned char (*k)[32] = chunk_constants_at;
    do {
        if (most - r.span >= 32) {
            add_block(&r, classify_chunk_wide<MODE>(p + r.span, k, ansi), r.span);
            r.span += 32;
        } else {
            add_block(&r, classify_chunk<MODE>(p + r.span, k, ansi), r.span);
            r.span += 16;
        }
    } while (!r.special && r.span < most);
    *s = r;
}
#undef wide_constant

// Whether the processor and the system run the instructions of
// classify_chunk_wide (the system saves the wide registers).
static int cpu_has_wide_vectors() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    const unsigned OSXSAVE = 1u << 27, AVX = 1u << 28;
    if ((c & (OSXSAVE | AVX)) != (OSXSAVE | AVX)) return 0;
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    (void)hi;
    const unsigned XMM_YMM_STATE = 6;
    if ((lo & XMM_YMM_STATE) != XMM_YMM_STATE) return 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return 0;
    const unsigned AVX2 = 1u << 5;
    return (b & AVX2) != 0;
}

static const int wide_vectors = cpu_has_wide_vectors();
#endif

// A number of n bytes at p that the run loop takes as take_plain_chunk
// says: digits alone, not followed by ".".
static inline int plain_number(const unsigned char *p, unsigned n) {
    for (unsigned k = 1; k < n; k++)
        if (!is_digit(p[k])) return 0;
    return p[n] != '.';
}


// The classes of the bytes take_plain_chunk can start with (not worth a
// call for the others, which end the stretch at once).
static const unsigned CHUNK_START_CLASSES = 1u << RUN_BLANK | 1u << RUN_WORD | 1u << RUN_DIGIT | 1u << RUN_OTHER;

// The window bytes take_plain_chunk looks at in one step.
static const unsigned PLAIN_CHUNK = 64;

static inline uint64_t low_bits(unsigned n) { return n >= 64 ? ~(uint64_t)0 : ((uint64_t)1 << n) - 1; }

// Up to 64 bytes of the source at a time, for get_text_run: from p, which
// starts a token that is not the run's first newline, up to `nul` (the
// NUL that ends the window or the macro text), the end of the longest
// stretch of whole tokens that the run's own loop would take one by one
// without stopping, with *st moved on as that loop moves it.  Each step
// looks at the bytes before the first one that loop looks at more
// closely: not a control byte (the NUL among them) other than the
// newline, not 127 and above, "/", "#", quotes, the backslash, nor "?" in
// the ANSI dialect.  Every other byte is a letter, digit, "_", "$",
// blank, tab, newline or operator character, and reads as itself.  Those
// bytes are cut into the maximal runs of word characters, of blanks and
// of operator characters, and the newlines.  Each run is one the loop
// takes whole: blanks (fewer than 127, and the byte after them neither
// "/" nor "#", since those end the step); operator characters (neither
// "/" nor "#" nor "?" among them, so it groups them into operators
// without reading past them); a word whose filter bit is clear (when its
// first byte begins no macro name, it is) and that is not __LINE__ or
// __FILE__; a number made of digits alone and not followed by "."
// (whatever else a digit begins, the loop's number scanner decides).  A
// newline of a file is taken as the loop takes it: with the empty line
// after it, and not when two empty lines follow (the step stops there),
// nor when the step cannot see the two bytes after it; in a macro text or
// near the largest line number it ends the step like a special byte.  The
// step ends before the first word or number that fails.  The last run is
// left out unless a newline or a quote (outside the ANSI dialect) comes
// after it, since the loop first reads the byte after it: the next step
// starts there when nothing ended the step before.  A quote goes to
// scan_literal_run, as in the loop, and the steps go on after the
// literal.
template <int MODE>
static const unsigned char *take_plain_chunk(const unsigned char *p, const unsigned char *nul, run_state *st) {
    const int ansi = dialect == DIALECT_ANSI;
    for (;;) {
        long room = nul - p;  // bytes before the NUL, which may be read too
        unsigned most = room >= (long)PLAIN_CHUNK - 1 ? PLAIN_CHUNK : (unsigned)((room + 1) / 16) * 16;
        if (most == 0) return p;
        span_masks m;
#ifdef VOK_WIDE_VECTORS
        if (wide_vectors) classify_span_wide<MODE>(p, most, &m, ansi);
        else
#endif
            classify_span<MODE>(p, most, &m, ansi);
        uint64_t w = m.word, b = m.blank, nl = m.newline, sp = m.special, look = m.looked_at;
        unsigned span = m.span;
        if (!(MODE & CHUNK_FILE)) {
            sp |= nl;
        } else if ((int64_t)c_lineno + st->lines + PLAIN_CHUNK >= INT32_MAX - 2) {
            sp |= nl;
            nl = 0;
        }
        // The newlines that start a line break of the loop's (a newline,
        // with at most TEXT_RUN_EMPTY_LINES empty lines after it); it sees
        // the two bytes after them.
        uint64_t breaks = nl & ~(nl << 1);
        uint64_t stops = sp | (breaks & (nl >> 1) & (nl >> 2)) | (breaks & ~low_bits(span - 2));
        unsigned len = stops ? (unsigned)__builtin_ctzll(stops) : span;
        if (len == 0) return p;
        uint64_t valid = low_bits(len);
        w &= valid;
        b &= valid;
        nl &= valid;
        int more = len == span;  // nothing stopped the step
        int quote = !more && !ansi && (p[len] == '"' || p[len] == '\'');
        unsigned end = len;
        if (!quote && (more || p[len] != '\n') && !(nl >> (len - 1) & 1)) {
            // Where the run that holds the last byte begins.
            unsigned top = len - 1;
            uint64_t same = (w >> top & 1) ? w : (b >> top & 1) ? b : valid & ~(w | b | nl);
            uint64_t other = ~same & low_bits(top);
            if (!other) return p;
            end = 64 - (unsigned)__builtin_clzll(other);
        }
        uint64_t starts = w & ~(w << 1) & look & low_bits(end);
        const unsigned char *first_bytes = macro_index.first_bytes;
        while (starts) {
            unsigned i = (unsigned)__builtin_ctzll(starts);
            starts &= starts - 1;
            int c = p[i];
            if (!(word_starts.looked_at[c] | first_bytes[c])) continue;
            unsigned n = (unsigned)__builtin_ctzll(~(w >> i));
            int fails = is_digit(c) ? !plain_number(p + i, n) : special_word(p + i, n);
            if (fails) {
                end = i;
                more = quote = 0;
                break;
            }
        }
        uint64_t taken = low_bits(end);
        uint64_t lines = nl & taken;
        if (lines) {
            for (uint64_t n = lines; n; n &= n - 1) st->lines++;
            uint64_t at = breaks & taken;
            unsigned k = 63 - (unsigned)__builtin_clzll(at);
            unsigned after = k + 1 + (unsigned)(lines >> (k + 1) & 1);
            // line_start where the last break begins: blanks alone since
            // the break before it, or since the step began.
            at &= ~((uint64_t)1 << k);
            unsigned from = 0;
            int before = st->line_start;
            if (at) {
                unsigned j = 63 - (unsigned)__builtin_clzll(at);
                from = j + 1 + (unsigned)(lines >> (j + 1) & 1);
                before = 1;
            }
            uint64_t seg = low_bits(k) & ~low_bits(from);
            st->line_start_before = before && (b & seg) == seg;
            st->last_newline = p + k;
            st->last_newline_end = p + after;
            seg = taken & ~low_bits(after);
            st->line_start = (b & seg) == seg;
        } else {
            st->line_start = st->line_start && (b & taken) == taken;
        }
        p += end;
        if (quote) {
            const unsigned char *q = scan_literal_run(p);
            if (!q) return p;
            st->line_start = 0;
            p = q;
            continue;
        }
        if (!more || end == 0) return p;
    }
}
#endif

// The bytes before its end from which a macro text is worth the vector
// scan (see take_line_chunk).
static const long LONG_MACRO_TEXT = 128;

// The run's loop at the start of a line of a file, of a long macro text
// or after a literal: the tokens from p, as many as take_plain_chunk
// takes at once.  Elsewhere the loop goes on one token at a time: a
// stretch after a word that may be a macro is mostly too short to be
// worth the bytes it looks at.

static inline const unsigned char *take_line_chunk(const unsigned char *p, run_state *st) {
#ifdef __SSE2__
    if (CHUNK_START_CLASSES >> run_classes.of[*p] & 1) {
        const unsigned char *nul = def_ptr ? def_end : win.end;
        if (nul - p < 15) return p;
        if (def_ptr) {
            // Most macro texts are short, or begin with a macro's name:
            // the run's loop takes them for less.
            if (nul - p < LONG_MACRO_TEXT || macro_index.first_bytes[*p]) return p;
            return take_plain_chunk<0>(p, nul, st);
        }
        if (macro_index.first_letter) return take_plain_chunk<CHUNK_FILE>(p, nul, st);
        return take_plain_chunk<CHUNK_FILE | CHUNK_LOOK>(p, nul, st);
    }
#else
    (void)st;
#endif
    return p;
}

// The newlines inside a text run, counted once the writer has brought
// the output to the run's first line.
void count_run_newlines(int newlines) {
    for (int i = 0; i < newlines; i++) count_file_newline();
}

// The same for a text run, whose newlines are many: far from the largest
// line number, as count_file_newline for each, at once.
void count_text_run_newlines(int newlines) {
    if (newlines > 0 && c_lineno < INT32_MAX - newlines) {
        core.last_nl_uncounted = 0;
        c_lineno += newlines;
        return;
    }
    for (int i = 0; i < newlines; i++) count_file_newline();
}

// Whether blanks_at_text_end, met with n blanks that end the current
// macro text, gives them and the blanks that follow the text, and
// nothing else.  It ends the level and goes on below: a byte pushed back
// there ends the blanks when ends_blanks_plainly says so of it (it stays
// pushed back); otherwise the blanks there join them, and the text there
// may end too, after which it goes on below that.  It stops at a byte of
// the source that ends_blanks_plainly, which it leaves there, with at
// most 127 blanks in all; last_char becomes the byte that ends them.
// The same bytes come from a run that takes the n blanks and ends at the
// text's NUL, and the runs from there, each of which ends the texts that
// end first (see get_text_run) and takes the blanks after them as blanks
// of its own.  Only whether last_char is a newline is ever asked, and it
// is not in either case (the blanks are not first on a line).
static int text_ends_in_plain_blanks(long n) {
    for (int level = def_count - 1; level >= 0; level--) {
        const text_level &below = core.saved_text[level];
        if (below.unputc) return n <= TOKEN_TEXT_MAX && below.unputc < 256 && ends_blanks_plainly((int)below.unputc);
        const unsigned char *k = below.ptr ? below.ptr : win.pos;
        for (; *k == ' ' || *k == '\t'; k++) n++;
        if (*k || !below.ptr) return n <= TOKEN_TEXT_MAX && ends_blanks_plainly(*k);
        // That text ends too.
    }
    return 0;
}

// The fast path of the preprocessed-output writer, while white space is
// delivered (alltok not 0).  It is taken only when the token stream is
// between tokens with nothing pending: no pushback, no definition held
// for a word, no literal open, no copied line waiting, not inside a
// directive, not in a false group.  It then scans straight from the
// source (the macro text being read, or the file's window: see
// source_bytes) a run of whole tokens whose texts are their
// input bytes and which the writer would copy unchanged, and returns the
// run's length with *text pointing at it (valid until the next read); 0
// when there is none.  Every token of the run lies in the source together
// with the byte after it, which reads as itself, so the tokenizer would
// have read exactly these bytes, each through chget as itself.  The
// tokens accepted:
//  - blanks and tabs, at most 127 (what one white-space token holds), but
//    not those before a "#" that opens a line (a directive) or before a
//    "/" (the byte after them is read through pgetc, which takes a comment
//    there in before the blanks are delivered);
//  - words of at most 127 characters whose filter bit is clear (no macro
//    has their name, no look-up replaces them) and that are not __LINE__
//    or __FILE__; keywords are written as they stand;
//  - numbers of at most 127 characters, cut by the tokenizer's own state
//    machine, so the words after them are recognised where it would;
//  - sequences of the characters from 33 to 126 other than letters,
//    digits, quotes and the backslash, but without "?" in the ANSI dialect
//    (trigraphs), "/" before "/" or "*" (comments) or a "#" first on a
//    line: the tokenizer groups them into operators, reading at most the
//    byte after the sequence, and writes each as its characters;
//  - outside the ANSI dialect, which joins adjacent strings, literals that
//    scan_literal_run accepts.
// Newlines before the run's first token are consumed as the token stream
// drops them (a line starts; one of a file is counted).  Later newlines
// of a file are part of the run when the lines on both sides of them have
// text in it, or with one empty line between them; *newlines gives their
// number, and the caller counts them with count_text_run_newlines once it
// has synchronised the output.  The run stops before any other newline,
// and before the end of a macro text, which the reader must meet to end
// the level; a run that begins there ends the level first, as the reader
// would.  The blanks that end a macro text are part of the run where the
// white-space token they begin would hold nothing else (see
// text_ends_in_plain_blanks).  Nothing else happens for these bytes on
// the slow path: pgetc meets no comment and no directive, nothing is
// expanded, and the count of file bytes read advances by the bytes taken.
// The writer calls hash_line once for the run, as it would before its
// first token; before each later token it would find the output on the
// right line, or on the line before it with text written, and write just
// the newline that the run holds.  At the start of each line of a file,
// at the start of a macro text and after a literal, the tokens are taken
// many at a time (take_line_chunk), the same tokens that the loop takes
// one by one.  *token_next is set when the run stops where a run starting
// there would stop at once.
size_t get_text_run(const char **text, int *newlines, int *token_next) {
    *newlines = 0;
    *token_next = 0;
    if (!straight_from_source() || core.pending_held || quoted_str || core.pending_copy || core.gettok_at_end || in_preproc ||
        if_false || dont_subst || !gap_takes_newlines(TEXT_RUN_EMPTY_LINES))
        return 0;
    // A macro text whose end is next is ended here as the reader ends it
    // on meeting the NUL (nothing is pushed back and no word is being
    // read), and the run begins below.
    while (def_ptr && !*def_ptr) {
        def_ptr++;
        end_macro_level();
        if (unputc) {
            *token_next = 1;
            return 0;
        }
    }
    const unsigned char *p = source_bytes();
    const unsigned char *start = p;
    // A token is taken when the byte after it is seen to read as itself:
    // every class but RUN_STOP does, and "?" outside the ANSI dialect.
    // Until then `last` holds where it began, to give it back.
    const unsigned char *last = p;
    run_state st = {last_char == '\n', 0, nullptr, nullptr, 0};
    // Set where the run stops before a token that a run starting there
    // would stop before too: a word it leaves to gettok, blanks before
    // "/", a byte that ends no token.
    int stops_again = 0;
    if (st.line_start || def_ptr) last = p = take_line_chunk(p, &st);
    for (;;) {
        const unsigned char *q = p + 1;  // the end of the token at p
        switch (run_classes.of[*p]) {
        case RUN_NEWLINE:
            if (p == start) {
                // A newline of a macro text is not counted.
                if (def_ptr) drop_text_newline();
                else count_file_newline();
                last_char = '\n';
                st.line_start = 1;
                last = p = start = q;
                last = p = take_line_chunk(p, &st);
                continue;
            }
            // Inside the run: a newline of a file between two lines that
            // both have text in the run is written as the newline that
            // hash_line writes before the next line's first token (the
            // line before has output, the next follows it directly).  Not
            // near the largest line number, where the count stops.
            // One empty line between them is written the same way: the
            // writer ends the line of text and, as gap_takes_newlines
            // says for so short a gap, writes the newline of the empty
            // line.
            if (def_ptr || c_lineno >= INT32_MAX - 2 - st.lines) goto done;
            if (*q == '\n') {
                if (q[1] == '\n') goto done;  // more than TEXT_RUN_EMPTY_LINES
                q++;
                st.lines++;
            }
            st.last_newline = p;
            st.last_newline_end = q;
            st.line_start_before = st.line_start;
            st.lines++;
            st.line_start = 1;
            last = p = take_line_chunk(q, &st);
            continue;
        case RUN_BLANK:
            while (*q == ' ' || *q == '\t') q++;
            if (q - p > TOKEN_TEXT_MAX || (st.line_start && *q == '#')) goto done;
            // The byte after blanks is read through pgetc: a comment there
            // would be read (with its newlines) before the blanks reach
            // the writer, and in the ANSI dialect it reads as a blank that
            // joins the blanks around it into one token.
            if (*q == '/') {
                stops_again = 1;
                goto done;
            }
            if (!*q && def_ptr && !st.line_start && text_ends_in_plain_blanks(q - p)) {
                // The blanks that end a macro text, before plain bytes.
                p = q;
                goto done;
            }
            break;
        case RUN_WORD:
            while (word_chars.is[*q]) q++;
            if (q - p > TOKEN_TEXT_MAX || may_be_special_word(p, (size_t)(q - p))) {
                stops_again = 1;
                goto done;
            }
            st.line_start = 0;
            break;
        case RUN_DIGIT: {
            int code;
            q = scan_number_run(p, &code);
            if (q - p > TOKEN_TEXT_MAX) goto done;
            st.line_start = 0;
            break;
        }
        case RUN_QUOTE:
            if (dialect == DIALECT_ANSI) goto done;
            q = scan_literal_run(p);
            if (!q) goto done;
            st.line_start = 0;
            // The closing quote ends the token without reading on.
            last = p = take_line_chunk(q, &st);
            continue;
        case RUN_HASH:
            if (st.line_start) goto done;
            [[fallthrough]];
        case RUN_SLASH:
        case RUN_QUESTION:
        case RUN_OTHER:
            // A whole sequence of such characters: how the tokenizer
            // groups it into operators is not seen here, so none of its
            // characters, nor the one after it, may do more than read as
            // itself.
            for (q = p; run_classes.of[*q] >= RUN_SLASH; q++) {
                if (*q == '/' && (q[1] == '/' || q[1] == '*')) goto done;
                if (*q == '?' && dialect == DIALECT_ANSI) {
                    if (q == p) goto give_back;  // it ends the token before
                    goto done;
                }
            }
            st.line_start = 0;
            break;
        default:
            // Control bytes, the NUL after the window or the macro text,
            // the backslash and bytes above 126: they end no token.  (The
            // next window is left to the reader, which also reports a
            // failed read.)
            stops_again = 1;
            goto give_back;
        }
        last = p;
        p = q;
    }
give_back:
    p = last;
done:
    if (st.last_newline && p == st.last_newline_end) {
        st.lines -= (int)(p - st.last_newline);
        p = st.last_newline;
        st.line_start = st.line_start_before;
        stops_again = 0;  // a run starting there takes the newline
    }
    source_take(p);
    if (p != start && !st.line_start) last_char = p[-1];
    *newlines = st.lines;
    *token_next = stops_again;
    *text = (const char *)start;
    return (size_t)(p - start);
}

// Whether an operator byte of class CLS, followed by NEXT, can be taken
// by the fast paths: a "/" that opens a comment, a "#" that opens a
// directive line and a "?" that may open a trigraph are left to the slow
// path.
static inline int starts_plain_operator(int cls, int next, int line_start) {
    switch (cls) {
    case RUN_SLASH: return next != '/' && next != '*';
    case RUN_HASH: return !line_start;
    case RUN_QUESTION: return dialect != DIALECT_ANSI;
    default: return 1;
    }
}

// The operator that begins with C, grown as read_operator grows it while
// the recogniser knows the text; Q is the byte after C.  Gives the end of
// the operator and its code in *t, or null when a byte it meets does not
// read as itself (the slow path must read it).
static inline const unsigned char *grow_operator(int c, const unsigned char *q, const unsigned char *ends_token,
                                                 int *t) {
    *t = c;
    if (!ends_token[*q]) return nullptr;
    // Most operators are single characters that join with nothing:
    // is_ctok would find no candidate.
    if (!may_end_operator(c, *q)) return q;
    char op[4] = {(char)c, 0, 0, 0};
    unsigned n = 1;
    for (;;) {
        op[n] = (char)*q;
        const token_trans *e = is_ctok(op, n + 1);
        if (!e) return q;
        *t = e->token;
        n++;
        q++;
        if (!ends_token[*q]) return nullptr;
        if (n == 3) return q;  // no operator is longer
        if (!may_end_operator(c, *q)) return q;
    }
}

// The blanks from p to q that end a macro text (q is its NUL), met by a
// run while white space is delivered.  scan_token gathers them
// through pgetc, which delivers each as itself, then meets the text's end,
// where the reader ends the level, and reads on below: more blanks join
// the token (and more texts may end after them), anything else ends it
// and is pushed back.  Here the blanks are gathered at once and each level
// is ended as the reader ends it; blanks below are taken straight from the
// source while nothing is pushed back, as pgetc delivers them.  When the
// byte that ends the token is one pgetc delivers as itself and nothing
// else (ends_blanks_plainly), it stays where it is, with last_char set as
// pgetc sets it: in the source, "peeked" as peek_source leaves a byte, or
// as the one byte pushed back, which pgetc would take and scan_token push
// back again.  Otherwise the token goes on as scan_token's loop goes on.
__attribute__((always_inline)) static inline int blanks_at_text_end(const unsigned char *p, const unsigned char *q, int line_start) {
    int blanks = (int)(q - p);
    if (blanks <= 16) copy_short(curword, (const char *)p, (size_t)blanks);
    else memcpy(curword, p, (size_t)blanks);
    curword[blanks] = 0;
    if (!line_start) last_char = q[-1];
    def_ptr = q + 1;  // the reader takes the NUL, then ends the level
    end_macro_level();
    for (;;) {
        if (unputc) {
            int b = (int)unputc;
            if (unputc < 256 && ends_blanks_plainly(b)) {
                last_char = b;
                curlen = blanks;
                return TK_WSPACE;
            }
            break;
        }
        const unsigned char *k = source_bytes(), *e = k;
        while (*e == ' ' || *e == '\t') e++;
        for (; k < e; k++) {
            if (blanks < TOKEN_TEXT_MAX) curword[blanks++] = (char)*k;
            if (last_char != '\n') last_char = *k;
        }
        curword[blanks] = 0;
        source_take(e);
        if (*e == 0 && def_ptr) {
            def_ptr = e + 1;
            end_macro_level();
            continue;
        }
        if (ends_blanks_plainly(*e)) {
            last_char = *e;
            curlen = blanks;
            return TK_WSPACE;
        }
        break;
    }
    int emptied = 0;
    int c = pgetc();
    if (curword[0] == 0) emptied = 1;
    while (c == ' ' || c == '\t') {
        if (!emptied && blanks < TOKEN_TEXT_MAX) {
            curword[blanks++] = (char)c;
            curword[blanks] = 0;
        }
        c = pgetc();
        if (curword[0] == 0) emptied = 1;
    }
    if (c > 255) {
        // A copied directive line; its text is in curword.
        curlen = (int)strlen(curword);
        return c;
    }
    unchget(c);
    if (emptied) curword[0] = 0;
    curlen = emptied ? 0 : blanks;
    return TK_WSPACE;
}

// Where the memory that holds the source's bytes ends, when it is known:
// a file's window, or a replacement text's block; else null.  Bytes past
// the source's NUL up to there may be read (not used).
// source_room_end as an address, 0 when not known.
static inline uintptr_t source_room_bound() { return (uintptr_t)source_room_end(); }

// A number from p, as scan_number_run cuts it: the end of its text, its
// code in *code.  Most are plain decimals, or a lone 0, with neither a
// word character nor a "." after their digits: the tokenizer's state
// machine ends them there, without a suffix, as TK_NUM.
static inline const unsigned char *scan_run_number(const unsigned char *p, int *code) {
    const unsigned char *q = p + 1;
    while (is_digit(*q)) q++;
    if ((*p != '0' || q == p + 1) && !word_chars.is[*q] && *q != '.') {
        *code = TK_NUM;
        return q;
    }
    return scan_number_run(p, code);
}

// A word or number of n bytes (at most 127) at p into curword (d), 16
// bytes at once when the text is no longer and the 16 bytes at p lie in
// the source's memory, which ends at room (an address, 0 when not known).
static inline void copy_word_text(char *d, const unsigned char *p, size_t n, uintptr_t room) {
    if (n <= 16 && (uintptr_t)p + 16 <= room) memcpy(d, p, 16);
    else memcpy(d, p, n);
}

// ---- Runs of tokens for the token-per-word writer ----------------------
//
// The fast path of the token-per-word writer (-T: white space dropped,
// alltok 0) takes whole tokens and writes each straight into the writer's
// output (token_out), through the writer's inline part (vok.h), as the
// writer writes what gettok gives: synchronised
// to its line, then laid out (keywords other than case and default are
// laid out as any word; a literal comes whole, as the writer would write
// its pieces one after the other).  It is taken while nothing is pushed
// back, no definition is held for a word, outside directive lines, in a
// true group and with substitution on, when the tests gettok makes first
// pass (no literal open, no copied line waiting, not at the end), and
// each step below reads exactly what
// the token stream would read for it, with the same effect on the reader,
// the line count, last_char and the work bounds; the run stops wherever a
// step would do more, leaving the rest to gettok.  None of the steps
// changes those conditions, so they hold for the whole run.  Newlines are
// counted as they are met, so each token is written on the line the
// writer would find for it.
//
// A token is written as soon as it is taken, before the reader moves on
// under its text (a look-up may refill the window or read past the end of
// a macro text; an ended text gives its block back for the next
// replacement).  The writer's state stays in a copy of the run's own
// (nothing else holds its address, so stores into the buffer leave it in
// registers), handed back before every call that may end the run with a
// fatal error (which flushes what was written) or that moves the reader
// to another file.

// The input's true line (c_lineno stops at its largest value).
static inline int64_t run_input_line() { return (int64_t)c_lineno + c_lines_over; }

// A literal is taken into a run only up to this many bytes.
static const size_t RUN_LITERAL_MAX = 255;

// __LINE__ and __FILE__: the writer replaces them; left to gettok.
static inline int is_line_or_file(const unsigned char *p, size_t n) {
    return n == 8 && p[0] == '_' && p[1] == '_' && (memcmp(p, "__LINE__", 8) == 0 || memcmp(p, "__FILE__", 8) == 0);
}

// The filter bit that __LINE__ and __FILE__ share (same length, first and
// last byte).
static constexpr unsigned LINE_FILE_FILTER_BIT = macro_filter_bit("__LINE__", 8);
static_assert(macro_filter_bit("__FILE__", 8) == LINE_FILE_FILTER_BIT, "one filter bit for both names");

// Whether the word of n bytes at p is one the run does not write as it
// stands: a word whose filter bit is set (it goes to the look-up) or
// __LINE__ or __FILE__.  One test for both, on the filter bit.
static inline int is_special_run_word(const unsigned char *p, size_t n) {
    unsigned bit = macro_filter_bit((const char *)p, n);
    return (int)((macro_index.filter[bit / 64] >> (bit % 64)) & 1) | (bit == LINE_FILE_FILTER_BIT);
}

// A run in progress, as the steps outside the loop of get_token_run see
// it: the writer's output, and the length of the last token's text (0
// before the first), which ends the output: curword is taken from there.
struct writer_run {
    token_out out;
    size_t last_len;
};

// The writer's output once the reader has been elsewhere: another file's
// line is not the output's.  The line the run had moved the output to is
// handed to the writer first: should the other file give no token, the
// next token of this file is placed from that line.
static inline void check_run_file(token_out *o) {
    if (c_file_serial == o->serial) return;
    note_run_output(o);
    o->line = -1;
}

// A token of the run taken outside its loop, on the current line.
static void put_run_token_here(writer_run *r, int code, const unsigned char *text, size_t len, uintptr_t room) {
    check_run_file(&r->out);
    put_run_text(&r->out, run_input_line(), code, text, len, room);
    r->last_len = len;
}

// The pushback once the reader has moved under the run (a macro text
// ended onto the level below, or a look-up pushed back the byte after its
// word).  Whether the run may go on reading from the source: nothing is
// pushed back, or one byte that chget_raw would hand out as it stands and
// chget would not join: a blank (dropped, as the blank loop of scan_token
// drops it), or an operator character that forms no longer operator with
// the byte after it (a token of one byte, as read_operator makes it).
// Either is taken here, as the reader would take it.
static int take_run_pushed_byte(writer_run *r) {
    if (unputc > 0xff) return 0;
    int b = (int)unputc;
    if (b < 32 || !reads_as_itself(b)) return 0;
    int line_start = last_char == '\n';
    int cls = run_classes.of[b];
    if (cls == RUN_BLANK) {
        if (!line_start) last_char = b;
    } else if (cls >= RUN_SLASH) {
        int next = *source_bytes();
        if (!starts_plain_operator(cls, next, line_start) || !reads_as_itself(next) || may_end_operator(b, next))
            return 0;
        unsigned char text[16] = {(unsigned char)b};
        put_run_token_here(r, b, text, 1, (uintptr_t)(text + sizeof text));
        last_char = b;
    } else {
        return 0;
    }
    unputc = 0;
    core.unput_nc >>= 1;
    return 1;
}

static inline int take_run_pushback(writer_run *r) { return !unputc || take_run_pushed_byte(r); }

// At the NUL that ends the macro text being read: the level ends as
// chget_raw ends it on reading that NUL.  Whether the run may go on.
static int end_run_text_level(writer_run *r) {
    def_ptr++;
    end_macro_level();
    return take_run_pushback(r);
}

// A word whose filter bit is set, from p to q: it goes to the look-up as
// scan_token sends it (the word read, its ending byte read and pushed
// back, or left in a macro text: see push_back_word_end).  Replaced, the
// run goes on in what the look-up left; kept, it is a token of the run.
// The look-up may read on past the end of an included file (the
// arguments of a call).  Whether the run may go on.
static int look_up_run_word(writer_run *r, const unsigned char *p, const unsigned char *q, uintptr_t room) {
    size_t n = (size_t)(q - p);
    last_char = *p;
    curlen = (int)n;
    copy_word_text(curword, p, n, room);
    curword[n] = 0;
    source_take(q);
    push_back_word_end();
    if (!expand_word())
        put_run_token_here(r, TK_WORD, (const unsigned char *)curword, n, (uintptr_t)(curword + sizeof curword));
    return !core.pending_held && take_run_pushback(r);
}

// A directive line met by a run of the layout that delivers white space
// when run_alltok is 1 (else 0), its "#" read, carried out as pgetc
// carries it out; a copied line is what gettok gives next.  Whether the
// run may go on after it (its pushback still to be taken): in a true
// group, in the same layout, with nothing pending.
static inline int run_directive_goes_on(int run_alltok) {
    if (carry_out_directive()) {
        memcpy(core.pending_copy_text, curword, sizeof curword);
        core.pending_copy = 1;
        return 0;
    }
    return !if_false && alltok == run_alltok && !core.pending_held;
}

// A directive line met by the token-per-word run (see
// run_directive_goes_on).
static int run_directive(writer_run *r) { return run_directive_goes_on(0) && take_run_pushback(r); }

// A string or character literal from its opening quote at p, outside the
// ANSI dialect (which joins adjacent strings): the end of its closing
// quote when scan_literal_run takes it whole and it fits in a run, else
// null.  gettok would give its opening quote, its pieces and its closing
// quote, which the writer writes one after the other: the literal's bytes
// as they stand.  *escaped tells whether a backslash is among them (the
// slow way reads the piece of an escape through pgetc, which leaves the
// backslash in last_char).
static const unsigned char *scan_run_literal(const unsigned char *p, int *escaped) {
    const unsigned char *q = scan_literal_run(p);
    if (!q || (size_t)(q - p) > RUN_LITERAL_MAX) return nullptr;
    *escaped = memchr(p, '\\', (size_t)(q - p)) != nullptr;
    return q;
}

static const unsigned char *scan_dump_comment(const unsigned char *p, int *newlines, const unsigned char *limit);

// A comment from the "/" at p, as pgetc reads it: for a line comment, the
// newline that ends it (the run takes that as any newline); for a block
// comment, the end of its closing "/", with *newlines the newlines in it.
// Null unless every byte up to there reads as itself (no line joining, no
// trigraph, not the end of the source), or unless it is no comment.  The
// dump's scan does this, sixteen bytes at a time where the source's memory
// (room) has them.
static inline const unsigned char *scan_run_comment(const unsigned char *p, int *newlines, uintptr_t room) {
    return scan_dump_comment(p, newlines, room >= 16 ? (const unsigned char *)(room - 16) : nullptr);
}

// Takes tokens (see above) into *o while it can; whether it took any.
// curword and curlen are left as gettok leaves them after the last token:
// its text, or a literal's closing quote.
int get_token_run(token_out *o) {
    if (core.gettok_at_end || core.pending_copy || quoted_str || !straight_from_source() || core.pending_held || in_preproc ||
        if_false || dont_subst)
        return 0;
    const unsigned char *ends_token = reads_as_itself_bytes.is[dialect == DIALECT_ANSI];
    const int ansi = dialect == DIALECT_ANSI;
    check_run_file(o);
    writer_run run = {*o, 0};
    // The loop's state in locals, which nothing else can reach (stores
    // into the output buffer leave them in registers): the source and what
    // the reader keeps of it (last_char, the line), where the output goes
    // on and the line it may go on inline.  The layout's counts and the
    // last text's length stay in run.  Around a step that goes out of the
    // loop the locals are handed over, and taken up again where the reader
    // left them.
    const unsigned char *p = source_bytes();
    uintptr_t room = source_room_bound();
    int last = last_char;
    // Whether the byte before p is a blank taken at the top of the loop,
    // which last does not show yet (see there).
    int blank = 0;
    int64_t line = run_input_line();
    char *fill = o->fill;
    uintptr_t limit = run_inline_limit(o, line);
    for (;;) {
        int c = *p;
        int cls = run_classes.of[c];
        // The one blank between two tokens.  pgetc would leave it in
        // last_char unless a newline is there; last is set for it only
        // where last_char is looked at before the next token sets it (a
        // directive's "#" asks whether a newline is there, which the blank
        // does not change).
        blank = cls == RUN_BLANK;
        if (blank) {
            c = *++p;
            cls = run_classes.of[c];
        }
        const unsigned char *q = p + 1;  // the end of the token at p
        int t = 0, go_on;
        int token_last = c;  // last_char after the token
        // The commonest classes are tested for before the switch, in the
        // order of their share of tokens: a jump through the switch's
        // table is guessed wrong far more often than these tests are.
        if (cls == RUN_WORD) goto word;
        if (cls == RUN_OTHER) goto plain_operator;
        if (cls == RUN_NEWLINE) goto newline;
        switch (cls) {
        case RUN_BLANK:
            // More blanks are dropped too.
            while (*q == ' ' || *q == '\t') q++;
            if (last != '\n') last = q[-1];
            p = q;
            continue;
        case RUN_NEWLINE:
        newline:
            // Dropped by the token stream; one of a file is counted (not
            // near the largest line number, where the count stops).  The
            // blanks that start the next line leave last_char alone.
            if (def_ptr) {
                core.last_nl_uncounted = 1;
            } else {
                if (c_lineno >= INT32_MAX - 1) goto done;
                count_file_newline();
                line++;
                limit = 0;
            }
            last = '\n';
            while (*q == ' ' || *q == '\t') q++;
            p = q;
            continue;
        case RUN_WORD:
        word: {
            while (word_chars.is[*q]) q++;
            size_t n = (size_t)(q - p);
            if (n > TOKEN_TEXT_MAX || !ends_token[*q]) goto done;
            if (is_special_run_word(p, n)) {
                if (is_line_or_file(p, n)) goto done;
                run.out.fill = fill;
                go_on = look_up_run_word(&run, p, q, room);
                goto step_done;
            }
            t = TK_WORD;
            if ((n <= 16) & ((uintptr_t)fill <= limit)) {
                fill = put_inline_run_text(fill, p, n, room);
                goto token_done;
            }
            break;
        }
        case RUN_DIGIT:
            q = scan_run_number(p, &t);
            if (q - p > TOKEN_TEXT_MAX || !ends_token[*q]) goto done;
            if ((q - p <= 16) & ((uintptr_t)fill <= limit)) {
                fill = put_inline_run_text(fill, p, (size_t)(q - p), room);
                goto token_done;
            }
            break;
        case RUN_QUOTE: {
            int escaped;
            if (ansi || !ends_token[*q] || !(q = scan_run_literal(p, &escaped))) goto done;
            t = c;
            if (escaped) token_last = '\\';
            if ((q - p <= 16) & ((uintptr_t)fill <= limit)) {
                fill = put_inline_run_text(fill, p, (size_t)(q - p), room);
                goto token_done;
            }
            break;
        }
        case RUN_SLASH:
            if (*q == '/' || *q == '*') {
                // A comment: no token.  Its newlines are counted as the
                // reader counts them; pgetc leaves "/" in last_char.
                int newlines;
                q = scan_run_comment(p, &newlines, room);
                if (!q) goto done;
                if (newlines) {
                    if (def_ptr) {
                        core.last_nl_uncounted = 1;
                    } else {
                        if (c_lineno >= INT32_MAX - 1 - newlines) goto done;
                        count_run_newlines(newlines);
                        line += newlines;
                        limit = 0;
                    }
                }
                last = '/';
                p = q;
                continue;
            }
            [[fallthrough]];
        case RUN_HASH:
            if (c == '#' && last == '\n') {
                // A directive line; it may include a file or end one.
                source_take(q);
                last_char = last;
                run.out.fill = fill;
                go_on = run_directive(&run);
                goto step_done;
            }
            [[fallthrough]];
        case RUN_QUESTION:
        case RUN_OTHER:
            if (!starts_plain_operator(cls, *q, last == '\n')) goto done;
        plain_operator:
            // None of the class RUN_OTHER can open a comment, a directive
            // line or a trigraph.
            q = grow_operator(c, q, ends_token, &t);
            if (!q) goto done;
            if ((uintptr_t)fill <= limit) {
                // Operators are what change the layout's counts.
                step_run_layout(&run.out, t);
                fill = put_inline_run_text(fill, p, (size_t)(q - p), room);
                goto token_done;
            }
            break;
        default:
            if (c == 0 && def_ptr) {
                // The end of the macro text being read.
                source_take(p);
                if (blank && last != '\n') last = p[-1];
                last_char = last;
                run.out.fill = fill;
                go_on = end_run_text_level(&run);
                // The level below is read on, in the same file and on
                // the same line; the output moved only if the byte pushed
                // back under the text was taken as a token.
                last = last_char;
                if (run.out.fill != fill) {
                    fill = run.out.fill;
                    limit = run_inline_limit(&run.out, line);
                }
                blank = 0;
                p = source_bytes();
                room = source_room_bound();
                if (!go_on) goto done;
                continue;
            }
            // Control bytes, the NUL after the window, the backslash and
            // bytes above 126.
            goto done;
        }
        // The token from p to q, of code t, not after text on the
        // output's line (or too long to be written inline).
        run.out.fill = fill;
        put_run_text(&run.out, line, t, p, (size_t)(q - p), room);
        fill = run.out.fill;
        limit = run_inline_limit(&run.out, line);
    token_done:
        last = token_last;
        run.last_len = (size_t)(q - p);
        p = q;
        continue;
    step_done:
        // After a step outside the loop, which left last_char and the
        // output as they are now.
        check_run_file(&run.out);
        blank = 0;
        last = last_char;
        fill = run.out.fill;
        line = run_input_line();
        limit = run_inline_limit(&run.out, line);
        p = source_bytes();
        room = source_room_bound();
        if (!go_on) break;
    }
done:
    if (blank && last != '\n') last = p[-1];
    last_char = last;
    source_take(p);
    *o = run.out;
    o->fill = fill;
    size_t n = run.last_len;
    if (n) {
        // A literal's text ends in its closing quote, which no other
        // token has.
        if (fill[-1] == '"' || fill[-1] == '\'') n = 1;
        memcpy(curword, fill - n, n);
        curword[n] = 0;
        curlen = (int)n;
    }
    return n != 0;
}

// ---- Runs of tokens for the token dump ---------------------------------
//
// The fast path of the token dump (-d with white space delivered, alltok
// 1) gives the writer whole tokens as gettok gives them: each with
// gettok's code (keywords, __LINE__ and __FILE__ by keyword_of), its text
// and its line; blanks come as TK_WSPACE tokens, and with whole_literals a
// literal comes whole under the code of its quote (a single -d writes its
// pieces one after the other as they stand).  It is taken under the
// conditions of get_token_run and its tokens are kept in records
// (run_token, run_texts, below); each step reads exactly what the token
// stream would read for the token, with the same effect on the reader,
// the line count, last_char and the work bounds, and the run stops
// wherever a step would do more, leaving the rest to gettok.  Blanks are
// taken as scan_token takes them straight from the source: not before a
// comment, a directive line or the end of a macro text (where scan_token
// reads on through pgetc), at most 127 of them.

// The dump's runs copy token texts as tokens are taken, since the reader
// may move on under them before the writer sees them (a look-up may refill the
// window or read past the end of a macro text; an ended text gives its
// block back for the next replacement).  A short text goes into its
// record; a longer one into run_texts, where every token of a run fits:
// words and numbers have at most 127 bytes, and a literal is taken into a
// run only up to RUN_LITERAL_MAX bytes.
static char run_texts[RUN_TOKENS * (RUN_LITERAL_MAX + 1)];

struct token_run {
    run_token *toks;
    size_t count, max;
    size_t used;  // bytes of run_texts in use
};

// A token of the run.  When room_end says that 16 bytes can be read at
// text, a short text is moved whole, those past it included.
__attribute__((always_inline)) static inline void add_run_token(token_run *r, int code, const char *text, size_t len,
                                 const unsigned char *room_end = nullptr) {
    run_token *k = &r->toks[r->count++];
    k->code = code;
    k->len = (int)len;
    k->lineno = c_lineno;
    k->line = (int64_t)c_lineno + c_lines_over;
    if (len <= sizeof k->bytes) {
        if (room_end && (const unsigned char *)text + sizeof k->bytes <= room_end)
            memcpy(k->bytes, text, sizeof k->bytes);
        else
            copy_short(k->bytes, text, len);
        k->text = k->bytes;
    } else {
        char *d = run_texts + r->used;
        memcpy(d, text, len);
        r->used += len;
        k->text = d;
    }
}

// The pushback after the reader moved under the run (see
// take_run_pushback): whether the run may go on.  Nothing is pushed back,
// or one operator character that forms no longer operator with the byte
// after it, a token of one byte as read_operator makes it; a pushed-back
// blank would start a blank token through pgetc, and is left to gettok.
static inline int take_dump_pushback(token_run *r) {
    if (!unputc) return 1;
    if (unputc > 0xff) return 0;
    int b = (int)unputc;
    int cls = run_classes.of[b];
    if (b < 32 || !reads_as_itself(b) || cls < RUN_SLASH) return 0;
    int next = *source_bytes();
    if (r->count == r->max || !starts_plain_operator(cls, next, last_char == '\n') || !reads_as_itself(next) ||
        may_end_operator(b, next))
        return 0;
    char text = (char)b;
    add_run_token(r, b, &text, 1);
    last_char = b;
    unputc = 0;
    core.unput_nc >>= 1;
    return 1;
}

// A word whose filter bit is set, from p to q, to the look-up as
// scan_token sends it; kept, it is a token with its keyword code as
// gettok gives it.  Whether the run may go on.
static inline int look_up_dump_word(token_run *r, const unsigned char *p, const unsigned char *q) {
    size_t n = (size_t)(q - p);
    last_char = *p;
    curlen = (int)n;
    if (n <= 16) copy_short(curword, (const char *)p, n);
    else memcpy(curword, p, n);
    curword[n] = 0;
    source_take(q);
    push_back_word_end();
    if (!expand_word()) {
        const token_trans *k = keyword_of(curword, (unsigned)curlen);
        add_run_token(r, k ? k->token : TK_WORD, curword, (size_t)curlen,
                      (const unsigned char *)curword + sizeof curword);
    }
    return !core.pending_held && take_dump_pushback(r);
}

// scan_run_literal for the dump's runs (a function of their own, so that
// the token runs keep theirs inline).  While the bytes lie before LIMIT,
// the last byte from which sixteen can be read (or null), sixteen are
// looked at at once: a literal whose closing quote comes before any
// control byte and any backslash ends there, without escapes (as
// scan_literal_run ends it); any other is left to scan_literal_run.
__attribute__((noinline)) static const unsigned char *scan_dump_literal(const unsigned char *p, int *escaped,
                                                                       const unsigned char *limit) {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8((char)*p);
    for (const unsigned char *k = p + 1; k <= limit && (size_t)(k - p) <= RUN_LITERAL_MAX; k += 16) {
        __m128i c = _mm_loadu_si128((const __m128i *)k);
        __m128i control = _mm_andnot_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('\t')),
                                           _mm_cmpeq_epi8(_mm_min_epu8(c, _mm_set1_epi8(31)), c));
        unsigned ends = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(c, quote));
        unsigned other = (unsigned)_mm_movemask_epi8(_mm_or_si128(control, _mm_cmpeq_epi8(c, _mm_set1_epi8('\\'))));
        if (!(ends | other)) continue;
        if (!ends || (other && __builtin_ctz(other) < __builtin_ctz(ends))) break;
        const unsigned char *q = k + __builtin_ctz(ends) + 1;
        if ((size_t)(q - p) > RUN_LITERAL_MAX) return nullptr;
        *escaped = 0;
        return q;
    }
#else
    (void)limit;
#endif
    const unsigned char *q = scan_literal_run(p);
    if (!q || (size_t)(q - p) > RUN_LITERAL_MAX) return nullptr;
    *escaped = memchr(p, '\\', (size_t)(q - p)) != nullptr;
    return q;
}

// scan_run_comment for the dump's runs, by the readers' own scan of the
// bytes that read as themselves (scan_plain), sixteen bytes at a time
// while they lie before LIMIT, the last byte from which sixteen can be
// read (or null).  A line comment ends at its newline; a block comment at
// the "/" after a "*", its newlines counted on the way.
static const unsigned char *scan_dump_comment(const unsigned char *p, int *newlines, const unsigned char *limit) {
    const int line = p[1] == '/';
    if (!line && p[1] != '*') return nullptr;
    const unsigned char *room = limit ? limit + 16 : nullptr;
    const unsigned char *q = p + 2;
    *newlines = 0;
    if (line) {
        q = next_stop(q, room, '\\', '\\');
        return *q == '\n' ? q : nullptr;
    }
    int count = 0;
    int prev = 0;  // the byte before q, for the comment's end
    for (;;) {
        const unsigned char *k = next_stop_across_lines(q, room, '/', '/', &count);
        if (k > q) prev = k[-1];
        q = k;
        if (*q != '/') return nullptr;  // a byte that does not read as itself
        if (prev == '*') {
            *newlines = count;
            return q + 1;
        }
        prev = '/';
        q++;
    }
}

// Blanks from p to q, the NUL that ends the macro text being read, taken
// by blanks_at_text_end (the level ends, blanks below join them): the
// token gettok gives.  A copied line met on the
// way is what gettok gives next, as run_dump_directive leaves it.  Whether
// the run may go on.
static inline int take_dump_text_end_blanks(token_run *r, const unsigned char *p, const unsigned char *q) {
    int t = blanks_at_text_end(p, q, last_char == '\n');
    if (t != TK_WSPACE) {
        memcpy(core.pending_copy_text, curword, sizeof curword);
        core.pending_copy = 1;
        return 0;
    }
    add_run_token(r, TK_WSPACE, curword, (size_t)curlen, (const unsigned char *)curword + sizeof curword);
    return !core.pending_held && take_dump_pushback(r);
}

// Whether the directive line whose "#" ends before q certainly does not
// change the file: its name lies in the source, whole, and is not
// "include" (in the main file, which no directive line ends, the one
// directive that does).
static int directive_keeps_file(const unsigned char *q) {
    while (*q == ' ' || *q == '\t') q++;
    const unsigned char *name = q;
    while (word_chars.is[*q]) q++;
    if (q == name || !reads_as_itself(*q)) return 0;
    return !(q - name == 7 && memcmp(name, "include", 7) == 0);
}

// A directive line met by a dump run, which goes on after it while white
// space is still delivered (see run_directive_goes_on).
static inline int run_dump_directive(token_run *r) { return run_directive_goes_on(1) && take_dump_pushback(r); }

// What the tokens of a dump run take from where they are read: the line,
// as c_lineno shows it and as its true place, and the last byte from
// which 16 can be read at once (see add_run_token), or null.  Noted again
// after every step that may move the reader to another line or source.
struct dump_place {
    int32_t lineno;
    int64_t line;
    const unsigned char *copy_limit;
};

static inline void note_dump_place(dump_place *at) {
    at->lineno = c_lineno;
    at->line = (int64_t)c_lineno + c_lines_over;
    const unsigned char *room_end = source_room_end();
    at->copy_limit = room_end ? room_end - sizeof(run_token{}.bytes) : nullptr;
}

// add_run_token for the token at K of a run, read at AT.
static inline void put_dump_token(token_run *r, run_token *k, int code, const unsigned char *text, size_t len,
                                  const dump_place *at) {
    k->code = code;
    k->len = (int)len;
    k->lineno = at->lineno;
    k->line = at->line;
    if (len <= sizeof k->bytes) {
        if (text <= at->copy_limit) memcpy(k->bytes, text, sizeof k->bytes);
        else copy_short(k->bytes, (const char *)text, len);
        k->text = k->bytes;
    } else {
        char *d = run_texts + r->used;
        memcpy(d, text, len);
        r->used += len;
        k->text = d;
    }
}

// A comment from the "/" at p, as the run takes it (see get_token_run):
// the end scan_dump_comment gives, with the newlines of a block comment
// counted as the reader counts them (AT noted again), or null when the
// run is to stop there (not near the largest line number, where the
// count stops).  Kept out of the run's loop, which most tokens take.
__attribute__((noinline)) static const unsigned char *take_dump_comment(const unsigned char *p, dump_place *at) {
    int newlines;
    const unsigned char *q = scan_dump_comment(p, &newlines, at->copy_limit);
    if (!q || !newlines) return q;
    if (def_ptr) {
        core.last_nl_uncounted = 1;
    } else {
        if (c_lineno >= INT32_MAX - 1 - newlines) return nullptr;
        count_run_newlines(newlines);
        note_dump_place(at);
    }
    return q;
}

// Up to max tokens for the dump (see above), their texts valid until the
// next read.  curword and curlen are left as gettok leaves them after the
// last token: its text, or a literal's closing quote.  The run's count,
// last_char and place are kept in locals (the stores into the tokens
// could otherwise be taken to change them), stored back before every
// call that uses them and read again after it.
size_t get_dump_run(run_token *toks, size_t max, int whole_literals) {
    if (alltok != 1 || core.gettok_at_end || core.pending_copy || quoted_str || !straight_from_source() || core.pending_held ||
        in_preproc || if_false || dont_subst)
        return 0;
    if (max > RUN_TOKENS) max = RUN_TOKENS;
    token_run run = {toks, 0, max, 0};
    token_run *r = &run;
    const unsigned char *ends_token = reads_as_itself_bytes.is[dialect == DIALECT_ANSI];
    const int ansi = dialect == DIALECT_ANSI;
    const unsigned char *p = source_bytes();
    dump_place at;
    note_dump_place(&at);
    size_t count = 0;
    int lc = last_char;
    while (count < max) {
        int c = *p;
        const unsigned char *q = p + 1;  // the end of the token at p
        int t;
        int cls = run_classes.of[c];
        int go_on;
        switch (cls) {
        case RUN_BLANK: {
            while (*q == ' ' || *q == '\t') q++;
            if (q - p > TOKEN_TEXT_MAX) goto done;
            if (*q == 0 && def_ptr) {
                // Blanks that end a macro text, gathered as
                // blanks_at_text_end gathers them.  Not at a line's start (where the reading
                // on may carry out a directive line), and as the first
                // token of a run in an included file (it may read past
                // its end, and the writer brings the output to the run's
                // lines only after the run).
                if (count && (fi_count > 0 || lc == '\n')) goto done;
                r->count = count;
                last_char = lc;
                go_on = take_dump_text_end_blanks(r, p, q);
                goto moved;
            }
            if (lc == '\n' && *q == '#') goto done;
            const unsigned char *e = q;  // where the run goes on
            if (*q == '/') {
                // The blank loop of scan_token reads the "/" through
                // pgetc.  A line comment there ends the blanks with its
                // newline, which is pushed back: the blanks are a token
                // of the comment's line, the comment and the newline
                // are read as the run reads them.  A block comment
                // (outside the ANSI dialect, where it reads as a blank)
                // ends them with the comment mark, pushed back and read
                // again: the blanks are a token of the line the comment
                // ends on, and last_char becomes that mark.  Another "/"
                // is an operator: pgetc reads the byte after it too and
                // pushes both back, to be read again by read_operator as
                // the run's operator step reads them.
                int block = q[1] == '*';
                if (q[1] == '/' || block) {
                    if ((ansi && block) || !(e = take_dump_comment(q, &at))) goto done;
                    lc = block ? COMMENT_MARK : '/';
                } else if (!ends_token[q[1]]) {
                    goto done;
                }
            } else if (!ends_token[*q]) {
                goto done;
            }
            if (lc != '\n' && e == q) lc = q[-1];
            put_dump_token(r, &toks[count++], TK_WSPACE, p, (size_t)(q - p), &at);
            p = e;
            continue;
        }
        case RUN_NEWLINE:
            // Dropped by the token stream; one of a file is counted (not
            // near the largest line number, where the count stops).
            if (def_ptr) {
                core.last_nl_uncounted = 1;
            } else {
                if (c_lineno >= INT32_MAX - 1) goto done;
                count_file_newline();
                at.lineno = c_lineno;
                at.line = (int64_t)c_lineno + c_lines_over;
            }
            lc = '\n';
            p = q;
            continue;
        case RUN_WORD: {
            while (word_chars.is[*q]) q++;
            size_t n = (size_t)(q - p);
            if (n > TOKEN_TEXT_MAX || !ends_token[*q]) goto done;
            if (macro_filter_may_hold((const char *)p, n)) {
                // Tokens taken before a look-up in an included file go
                // first: the look-up may read on past the file's end, and
                // the writer brings the output to the run's lines only
                // after the run.
                if (fi_count > 0 && count) goto done;
                r->count = count;
                last_char = lc;
                go_on = look_up_dump_word(r, p, q);
                goto moved;
            }
            const token_trans *k = keyword_of((const char *)p, n);
            t = k ? k->token : TK_WORD;
            break;
        }
        case RUN_DIGIT:
            q = scan_run_number(p, &t);
            if (q - p > TOKEN_TEXT_MAX || !ends_token[*q]) goto done;
            break;
        case RUN_QUOTE: {
            int escaped;
            if (!whole_literals || ansi || !ends_token[*q] || !(q = scan_dump_literal(p, &escaped, at.copy_limit))) goto done;
            lc = escaped ? '\\' : c;
            put_dump_token(r, &toks[count++], c, p, (size_t)(q - p), &at);
            p = q;
            continue;
        }
        case RUN_SLASH:
            if (*q == '/' || *q == '*') {
                // A comment: no token, as in get_token_run.  In the ANSI
                // dialect a block comment reads as a blank, which would
                // join the blanks around it.
                if (ansi && *q == '*') goto done;
                q = take_dump_comment(p, &at);
                if (!q) goto done;
                lc = '/';
                p = q;
                continue;
            }
            [[fallthrough]];
        case RUN_HASH:
            if (c == '#' && lc == '\n') {
                // A directive line: the output must have been brought to
                // the lines of a file before it changes (the line may end
                // an included file or include one).
                if (count && (fi_count > 0 || !directive_keeps_file(q))) goto done;
                source_take(q);
                r->count = count;
                last_char = lc;
                go_on = run_dump_directive(r);
                goto moved;
            }
            [[fallthrough]];
        case RUN_QUESTION:
        case RUN_OTHER:
            if (!starts_plain_operator(cls, *q, lc == '\n')) goto done;
            q = grow_operator(c, q, ends_token, &t);
            if (!q) goto done;
            break;
        default:
            if (c == 0 && def_ptr) {
                // The end of the macro text being read, as chget_raw
                // ends it.
                source_take(p);
                def_ptr++;
                end_macro_level();
                r->count = count;
                last_char = lc;
                go_on = take_dump_pushback(r);
                goto moved;
            }
            // Control bytes, the NUL after the window, the backslash and
            // bytes above 126.
            goto done;
        }
        lc = c;
        put_dump_token(r, &toks[count++], t, p, (size_t)(q - p), &at);
        p = q;
        continue;
    moved:
        // After a step made by the reader's own functions: the run goes
        // on from where they left the source, when go_on says it may.
        count = r->count;
        lc = last_char;
        p = source_bytes();
        note_dump_place(&at);
        if (!go_on) goto stopped;
    }
done:
    source_take(p);
    last_char = lc;
stopped:
    r->count = count;
    if (count) {
        const run_token *last = &toks[count - 1];
        size_t n = (size_t)last->len;
        const char *text = last->text;
        if (last->code == '"' || last->code == '\'') {
            text += n - 1;
            n = 1;
        }
        memcpy(curword, text, n);
        curword[n] = 0;
        curlen = (int)n;
    }
    return count;
}

// ======================================================================
// Macro definitions
// ======================================================================

// read_entry for a macro name of len bytes.  A name whose filter bit is
// clear was never defined (see macro_filter_may_hold) and is not looked up
// in the table.
static void *find_macro(const char *name, size_t len) {
    if (len == 0) return read_entry(MACRO_TYPE, name);
    if (!macro_filter_may_hold(name, len)) return nullptr;
    return read_macro(name, len);
}

void *xmalloc(size_t size) {
    void *p = malloc(size ? size : 1);
    if (!p) cfatal("Preprocessor out of memory");
    return p;
}

static void *xrealloc(void *old, size_t size) {
    void *p = realloc(old, size ? size : 1);
    if (!p) cfatal("Preprocessor out of memory");
    return p;
}


static void buf_reserve(text_buf *b, size_t extra) {
    if (b->len + extra + 1 <= b->cap) return;
    if (b->limit && b->len + extra + 1 > b->limit) {
        b->over = 1;
        return;
    }
    size_t cap = b->cap ? b->cap : 128;
    while (cap < b->len + extra + 1) cap *= 2;
    if (cap > b->room) {
        b->data = (char *)xrealloc(b->data, cap);
        b->room = cap;
    }
    b->cap = cap;
}

static void buf_add(text_buf *b, int c) {
    if (b->len + 2 > b->cap) {
        buf_reserve(b, 1);
        if (b->len + 2 > b->cap) return;
    }
    b->data[b->len++] = (char)c;
}

static void buf_add_n(text_buf *b, const char *s, size_t n) {
    if (b->len + n + 1 > b->cap) {
        buf_reserve(b, n);
        if (b->len + n + 1 > b->cap) return;
    }
    char *d = b->data + b->len;
    b->len += n;
    if (n <= 16) {
        copy_short(d, s, n);
    } else {
        memcpy(d, s, n);
    }
}

static void buf_trim_blanks(text_buf *b) {
    while (b->len > 0 && (b->data[b->len - 1] == ' ' || b->data[b->len - 1] == '\t')) b->len--;
}

// Bytes allocated after a definition's text, so that the pieces of its
// body can be copied sixteen bytes at once (see insert_pieces).
static const size_t TEXT_SLACK = 16;

// Record and text in one allocation.
static macro_def *new_def(int param_count, int variadic, const char *text, size_t len) {
    macro_def *d = (macro_def *)xmalloc(sizeof(macro_def) + len + 1 + TEXT_SLACK);
    d->param_count = param_count;
    d->in_use = 0;
    d->variadic = variadic;
    d->text = (char *)(d + 1);
    memcpy(d->text, text, len);
    d->text[len] = 0;
    d->text_len = len;  // no text holds a NUL: the reader never delivers one
    d->orphan = 0;
    d->held_next = nullptr;
    d->pieces = nullptr;
    d->pieces_made = 0;
    return d;
}

static void free_pieces(body_pieces *b);

static void free_def(macro_def *d) {
    free_pieces(d->pieces);
    free(d);
}

// Takes a definition out of the table.  One whose text is being read stays
// valid and is freed once its text has been read to the end.
static void remove_def(const char *name, macro_def *d) {
    set_entry(MACRO_TYPE, name, nullptr);
    if (d->in_use) d->orphan = 1;
    else free_def(d);
}

void undefine_macro(const char *name) {
    macro_def *d = (macro_def *)find_macro(name, strlen(name));
    if (d) remove_def(name, d);
}

void define_macro(char *text) {
    const char *eq = strchr(text, '=');
    size_t name_len = eq ? (size_t)(eq - text) : strlen(text);
    const char *value = eq ? eq + 1 : "1";
    char *name = (char *)xmalloc(name_len + 1);
    memcpy(name, text, name_len);
    name[name_len] = 0;
    undefine_macro(name);
    set_entry(MACRO_TYPE, name, new_def(-1, 0, value, strlen(value)));
    free(name);
}

static void skip_line() {
    int c;
    do {
        skip_directive_bytes();
        c = pgetc();
    } while (c != '\n' && c != -1);
}

static void do_proc_tail() {
    int warned = 0;
    for (;;) {
        if (warned || if_false != IF_TRUE) skip_directive_bytes();
        int c = pgetc();
        if (c == '\n' || c == -1) return;
        if (c > 32 && !warned && if_false == IF_TRUE) {
            cwarn("Unexpected text following preprocessor command");
            warned = 1;
        }
    }
}


// Reads a definition's parameter list after its "(" through the ")",
// storing each name followed by a comma in b.  Returns the number of
// parameters, or -1 for a malformed list, with the token that broke it in
// *last (so that the caller knows whether the line's newline was read).
static int read_parameter_list(text_buf *b, int *variadic, int *last) {
    int param_count = 0;
    int t = gettok_nosub();
    *last = t;
    if (t == ')') return 0;
    for (;;) {
        if (t != TK_WORD) break;
        buf_add_n(b, curword, strlen(curword));
        buf_add(b, ',');
        param_count++;
        t = gettok_nosub();
        if (t == TK_ELLIPSIS) {
            *variadic = 1;
            t = gettok_nosub();
            if (t == ',') break;
        }
        if (t == ')') return param_count;
        if (t != ',') break;
        t = gettok_nosub();
    }
    *last = t;
    return -1;
}

// The macro name that a #define or #undef line begins with, left in
// curword.  Anything else is reported with BAD and the line skipped.
static int read_directive_name(const char *bad) {
    int t = gettok_nosub();
    if (t == TK_WORD) return 1;
    cerror(bad);
    if (t != '\n') skip_line();
    return 0;
}

static void do_proc_define() {
    if (!read_directive_name("Bad #define command")) return;
    char name[TOKEN_TEXT_MAX + 1];
    memcpy(name, curword, sizeof name);
    macro_def *prev = (macro_def *)find_macro(name, (size_t)curlen);
    if (prev) {
        set_entry(MACRO_TYPE, name, nullptr);
        if (prev->in_use) {
            cwarn("macro redefined while it was in use!?");
            prev->orphan = 1;
            prev = nullptr;
        }
    }
    text_buf *b = &core.define_buf;
    b->len = 0;
    int param_count = -1, variadic = 0;
    int first = pgetc();
    int c = first;
    while (c == ' ' || c == '\t') c = pgetc();
    if (first == '(') {
        // A "(" right after the name opens the parameter list.
        int t;
        param_count = read_parameter_list(b, &variadic, &t);
        if (param_count < 0) {
            cerror("Bad #define command");
            if (t != '\n') skip_line();
            if (prev) set_entry(MACRO_TYPE, name, prev);
            return;
        }
        do c = pgetc();
        while (c == ' ' || c == '\t');
    }
    while (c != '\n' && c != -1) {
        buf_add(b, c);
        take_directive_bytes(b);
        c = pgetc();
    }
    if (b->len) buf_add(b, ' ');
    macro_def *d = new_def(param_count, variadic, b->data ? b->data : "", b->len);
    set_entry(MACRO_TYPE, name, d);
    if (prev) {
        if (strcmp(prev->text, d->text) != 0) cwarn("#define redefined macro");
        free_def(prev);
    }
}

static void do_proc_undef() {
    if (!read_directive_name("Bad #undef command")) return;
    macro_def *d = (macro_def *)find_macro(curword, (size_t)curlen);
    if (d) {
        if (d->in_use) cwarn("macro undefined while it was in use!?");
        remove_def(curword, d);
    }
    do_proc_tail();
}

// ======================================================================
// Macro expansion
// ======================================================================

// An argument of a call.  Its value is the len bytes at text: in the
// buffer `value` when the call was collected through the reader, or where
// they lie in the source when the call was found there whole (see
// collect_call).
struct macro_arg {
    const char *name;  // points into the definition's text
    size_t name_len;
    const char *text;  // null while no character was collected
    size_t len;
    size_t readable;   // bytes that may be read at text, at least len
    text_buf value;    // data is null while no character was stored in it
    int32_t depth;     // def_count when the first character was collected
};

static void overflow_warning() {
    if (core.overflow_warned_line != c_lineno || core.overflow_warned_serial != c_file_serial) {
        cwarn("Preprocessor recursion overflow");
        core.overflow_warned_line = c_lineno;
        core.overflow_warned_serial = c_file_serial;
    }
}

static long long expansion_budget() {
    count_file_bytes();
    return EXPANSION_BASE_BUDGET + EXPANSION_BUDGET_PER_BYTE * core.distinct_bytes;
}

// Bytes of expansion text the run may still make.
static size_t expansion_room() {
    long long room = expansion_budget() - core.expansion_work;
    return room > 0 ? (size_t)room : 1;
}

// Counts an expansion of a text of text_len bytes against the work bounds;
// false (after the warning) when it is refused.
static int expansion_allowed(size_t text_len) {
    count_file_bytes();
    if (core.expansions_since_char >= MAX_EXPANSIONS_PER_CHAR || core.expansion_work >= expansion_budget()) {
        overflow_warning();
        return 0;
    }
    core.expansions_since_char++;
    core.expansion_work += (long long)text_len + EXPANSION_COST;
    return 1;
}

// The text "#" makes a string of: the argument's value, or, when its first
// character came from a macro text and the whole value names an
// object-like macro, that macro's text.  Values hold no NUL.
static const char *stringized_text(const macro_arg *a, size_t *len) {
    if (!a->text) {
        *len = 0;
        return "";
    }
    if (a->depth != 0) {
        macro_def *m = (macro_def *)read_macro(a->text, a->len);
        if (m && m->param_count < 0) {
            *len = m->text_len;
            return m->text;
        }
    }
    *len = a->len;
    return a->text;
}

static inline int is_blank(int c) { return c == ' ' || c == '\t'; }

// The string made of the n bytes at v: in quotes, without the blanks at
// either end, a backslash before each quote.  Written at d, which has
// room for 2 + 2 * n bytes; gives the end of what was written.
static char *put_stringized(char *d, const char *v, size_t n) {
    const char *end = v + n;
    while (v < end && is_blank(*v)) v++;
    while (end > v && is_blank(end[-1])) end--;
    *d++ = '"';
    for (; v < end; v++) {
        if (*v == '"') *d++ = '\\';
        *d++ = *v;
    }
    *d++ = '"';
    return d;
}

// stringize and put_stringized make the same bytes; this one adds them one
// by one, as the buffer's growth and limit need.
static void stringize(text_buf *out, const macro_arg *a) {
    size_t n;
    const char *v = stringized_text(a, &n);
    const char *end = v + n;
    buf_add(out, '"');
    while (v < end && is_blank(*v)) v++;
    for (; v < end; v++) {
        if (*v == '"') buf_add(out, '\\');
        buf_add(out, *v);
    }
    buf_trim_blanks(out);
    buf_add(out, '"');
}

// Literal state over a macro body (-A only): 0 outside, else the
// quote that opened the literal, with 256 added just after a backslash.
static int literal_step(int state, int c) {
    if (state == 0) return (c == '"' || c == '\'') ? c : 0;
    if (state > 255) return state - 256;
    if (c == state) return 0;
    if (c == '\\') return state + 256;
    return state;
}

static void stringize_error() { cerror("'#' operator should be followed by a macro argument name"); }

// The bytes of a body that the replacement copies as they stand outside
// the ANSI dialect when no "#" waits for its parameter: all but word
// characters, "#" and the NUL that ends the body.
struct body_plain_table {
    unsigned char is[256];
    constexpr body_plain_table() : is() {
        word_char_table w;
        for (int b = 1; b < 256; b++) is[b] = !w.is[b] && b != '#';
    }
};
static constexpr body_plain_table body_plain;

// Bodies of macros with more parameters than this are not joined into
// pieces (see body_pieces).
static const int MAX_CUT_PARAMS = 32;

// The cap a replacement buffer is given first: that of a new buffer
// reserved for the body and 20 bytes more.
static size_t first_replacement_cap(size_t body_len) {
    size_t cap = 128;
    while (cap < body_len + 21) cap *= 2;
    return cap;
}

// Points the argument records at the parameter names, which stand before
// the body in a definition's text, separated by commas; gives the body.
static const char *name_arguments(const char *text, macro_arg *args, int param_count) {
    const char *body = text;
    for (int i = 0; i < param_count; i++) {
        const char *comma = strchr(body, ',');
        if (!comma) comma = body + strlen(body);  // cannot happen for a stored text
        args[i].name = body;
        args[i].name_len = (size_t)(comma - body);
        body = *comma ? comma + 1 : comma;
    }
    return body;
}

// The walk over a function-like macro's body that makes its replacement
// depends on the body and the parameter names alone; only the values it
// puts in, and the blanks a "##" removes from the end of what it has
// made, depend on the call.  walk_body makes that walk once, at the first
// call, and notes its steps, each a body_step: bytes of the body added as
// they stand, or one of the other steps (a parameter's value added, a
// parameter made a string, the blanks at the end removed, an error
// reported).  Each call carries the steps out (replay_walk), or takes its
// replacement from the pieces the steps are joined into (insert_pieces).
enum { STEP_NONE, STEP_VALUE, STEP_STRING, STEP_TRIM, STEP_STRINGIZE_ERROR, STEP_PASTE_AT_END_ERROR };
struct body_step {
    const char *text;  // STEP_NONE: the bytes, in the definition's text
    uint32_t len;
    int32_t step;
    int32_t arg;       // the parameter's index (STEP_VALUE, STEP_STRING)
};

// The most steps the walk makes over a body of n bytes: each turn of its
// loop takes at least one byte and makes at most two steps, and a "##" at
// the end makes it go over the body's last byte once more.
static size_t most_body_steps(size_t n) { return 2 * n + 4; }

static inline void note_step(body_step *steps, int *count, const char *text, size_t len, int step, int arg) {
    steps[(*count)++] = body_step{text, (uint32_t)len, step, arg};
}

// The walk over body (whose parameters are named in `named`), its steps
// noted at steps; gives their number.
static int walk_body(const char *body, const macro_arg *named, int param_count, body_step *steps) {
    int count = 0;
    size_t body_len = strlen(body);
    int pending_stringize = 0;
    int lit = 0;
    const char *p = body;
    while (*p) {
        int c = (unsigned char)*p;
        if (dialect != DIALECT_ANSI && !pending_stringize && !is_word_char(c) && c != '#') {
            // A run of characters that are copied as they stand (no literal
            // state to follow outside the ANSI dialect).
            const char *q = p + 1;
            while (body_plain.is[(unsigned char)*q]) q++;
            note_step(steps, &count, p, (size_t)(q - p), STEP_NONE, 0);
            p = q;
            continue;
        }
        if (lit == 0 && is_word_char(c)) {
            // A run of word characters, compared by length and bytes with
            // the parameter names; a run of any length is copied through.
            const char *q = p;
            while (is_word_char((unsigned char)*q)) q++;
            size_t n = (size_t)(q - p);
            int arg = -1;
            for (int i = 0; i < param_count; i++)
                if (named[i].name_len == n && named[i].name[0] == *p && memcmp(named[i].name, p, n) == 0) {
                    arg = i;
                    break;
                }
            if (arg < 0) {
                note_step(steps, &count, p, n, STEP_NONE, 0);
                if (pending_stringize) {
                    note_step(steps, &count, body, 0, STEP_STRINGIZE_ERROR, 0);
                    pending_stringize = 0;
                }
            } else {
                note_step(steps, &count, body, 0, pending_stringize ? STEP_STRING : STEP_VALUE, arg);
                pending_stringize = 0;
            }
            p = q;
            continue;
        }
        // "#" inside a literal of a -A body is copied as an ordinary
        // character.
        if (c == '#' && lit == 0 && dialect != DIALECT_K) {
            if (p[1] == '#') {
                note_step(steps, &count, body, 0, STEP_TRIM, 0);
                p += 2;
                while (is_blank(*p)) p++;
                if (!*p) {
                    note_step(steps, &count, body, 0, STEP_PASTE_AT_END_ERROR, 0);
                    p = body + body_len - 1;
                }
                continue;
            }
            pending_stringize = 1;
            p++;
            continue;
        }
        if (pending_stringize) {
            note_step(steps, &count, body, 0, STEP_STRINGIZE_ERROR, 0);
            pending_stringize = 0;
        }
        if (dialect == DIALECT_ANSI) lit = literal_step(lit, c);
        note_step(steps, &count, p, 1, STEP_NONE, 0);
        p++;
    }
    return count;
}

// The walk's steps joined for a call that need not grow its buffer: runs
// of body bytes (joined where they follow each other in the text), each
// followed by one of the other steps or none.  A removal of blanks that
// follows body bytes is made on those bytes at once; one that follows a
// value is left to the call.  Made only where the walk reports no error
// and the macro has at most MAX_CUT_PARAMS parameters (`joined`).
struct body_piece {
    const char *text;   // the bytes, in the definition's text
    uint32_t len;
    int16_t step;
    int16_t arg;        // the parameter's index (STEP_VALUE, STEP_STRING)
};
struct body_pieces {
    const body_step *steps;  // the walk's steps, step_count of them
    int step_count;
    size_t body_len;
    int joined;           // the pieces below are made
    size_t first_cap;     // see first_replacement_cap
    size_t added_bytes;   // the body bytes the walk adds, before any removal
    int count;
    uint32_t value_uses[MAX_CUT_PARAMS];   // STEP_VALUE steps of each parameter
    uint32_t string_uses[MAX_CUT_PARAMS];  // STEP_STRING steps of each parameter
    body_piece piece[1];  // count of them, allocated with the record
};

// Body bytes from p, joined to the bytes before when they follow them.
static void add_body_bytes(body_pieces *b, const char *p, size_t n) {
    b->added_bytes += n;
    body_piece *last = b->count ? &b->piece[b->count - 1] : nullptr;
    if (last && last->step == STEP_NONE && (last->len == 0 || last->text + last->len == p)) {
        if (last->len == 0) last->text = p;
        last->len += (uint32_t)n;
    } else {
        b->piece[b->count++] = body_piece{p, (uint32_t)n, STEP_NONE, 0};
    }
}

// A step after the bytes of the last piece, or of a new one without bytes
// (whose text is the body's, readable like any).
static void add_step(body_pieces *b, const char *body, int step, int arg) {
    body_piece *last = b->count ? &b->piece[b->count - 1] : nullptr;
    if (!last || last->step != STEP_NONE) {
        b->piece[b->count++] = body_piece{body, 0, STEP_NONE, 0};
        last = &b->piece[b->count - 1];
    }
    last->step = (int16_t)step;
    last->arg = (int16_t)arg;
    if (step == STEP_VALUE) b->value_uses[arg]++;
    if (step == STEP_STRING) b->string_uses[arg]++;
}

// The removal of the blanks at the end, as far as the pieces before tell:
// body bytes lose theirs now (a piece left with neither bytes nor a step
// goes); a string ends in its quote and a removal leaves no blank, so
// either ends it; a value's blanks are removed at the call.
static void add_trim(body_pieces *b, const char *body) {
    while (b->count > 0) {
        body_piece *last = &b->piece[b->count - 1];
        if (last->step == STEP_VALUE) {
            add_step(b, body, STEP_TRIM, 0);
            return;
        }
        if (last->step != STEP_NONE) return;
        while (last->len > 0 && is_blank(last->text[last->len - 1])) last->len--;
        if (last->len > 0) return;
        b->count--;
    }
}

// The steps joined into pieces; whether they can be (no error among them).
static int join_steps(body_pieces *b, const char *body) {
    for (int i = 0; i < b->step_count; i++) {
        const body_step *s = &b->steps[i];
        switch (s->step) {
        case STEP_NONE: add_body_bytes(b, s->text, s->len); break;
        case STEP_VALUE:
        case STEP_STRING: add_step(b, body, s->step, s->arg); break;
        case STEP_TRIM: add_trim(b, body); break;
        default: return 0;
        }
    }
    return 1;
}

static body_pieces *cut_body(const char *text, int param_count) {
    int joinable = param_count <= MAX_CUT_PARAMS;
    macro_arg named_here[MAX_CUT_PARAMS];
    macro_arg *named = joinable ? named_here : (macro_arg *)xmalloc(sizeof(macro_arg) * (size_t)param_count);
    const char *body = name_arguments(text, named, param_count);
    size_t body_len = strlen(body);
    size_t most = most_body_steps(body_len);
    if (core.walk_steps_room < most) {
        free(core.walk_steps);
        core.walk_steps = (body_step *)xmalloc(sizeof(body_step) * most);
        core.walk_steps_room = most;
    }
    int step_count = walk_body(body, named, param_count, core.walk_steps);
    if (!joinable) free(named);
    // At most one piece per step (join_steps adds a piece only for a
    // step), and one for an empty body.
    size_t pieces = joinable ? (size_t)step_count : 0;
    body_pieces *b = (body_pieces *)xmalloc(sizeof(body_pieces) + pieces * sizeof(body_piece));
    memset(b, 0, sizeof(body_pieces));
    body_step *steps = (body_step *)xmalloc(sizeof(body_step) * (size_t)step_count);
    if (step_count) memcpy(steps, core.walk_steps, sizeof(body_step) * (size_t)step_count);
    b->steps = steps;
    b->step_count = step_count;
    b->body_len = body_len;
    b->first_cap = first_replacement_cap(body_len);
    if (joinable) {
        b->joined = join_steps(b, body);
        if (!b->joined) b->count = 0;
    }
    return b;
}

static void free_pieces(body_pieces *b) {
    if (!b) return;
    free((void *)b->steps);
    free(b);
}

// The walk of a definition's body, made at its first call.
static body_pieces *pieces_of(macro_def *d) {
    if (!d->pieces_made) {
        d->pieces_made = 1;
        d->pieces = cut_body(d->text, d->param_count);
    }
    return d->pieces;
}

// The replacement made by carrying out the walk's steps in a buffer that
// starts with room for the body and 20 bytes more and grows as they add
// to it.  A replacement that would exceed `limit` bytes (0: no limit) as
// the buffer grows is not built: the result is then null.
static char *replay_walk(const body_pieces *b, macro_arg *args, size_t limit, size_t *room, size_t *len) {
    text_buf out = new_text_buf();
    buf_reserve(&out, b->body_len + 20);
    out.limit = limit;
    const body_step *s = b->steps, *end = b->steps + b->step_count;
    for (; s < end; s++) {
        switch (s->step) {
        case STEP_NONE: buf_add_n(&out, s->text, s->len); break;
        case STEP_VALUE:
            if (args[s->arg].text) buf_add_n(&out, args[s->arg].text, args[s->arg].len);
            break;
        case STEP_STRING: stringize(&out, &args[s->arg]); break;
        case STEP_TRIM: buf_trim_blanks(&out); break;
        case STEP_STRINGIZE_ERROR: stringize_error(); break;
        case STEP_PASTE_AT_END_ERROR: cerror("'##' operator at end of macro"); break;
        }
    }
    if (out.over || !out.data) {
        free(out.data);
        return nullptr;
    }
    out.data[out.len] = 0;
    *room = out.room;
    *len = out.len;
    return out.data;
}


// The replacement of a call from the pieces.  replay_walk builds it in a
// new buffer reserved for the body's length and 20 bytes more, and grows
// it (meeting its limit) only when what it has made does not fit: when
// the most the pieces can add (every value and string counted whole, no
// blank removed, a string's every byte escaped) fits in the first
// reservation, that never happens and the replacement is the pieces'
// bytes; otherwise, or where the steps are not joined, replay_walk makes
// it, growing as it grows.
static char *insert_pieces(const body_pieces *b, macro_arg *args, int param_count, size_t limit, size_t *room,
                           size_t *len) {
    if (!b->joined) return replay_walk(b, args, limit, room, len);
    const char *string_text[MAX_CUT_PARAMS];
    size_t string_len[MAX_CUT_PARAMS];
    // Values of at most TEXT_SLACK bytes are moved that many bytes at once
    // where their block has room for it.
    int value_moved_whole[MAX_CUT_PARAMS];
    size_t most = b->added_bytes;
    for (int i = 0; i < param_count; i++) {
        most += b->value_uses[i] * args[i].len;
        value_moved_whole[i] = args[i].len <= TEXT_SLACK && args[i].len + TEXT_SLACK <= args[i].readable;
        if (b->string_uses[i]) {
            string_text[i] = stringized_text(&args[i], &string_len[i]);
            most += b->string_uses[i] * (2 + 2 * string_len[i]);
        }
    }
    if (most + 1 > b->first_cap) return replay_walk(b, args, limit, room, len);
    // The block has TEXT_SLACK bytes past the cap, so that a piece that
    // starts within the cap may be moved TEXT_SLACK bytes at once.  The
    // body has TEXT_SLACK bytes after it too; the bytes moved past a
    // piece are overwritten by the pieces after it or lie past the
    // replacement.
    text_buf out = new_text_buf();
    if (out.room < b->first_cap + TEXT_SLACK) {
        out.room = b->first_cap + TEXT_SLACK;
        out.data = (char *)xrealloc(out.data, out.room);
    }
    char *d = out.data;
    const body_piece *piece = b->piece, *end = b->piece + b->count;
    for (; piece < end; piece++) {
        size_t n = piece->len;
        if (n <= TEXT_SLACK) memcpy(d, piece->text, TEXT_SLACK);
        else memcpy(d, piece->text, n);
        d += n;
        int step = piece->step;
        if (step == STEP_VALUE) {
            const macro_arg *a = &args[piece->arg];
            if (value_moved_whole[piece->arg]) memcpy(d, a->text, TEXT_SLACK);
            else if (a->len <= 16) copy_short(d, a->text, a->len);
            else memcpy(d, a->text, a->len);
            d += a->len;
        } else if (step == STEP_STRING) {
            d = put_stringized(d, string_text[piece->arg], string_len[piece->arg]);
        } else if (step == STEP_TRIM) {
            while (d > out.data && is_blank(d[-1])) d--;
        }
    }
    *d = 0;
    *room = out.room;
    *len = (size_t)(d - out.data);
    return out.data;
}

// A call refused after its arguments were read: the arguments go back to
// the input as they were written, so that everything after the name is
// read as usual.  For a macro with parameters every character read is in
// an argument value except the commas that separated the arguments; for
// one without, the `dropped` bytes are they.  `closed` says whether a ")"
// ended the call.  The copy counts as expansion work, so refusals cannot
// repeat without end.
static void give_back_call(macro_arg *args, int param_count, int index, const char *dropped, size_t dropped_len,
                           int closed) {
    text_buf call = {nullptr, 0, 0, 0, 0, 0};
    if (param_count == 0) {
        if (dropped_len) buf_add_n(&call, dropped, dropped_len);
    } else {
        int last = index < param_count ? index : param_count - 1;
        for (int i = 0; i <= last; i++) {
            if (i) buf_add(&call, ',');
            if (args[i].len) buf_add_n(&call, args[i].text, args[i].len);
        }
    }
    if (closed) buf_add(&call, ')');
    if (!call.len) {
        free(call.data);
        return;
    }
    call.data[call.len] = 0;
    core.expansion_work += (long long)call.len;
    push_macro_text(call.data, call.len, nullptr, call.room);
}

// Argument records and the buffers of their values are kept from one call
// to the next (core's buffer pools), which spares an allocation for every
// argument of every call.
static macro_arg *argument_records(int count) {
    if (count > core.arg_records_room) {
        free(core.arg_records);
        core.arg_records = (macro_arg *)xmalloc(sizeof(macro_arg) * (size_t)count);
        core.arg_records_room = count;
    }
    return core.arg_records;
}

// An argument's value begins: an empty buffer, a spare one if there is.
static void start_value(text_buf *v) {
    if (core.spare_value_count > 0) {
        *v = core.spare_values[--core.spare_value_count];
        v->len = 0;
    } else {
        buf_reserve(v, 20);
    }
}

static void release_value(text_buf *v) {
    if (!v->data) return;
    if (core.spare_value_count < SPARE_VALUES) core.spare_values[core.spare_value_count++] = *v;
    else free(v->data);
}

// The blocks the buffer pools hold; the reset that follows empties them.
static void free_buffer_pools() {
    while (core.spare_text_count > 0) free(core.spare_texts[--core.spare_text_count]);
    free(core.arg_records);
    while (core.spare_value_count > 0) free(core.spare_values[--core.spare_value_count].data);
    free(core.walk_steps);
}

// What the collection of a call found: the depth-0 commas counted, whether
// any character was stored, whether a ")" ended the call, and the bytes
// of a call of a macro without parameters.
struct call_found {
    int index;
    int stored;
    int closed;
    const char *dropped;
    size_t dropped_len;
};

// What each byte does in the collection of a call's arguments.  CALL_STOP
// marks, for the fetch straight from the source, a byte that the reader
// does more with than deliver it (a newline, a control byte, the NUL that
// ends the source, "?" in the ANSI dialect); the backslash joins lines
// before a newline, and is delivered as itself before any other byte.
// Bytes below CALL_BACKSLASH read as themselves.
enum { CALL_PLAIN, CALL_OPEN, CALL_CLOSE, CALL_COMMA, CALL_QUOTE, CALL_BACKSLASH, CALL_STOP };
struct call_class_table {
    unsigned char of[2][256];  // [1]: the ANSI dialect
    constexpr call_class_table() : of() {
        reads_as_itself_table r;
        for (int d = 0; d < 2; d++) {
            for (int b = 0; b < 256; b++) of[d][b] = r.is[d][b] && b != '\n' ? CALL_PLAIN : CALL_STOP;
            of[d]['('] = CALL_OPEN;
            of[d][')'] = CALL_CLOSE;
            of[d][','] = CALL_COMMA;
            of[d]['"'] = of[d]['\''] = CALL_QUOTE;
            of[d]['\\'] = CALL_BACKSLASH;
        }
    }
};
static constexpr call_class_table call_classes;

// The state of a call's collection: the parentheses open inside it, the
// literal being read (0 outside one, else its quote, with 256 added just
// after a backslash) and the commas met outside parentheses.
struct call_state {
    int depth, lit, index;
};

// What a byte the reader delivers does to the collection.
enum { CALL_STORED, CALL_SEPARATOR, CALL_CLOSED };

// The collection's rule for the byte c (of class k): a ")" outside
// parentheses and literals closes the call; a comma there separates two
// arguments while there are parameters left, and is stored in the last
// one after that; every other byte is stored in the current argument.
// A CALL_PLAIN byte changes nothing, but for the one after a backslash
// in a literal (see collect_call).
static inline int call_byte(call_state *s, int c, int k, int param_count) {
    if (!s->lit) {
        // Tested in the order of their share of such bytes.
        if (k == CALL_COMMA) return s->depth == 0 && ++s->index < param_count ? CALL_SEPARATOR : CALL_STORED;
        if (k == CALL_CLOSE) {
            if (s->depth == 0) return CALL_CLOSED;
            s->depth--;
        } else if (k == CALL_OPEN) {
            s->depth++;
        } else if (k == CALL_QUOTE) {
            s->lit = c;
        }
        return CALL_STORED;
    }
    if (s->lit > 255) s->lit -= 256;
    else if (c == s->lit) s->lit = 0;
    else if (k == CALL_BACKSLASH) s->lit += 256;
    return CALL_STORED;
}

// Where the memory that holds the source's bytes ends: a file's window, a
// replacement text's block, or a definition's text with the TEXT_SLACK
// bytes after its NUL.  For a source that has bytes left.
static const unsigned char *source_readable_end() {
    if (!def_ptr) return win.buf + WINDOW_SIZE + 1;
    if (def_start) return (const unsigned char *)def_start + def_start_room;
    return def_end + 1 + TEXT_SLACK;
}

static inline void set_source_value(macro_arg *a, const unsigned char *from, const unsigned char *to,
                                    const unsigned char *readable_end) {
    a->len = (size_t)(to - from);
    a->text = a->len ? (const char *)from : nullptr;
    a->readable = a->len ? (size_t)(readable_end - from) : 0;
    a->depth = def_count;
}

// The buffer of the argument that the next stored byte goes to (the last
// one once the commas outnumber the parameters), or `dropped` for a macro
// without parameters.
static inline text_buf *call_value(macro_arg *args, int param_count, const call_state *s, text_buf *dropped) {
    if (param_count == 0) return dropped;
    macro_arg *a = &args[s->index < param_count ? s->index : param_count - 1];
    if (!a->value.data) {
        start_value(&a->value);
        a->depth = def_count;
    }
    return &a->value;
}

// The values' buffers, empty, as the collection through the reader
// begins.
static void start_reader_collection(macro_arg *args, int param_count, text_buf *dropped) {
    for (int i = 0; i < param_count; i++) args[i].value = text_buf{nullptr, 0, 0, 0, 0, 0};
    *dropped = text_buf{nullptr, 0, 0, 0, 0, 0};
}

// The collection of a call's arguments, after its "(", by call_byte.
// `dropped` keeps the characters of a call of a macro without parameters.
// While nothing is pushed back the bytes are fetched straight from the
// source, each as the reader would deliver it from there: the bytes that
// read as themselves, and a backslash before one of those; each value is
// then the stretch of the source it lies in, but for the commas that
// separate the arguments, and is not copied.  When the whole call lies
// there, through its closing ")", the answer is 1 and the values point
// into the source.  Otherwise, at the first byte the reader does more
// with (or the backslash before it), the stretches taken so far are
// copied into the values' buffers and the collection goes on through
// the reader, storing what it delivers; the answer is then 0.
static int collect_call(macro_arg *args, int param_count, call_found *f, text_buf *dropped) {
    const unsigned char *cls = call_classes.of[dialect == DIALECT_ANSI];
    call_state s = {0, 0, 0};
    int stored = 0, closed = 0;
    if (straight_from_source()) {
        const unsigned char *p = source_bytes(), *q = p, *start = p;
        const unsigned char *readable_end = source_readable_end();
        for (;; q++) {
            if (s.lit < 256) {
                // Two at a time: a CALL_PLAIN byte is never the source's
                // last.
                while (cls[q[0]] == CALL_PLAIN && cls[q[1]] == CALL_PLAIN) q += 2;
                if (cls[*q] == CALL_PLAIN) q++;
            }
            int k = cls[*q];
            if (k >= CALL_BACKSLASH && (k == CALL_STOP || cls[q[1]] == CALL_STOP)) break;
            int r = call_byte(&s, *q, k, param_count);
            if (r == CALL_SEPARATOR) {
                set_source_value(&args[s.index - 1], start, q, readable_end);
                start = q + 1;
            } else if (r == CALL_CLOSED) {
                size_t separators = 0;
                if (param_count > 0) {
                    separators = (size_t)(s.index < param_count ? s.index : param_count - 1);
                    set_source_value(&args[separators], start, q, readable_end);
                    // The arguments the call did not reach.
                    for (int i = (int)separators + 1; i < param_count; i++)
                        set_source_value(&args[i], q, q, readable_end);
                    f->dropped = nullptr;
                    f->dropped_len = 0;
                } else {
                    f->dropped = (const char *)p;
                    f->dropped_len = (size_t)(q - p);
                }
                f->index = s.index;
                f->stored = (size_t)(q - p) > separators;
                f->closed = 1;
                source_take(q + 1);
                return 1;
            }
        }
        // The reader takes over: what was taken is stored as it would
        // have stored it, each value in its buffer.
        start_reader_collection(args, param_count, dropped);
        size_t separators = 0;
        if (param_count > 0) {
            separators = (size_t)(s.index < param_count ? s.index : param_count - 1);
            for (size_t i = 0; i < separators; i++) {
                if (!args[i].len) continue;
                start_value(&args[i].value);
                buf_add_n(&args[i].value, args[i].text, args[i].len);
            }
        }
        if (q != start) buf_add_n(call_value(args, param_count, &s, dropped), (const char *)start, (size_t)(q - start));
        stored = (size_t)(q - p) > separators;
        source_take(q);
    } else {
        start_reader_collection(args, param_count, dropped);
    }
    for (;;) {
        if (straight_from_source() && s.lit < 256) {
            // Bytes stored as they come, straight from the source.
            const unsigned char *p = source_bytes(), *q = p;
            while (cls[*q] == CALL_PLAIN) q++;
            if (q != p) {
                stored = 1;
                buf_add_n(call_value(args, param_count, &s, dropped), (const char *)p, (size_t)(q - p));
                source_take(q);
            }
        }
        // The end of input ends the collection as the reader delivers it:
        // the input's last newline belongs to the argument, and the -1
        // after it is consumed.  Inside a directive line the reader gives
        // newlines instead of -1; the first of those ends the collection
        // and is not stored.
        int c;
        const unsigned char *p = source_bytes();
        if (straight_from_source() && cls[*p] < CALL_BACKSLASH) {
            // One that reads as itself, straight from the source.
            c = *p;
            source_take(p + 1);
        } else {
            core.end_mark_newline = 0;
            c = chget_fetch();
            if (c == -1 || core.end_mark_newline) break;
        }
        int r = call_byte(&s, c, c < 256 ? (int)cls[c] : (int)CALL_STOP, param_count);
        if (r == CALL_SEPARATOR) continue;
        if (r == CALL_CLOSED) {
            closed = 1;
            break;
        }
        stored = 1;
        buf_add(call_value(args, param_count, &s, dropped), c);
    }
    for (int i = 0; i < param_count; i++) {
        args[i].text = args[i].value.data;
        args[i].len = args[i].value.len;
        args[i].readable = args[i].value.room;
    }
    f->index = s.index;
    f->stored = stored;
    f->closed = closed;
    f->dropped = dropped->data;
    f->dropped_len = dropped->len;
    return 0;
}

static int gen_substrings(macro_def *def) {
    int param_count = def->param_count, variadic = def->variadic;
    const body_pieces *cut = pieces_of(def);
    // The body's walk has its parameters in its steps: the arguments need
    // no names.
    macro_arg *args = param_count > 0 ? argument_records(param_count) : nullptr;
    call_found f;
    text_buf dropped;
    int in_source = collect_call(args, param_count, &f, &dropped);
    int found = (f.index > 0 || f.stored) ? f.index + 1 : 0;
    if (param_count == 0 && found) cerror("Arguments given to macro without them.");
    else if (!variadic && found != param_count) cwarn("Incorrect number of macro arguments");
    size_t rep_room = 0, rep_len = 0;
    char *rep = insert_pieces(cut, args, param_count, expansion_room(), &rep_room, &rep_len);
    if (!rep) {
        // The replacement would exceed the work bound.
        overflow_warning();
        flush_pending_held();
        give_back_call(args, param_count, f.index, f.dropped, f.dropped_len, f.closed);
    }
    if (!in_source) {
        for (int i = 0; i < param_count; i++) release_value(&args[i].value);
        free(dropped.data);
    }
    if (!rep) return 0;
    core.expansion_work += (long long)rep_len;
    push_text_level(rep, rep_len, nullptr, rep_room);
    return 1;
}

// The macro look-up for the word in curword (its ending character already
// pushed back).  Returns 1 when the word was replaced (an expansion was
// pushed, or it vanished), 0 when it stays a word.
static int expand_word() {
    // A false group whose directive names may be macros is read anew
    // each time (see skip_known_false_group).
    core.group_record.active = 0;
    macro_def *d = (macro_def *)read_macro(curword, (size_t)curlen);
    if (!d || d->in_use) {
        flush_pending_held();
        return 0;
    }
    if (def_count > 63) {
        cwarn("Preprocessor recursion overflow");
        flush_pending_held();
        return 0;
    }
    if (d->param_count < 0) {
        if (!d->text[0]) {
            flush_pending_held();
            return 1;
        }
        size_t len = d->text_len;
        if (!expansion_allowed(len)) {
            flush_pending_held();
            return 0;
        }
        d->in_use = 1;
        push_text_level(d->text, len, d, 0);
        return 1;
    }
    int c, blank = 0;
    for (;;) {
        c = chget_fetch();
        if (c != ' ' && c != '\t') break;
        blank = c;
    }
    if (c != '(') {
        unchget(c);
        if (blank) unchget(blank);
        flush_pending_held();
        return 0;
    }
    // A refused call leaves the name a plain word and the "(" with the
    // blank before it for the text that follows.
    if (!expansion_allowed(0)) {
        flush_pending_held();
    } else if (gen_substrings(d)) {
        return 1;
    }
    unchget(c);
    if (blank) unchget(blank);
    return 0;
}

// ======================================================================
// Conditional compilation
// ======================================================================

static int32_t get_if_expression();

// The kinds of do_proc_if.
enum { IF_KIND_IFDEF = 0, IF_KIND_IFNDEF = 1, IF_KIND_IF = 2, IF_KIND_ELIF = 3 };

static void open_level() {
    if_count++;
    if_stack = (if_stack << 1) | (uint32_t)if_has_else;
    if_has_else = 0;
}

// The state an #if, #ifdef, #ifndef or #elif sets for a condition.
static int32_t if_state(int condition) { return condition ? IF_TRUE : IF_PENDING; }

static int32_t do_proc_if(int kind) {
    if (kind != IF_KIND_ELIF) {
        if (if_false) {
            if_hidden++;
            do_proc_tail();
            return 0;
        }
        open_level();
        if (kind == IF_KIND_IF) {
            if_false = if_state(get_if_expression() != 0);
            return 0;
        }
        int t = gettok_nosub();
        if (t != TK_WORD) {
            cerror("Bad #if command");
            if_false = IF_TRUE;
            if (t != '\n') skip_line();
            return 0;
        }
        char name[TOKEN_TEXT_MAX + 1];
        memcpy(name, curword, sizeof name);
        size_t len = (size_t)curlen;
        do_proc_tail();
        int defined = find_macro(name, len) != nullptr;
        if_false = if_state(kind == IF_KIND_IFDEF ? defined : !defined);
        return 0;
    }
    // elif
    if (if_false && if_hidden) {
        do_proc_tail();
        return 0;
    }
    if (if_count == 0) {
        cerror("#elif without matching #if");
        if_has_else = 0;
    } else {
        if (if_has_else == 1) cerror("#elif following #else for one #if");
        if (if_has_else == 1 || if_false != IF_PENDING) {
            if_false = IF_DONE;
            skip_line();
            return 0;
        }
        if_false = IF_TRUE;
        if_has_else = 0;
    }
    if (if_false) {
        do_proc_tail();
        return 0;
    }
    if_false = if_state(get_if_expression() != 0);
    return 0;
}

static void do_proc_else() {
    if (!if_hidden) {
        if (if_count == 0) cerror("#else without matching #if");
        else if_false ^= IF_ELSE_FLIP;
        if (if_has_else == 1) cerror("Multiple #else's for one #if");
        if_has_else = 1;
    }
    do_proc_tail();
}

static void do_proc_endif() {
    if (if_hidden) {
        if_hidden--;
    } else if (if_count == 0) {
        cerror("Unmatched #endif");
    } else {
        if_count--;
        if_false = IF_TRUE;
        if_has_else = (int32_t)(if_stack & 1);
        if_stack >>= 1;
    }
    do_proc_tail();
}

// ======================================================================
// #if expressions
// ======================================================================
// A recursive precedence parser over 32-bit wrapping values.  The depth
// of its recursion is bounded so that thousands of parentheses or unary
// operators on one line end with "Expression nested too deeply" instead of
// exhausting the stack: at most MAX_EXPRESSION_DEPTH calls of the operand
// and expression parsers, and, under a small stack limit, less than half
// of that limit measured from the driver's frame (the rest is left to the
// program's start-up above it and to the calls below the deepest level).
// After an error the rest of the line is skipped, never the next line:
// exp_line_ended records that the line's newline was read as a token.  A
// newline read from a macro text (an argument that spans lines) does not
// end the directive line; neither does the made-up one at the end of
// input, after which nothing is left to skip anyway.

static const int MAX_EXPRESSION_DEPTH = 4000;

static void exp_note_newline(int t) {
    if (t == '\n' && !core.last_nl_uncounted) core.exp_line_ended = 1;
}

static int32_t exp_read() {
    curtok = get_onetok(1);
    exp_note_newline(curtok);
    return curtok;
}

static int32_t exp_read_nosub() {
    int t = gettok_nosub();
    exp_note_newline(t);
    return t;
}

// Stops the evaluation: every level returns at once.
static void exp_stop() {
    core.exp_abort = 1;
    curtok = '$';
}

static int binop_level(int t) {
    switch (t) {
    case '*': case '/': case '%': return 10;
    case '+': case '-': return 9;
    case TK_LEFT_OP: case TK_RIGHT_OP: return 8;
    case '<': case '>': case TK_LE_OP: case TK_GE_OP: return 7;
    case TK_EQ_OP: case TK_NE_OP: return 6;
    case '&': return 5;
    case '^': return 4;
    case '|': return 3;
    case TK_AND_OP: return 2;
    case TK_OR_OP: return 1;
    }
    return 0;
}

static int32_t wrap(uint32_t v) { return (int32_t)v; }

static int32_t combine(int op, int32_t a, int32_t b) {
    uint32_t ua = (uint32_t)a, ub = (uint32_t)b;
    switch (op) {
    case '*': return wrap(ua * ub);
    // Division by 0 leaves the left operand; the most negative value
    // divided by -1 wraps to itself and its remainder is 0.
    case '/': return b == 0 ? a : b == -1 ? wrap(0u - ua) : a / b;
    case '%': return b == 0 ? a : b == -1 ? 0 : a % b;
    case '+': return wrap(ua + ub);
    case '-': return wrap(ua - ub);
    case TK_LEFT_OP: return wrap(ua << (ub & 31));
    case TK_RIGHT_OP: return a >> (ub & 31);
    case '<': return a < b;
    case '>': return a > b;
    case TK_LE_OP: return a <= b;
    case TK_GE_OP: return a >= b;
    case TK_EQ_OP: return a == b;
    case TK_NE_OP: return a != b;
    case '&': return wrap(ua & ub);
    case '^': return wrap(ua ^ ub);
    case '|': return wrap(ua | ub);
    case TK_AND_OP: return a != 0 && b != 0;
    case TK_OR_OP: return a != 0 || b != 0;
    }
    return a;
}

static int32_t number_value(const char *text) {
    return wrap((uint32_t)strtoull(text, nullptr, 0));
}

static int32_t char_value(const char *text) {
    const unsigned char *p = (const unsigned char *)text + 1;
    if (*p != '\\') return *p;
    p++;
    switch (*p) {
    case 'n': return 10;
    case 't': return 9;
    case 'f': return 12;
    }
    if (is_octal(*p)) {
        int v = *p++ - '0';
        for (int i = 0; i < 2 && is_octal(*p); i++) v = v * 8 + (*p++ - '0');
        return v & 0xff;
    }
    return *p;
}

static int32_t get_expression(int level);

// Of the half left to the parser, EXPRESSION_STACK_GUARD more is kept for
// the calls below its deepest level (the tokenizer, an expansion, the
// formatting of a diagnostic); a stack too small for that keeps a quarter.
static const size_t EXPRESSION_STACK_GUARD = 16 * 1024;

void note_stack_limit() {
    core.stack_top = (uintptr_t)__builtin_frame_address(0);
    struct rlimit rl;
    core.exp_stack_room = 0;
    if (getrlimit(RLIMIT_STACK, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return;
    size_t half = (size_t)(rl.rlim_cur / 2);
    core.exp_stack_room = half > 2 * EXPRESSION_STACK_GUARD ? half - EXPRESSION_STACK_GUARD : half / 2;
}

// The stack grows downwards on every machine this runs on.
static int stack_nearly_full() {
    if (!core.stack_top || !core.exp_stack_room) return 0;
    uintptr_t here = (uintptr_t)__builtin_frame_address(0);
    return here < core.stack_top && core.stack_top - here > core.exp_stack_room;
}

static int enter_expression() {
    if (core.exp_abort) return 0;
    if (++core.exp_depth > MAX_EXPRESSION_DEPTH || stack_nearly_full()) {
        core.exp_depth--;
        cerror("Expression nested too deeply");
        exp_stop();
        return 0;
    }
    return 1;
}

// The operand after "defined"; curtok is the token after the word.
static int32_t defined_operand() {
    curtok = exp_read_nosub();
    if (curtok == '(') {
        int t = exp_read_nosub();
        if (t != TK_WORD) {
            cerror("'defined' keyword requires argument");
            return 0;
        }
        int32_t v = find_macro(curword, (size_t)curlen) != nullptr;
        t = exp_read_nosub();
        if (t != ')') {
            cerror("'defined' keyword requires closing ')'");
            return v;
        }
        exp_read();
        return v;
    }
    if (curtok != TK_WORD) {
        // "defined" followed by no name at all: an error, and the
        // expression ends here.
        cerror("'defined' keyword requires argument");
        exp_stop();
        return 0;
    }
    int32_t v = find_macro(curword, (size_t)curlen) != nullptr;
    exp_read();
    return v;
}

static int32_t get_exp_value() {
    if (!enter_expression()) return 0;
    int32_t v = 0;
    if (curtok == '!') {
        exp_read();
        v = get_exp_value() == 0;
    } else if (curtok == '~') {
        exp_read();
        v = ~get_exp_value();
    } else {
        int negate = 0;
        while (curtok == '+' || curtok == '-') {
            if (curtok == '-') negate ^= 1;
            exp_read();
        }
        switch (curtok) {
        case TK_NUM:
            v = number_value(curword);
            exp_read();
            break;
        case TK_QUOT:
            v = char_value(curword);
            exp_read();
            break;
        case TK_WORD:
            if (strcmp(curword, "defined") == 0) {
                v = defined_operand();
            } else {
                v = 0;
                exp_read();
            }
            break;
        case '(':
            v = get_expression(0);
            if (core.exp_abort) break;
            if (curtok == ')') {
                exp_read();
            } else {
                cerror("Expected ')'");
                curtok = '$';
            }
            break;
        }
        if (negate) v = wrap(0u - (uint32_t)v);
    }
    core.exp_depth--;
    return core.exp_abort ? 0 : v;
}

static int32_t get_expression(int level) {
    if (!enter_expression()) return 0;
    exp_read();
    int32_t v = get_exp_value();
    int l;
    while (!core.exp_abort && (l = binop_level(curtok)) > level) {
        int op = curtok;
        int32_t r = get_expression(l);
        v = combine(op, v, r);
    }
    core.exp_depth--;
    return core.exp_abort ? 0 : v;
}

static int32_t get_if_expression() {
    core.exp_depth = 0;
    core.exp_abort = 0;
    core.exp_line_ended = 0;
    int32_t v = get_expression(0);
    if (curtok != '\n' && !core.exp_line_ended) do_proc_tail();
    return v;
}

// ======================================================================
// File inclusion
// ======================================================================


// The longest name an include directive takes; one more character and
// the directive is refused.
static const int INCLUDE_NAME_MAX = 126;

// Writes v in lowercase hexadecimal at d, then the byte after (unless it
// is 0); returns where the next byte goes.  (The keys of seen_before,
// made once per include, where a formatted print costs ten times more.)
static char *put_hex(char *d, unsigned long long v, char after) {
    char digits[2 * sizeof v];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v);
    while (n) *d++ = digits[--n];
    if (after) *d++ = after;
    return d;
}

// Whether the run has read the file o tells of before (the main file or
// an include); remembers it.  Files are told apart by device and inode,
// so another spelling of a path is the same file.  Nothing is known of a
// file whose status could not be had: it counts as new and is not kept.
static int seen_before(const opened_file *o) {
    if (!o->stream) return 0;
    char key[48];
    *put_hex(put_hex(key, o->dev, ':'), o->ino, 0) = 0;
    if (read_entry(INCLUDED_PATH, key)) return 1;
    set_entry(INCLUDED_PATH, key, &included_mark);
    return 0;
}

static void do_proc_include() {
    int t = get_onetok(1);
    if (t != '<' && t != '"') {
        cerror("Bad #include command");
        if (t != '\n') skip_line();
        return;
    }
    int close = (t == '<') ? '>' : '"';
    char name[INCLUDE_NAME_MAX + 2];
    int len = 0;
    for (;;) {
        int c = pgetc();
        if (c == close) break;
        if (c == '\n' || c == -1) {
            cerror("Bad #include command");
            return;
        }
        name[len++] = (char)c;
        if (len > INCLUDE_NAME_MAX) {
            cerror("Bad #include command");
            skip_line();
            return;
        }
    }
    name[len] = 0;
    int c;
    do c = pgetc();
    while (c == ' ' || c == '\t');
    unchget(c);
    do_proc_tail();

    if (core.directive_depth + 1 > MAX_INCLUDE_DEPTH) {
        cerror("Include files nested too deeply");
        return;
    }
    count_file_bytes();
    if (core.includes_this_run >= MAX_INCLUDES_PER_RUN ||
        core.file_bytes_read > INCLUDE_READ_BASE + INCLUDE_READ_PER_BYTE * core.distinct_bytes) {
        cerror("Too many include files");
        return;
    }
    const char *path = nullptr;
    FILE *f = open_include(name, "r", close == '"', &path);
    if (!f) {
        cerror("Cannot open include file");
        return;
    }
    core.includes_this_run++;
    if (core.includes_this_run == 1) seen_before(&input_opened);
    int distinct = !seen_before(&include_opened);
    push_include_file(f, path);
    core.c_depth = core.directive_depth + 1;
    core.c_distinct = distinct;
}

// ======================================================================
// Directive names
// ======================================================================

// The directives, in the order of the dispatcher's table.
enum {
    D_IFDEF, D_IFNDEF, D_IF, D_ELIF, D_ELSE, D_ENDIF,
    D_INCLUDE, D_DEFINE, D_UNDEF, D_ERROR, D_WARNING, D_PRAGMA, D_LINE, D_ASM, D_ENDASM
};

// A directive's name with its length, so that a look-up compares only the
// names of the word's length.
struct directive_name {
    const char *name;
    size_t len;
    int id;
    constexpr directive_name(const char *n, int i) : name(n), len(0), id(i) {
        while (n[len]) len++;
    }
};

static constexpr directive_name directive_table[] = {
    {"ifdef", D_IFDEF},     {"ifndef", D_IFNDEF},   {"if", D_IF},         {"elif", D_ELIF},
    {"else", D_ELSE},       {"endif", D_ENDIF},     {"include", D_INCLUDE}, {"define", D_DEFINE},
    {"undef", D_UNDEF},     {"error", D_ERROR},     {"warning", D_WARNING}, {"pragma", D_PRAGMA},
    {"line", D_LINE},       {"asm", D_ASM},         {"endasm", D_ENDASM},
};

// ======================================================================
// False groups read before
// ======================================================================

// Reading a false group does nothing but drop its bytes, count its lines
// and the bytes read, and follow the nesting of its conditionals, as long
// as no directive name in it is a macro (one that is would be replaced,
// and its replacement might end the group) and no message comes of it.
// So a group read once is passed over at once the next time the same
// bytes come as a false group at the same place of the same file (from a
// file's third reading on, as groups are kept from its second: the body
// of a header whose guard macro is defined, the groups for other
// systems): the reader
// moves to the line of the directive that ended the group, and the line
// count grows by the group's newlines; the bytes passed over are counted
// as read when the reader counts the window next, as they would be.  The
// bytes are compared with the copy kept, so a file that changed is read
// again.  Kept are groups of a file read before (a file read once gives
// nothing to keep), that lie within one window of a file whose device and
// inode are known, begun and ended with nothing pushed back and no macro
// text open; and no more than GROUP_MEMO_BYTES_MAX bytes of them in all,
// so that memory stays bounded whatever the input.
static const size_t GROUP_MEMO_BYTES_MAX = 4 << 20;

static unsigned group_hash(unsigned long long dev, unsigned long long ino, long long offset) {
    uint64_t h = dev * 0x9e3779b97f4a7c15ull ^ ino * 0xc2b2ae3d27d4eb4full ^ (uint64_t)offset * 0x165667b19e3779f9ull;
    return (unsigned)(h ^ (h >> 31));
}

static int find_group_memo(unsigned long long dev, unsigned long long ino, long long offset) {
    if (!core.group_index_size) return -1;
    unsigned mask = (unsigned)core.group_index_size - 1;
    for (unsigned i = group_hash(dev, ino, offset) & mask;; i = (i + 1) & mask) {
        int k = core.group_index[i];
        if (k < 0) return -1;
        const false_group_memo &m = core.group_memos[k];
        if (m.dev == dev && m.ino == ino && m.offset == offset) return k;
    }
}

static const int GROUP_INDEX_FIRST_SIZE = 64;

static void index_group_memo(int k) {
    const false_group_memo &m = core.group_memos[k];
    unsigned mask = (unsigned)core.group_index_size - 1;
    unsigned i = group_hash(m.dev, m.ino, m.offset) & mask;
    while (core.group_index[i] >= 0) i = (i + 1) & mask;
    core.group_index[i] = k;
}

// The index is kept at most half full.
static void grow_group_index() {
    if (2 * (core.group_memo_count + 1) <= core.group_index_size) return;
    free(core.group_index);
    core.group_index_size = core.group_index_size ? 2 * core.group_index_size : GROUP_INDEX_FIRST_SIZE;
    core.group_index = (int *)xmalloc((size_t)core.group_index_size * sizeof *core.group_index);
    for (int i = 0; i < core.group_index_size; i++) core.group_index[i] = -1;
    for (int k = 0; k < core.group_memo_count; k++) index_group_memo(k);
}

// Whether the reader takes its next byte from the current file's window as
// it stands (no macro text, nothing pushed back, the window filled), in a
// file whose identity is known, with its line count below the largest.
static int reads_known_window() {
    return !vok_exact_reader && !def_ptr && !unputc && win.identified && win.taken > 0 && c_lines_over == 0;
}

static long long window_offset(const unsigned char *p) { return win.taken - (long long)(win.end - p); }

// Whether no directive name of the group m is a macro now.
static int group_names_plain(const false_group_memo &m) {
    for (const auto &d : directive_table)
        if ((m.known_names >> d.id & 1) && read_macro(d.name, d.len)) return 0;
    const char *n = m.bytes + m.len, *end = n + m.names_len;
    for (; n < end; n += 1 + (unsigned char)*n)
        if (read_macro(n + 1, (unsigned char)*n)) return 0;
    return 1;
}

// A conditional has just begun a false group (the level's own, not one
// nested in a false group), its line read to the newline: the group is
// passed over when it was read before, else its reading is recorded.
static void skip_known_false_group() {
    false_group_record &r = core.group_record;
    r.active = 0;
    // A file read for the first time has nothing kept, and keeps nothing.
    if (core.c_distinct) return;
    if (!reads_known_window() || dont_subst || core.pending_held || last_char != '\n') return;
    const unsigned char *p = win.pos;
    if (p == win.buf || p[-1] != '\n') return;
    long long offset = window_offset(p);
    int k = find_group_memo(win.dev, win.ino, offset);
    if (k >= 0) {
        const false_group_memo &m = core.group_memos[k];
        if ((size_t)(win.end - p) >= m.len && memcmp(p, m.bytes, m.len) == 0 && m.lines < INT32_MAX - c_lineno &&
            group_names_plain(m)) {
            win.pos = p + m.len;
            c_lineno += m.lines;
            return;
        }
    }
    if (core.group_memo_bytes >= GROUP_MEMO_BYTES_MAX) return;
    r.active = 1;
    r.dev = win.dev;
    r.ino = win.ino;
    r.offset = offset;
    r.start = p;
    r.taken = win.taken;
    r.fi = fi_count;
    r.lineno = c_lineno;
    r.messages = messages_given;
    r.known_names = 0;
    r.names_len = 0;
}

// Where the "#" of the directive line being read stands in the window,
// when it was read from there; else null.
static const unsigned char *directive_hash_in_window() {
    if (!reads_known_window() || win.pos == win.buf || win.pos[-1] != '#') return nullptr;
    return win.pos - 1;
}

// Keeps the recorded group, len bytes with lines newlines.
static void keep_group_memo(const false_group_record &r, size_t len, int32_t lines) {
    if (len + r.names_len > GROUP_MEMO_BYTES_MAX - core.group_memo_bytes) return;
    char *bytes = (char *)xmalloc(len + r.names_len);
    memcpy(bytes, r.start, len);
    memcpy(bytes + len, r.names, r.names_len);
    int k = find_group_memo(r.dev, r.ino, r.offset);
    if (k < 0) {
        grow_group_index();
        if (core.group_memo_count == core.group_memo_room) {
            core.group_memo_room = core.group_memo_room ? 2 * core.group_memo_room : GROUP_INDEX_FIRST_SIZE;
            core.group_memos = (false_group_memo *)xrealloc(core.group_memos,
                                                            (size_t)core.group_memo_room * sizeof *core.group_memos);
        }
        k = core.group_memo_count++;
        core.group_memos[k].bytes = nullptr;
        core.group_memos[k].dev = r.dev;
        core.group_memos[k].ino = r.ino;
        core.group_memos[k].offset = r.offset;
        index_group_memo(k);
    }
    false_group_memo &m = core.group_memos[k];
    if (m.bytes) core.group_memo_bytes -= m.len + m.names_len;
    free(m.bytes);
    core.group_memo_bytes += len + r.names_len;
    m.bytes = bytes;
    m.len = len;
    m.lines = lines;
    m.names_len = r.names_len;
    m.known_names = r.known_names;
}

// A directive line met while a false group is recorded, its name read:
// hash is where its "#" stood (see directive_hash_in_window), line the
// line count then.  One that ends the group (#elif, #else or #endif of
// the group's own level) ends the record, which is kept when the reader
// stayed in the same window, no message came, and only blanks stand
// before the "#" on its line; any other has its name noted.
static void note_group_directive(int t, int id, const unsigned char *hash, int32_t line) {
    false_group_record &r = core.group_record;
    if (if_hidden == 0 && (id == D_ELIF || id == D_ELSE || id == D_ENDIF)) {
        r.active = 0;
        if (!hash || hash < r.start || fi_count != r.fi || win.taken != r.taken || messages_given != r.messages)
            return;
        const unsigned char *at = hash;
        while (at > r.start && (at[-1] == ' ' || at[-1] == '\t')) at--;
        if (at > r.start && at[-1] != '\n') return;
        keep_group_memo(r, (size_t)(at - r.start), line - r.lineno);
        return;
    }
    if (t != TK_WORD) return;
    if (id >= 0) {
        r.known_names |= 1u << id;
        return;
    }
    const char *n = r.names, *end = n + r.names_len;
    for (; n < end; n += 1 + (unsigned char)*n)
        if ((unsigned char)*n == curlen && memcmp(n + 1, curword, (size_t)curlen) == 0) return;
    if (r.names_len + 1 + (size_t)curlen > sizeof r.names) {
        r.active = 0;
        return;
    }
    r.names[r.names_len] = (char)curlen;
    memcpy(r.names + r.names_len + 1, curword, (size_t)curlen);
    r.names_len += 1 + (size_t)curlen;
}

// ======================================================================
// Directive dispatch
// ======================================================================

static const char DIRECTIVE_TOO_LONG[] = "Preprocessor directive too long";

// The most characters of a copied directive line: it is built in curword.
static const int COPIED_LINE_MAX = TOKEN_TEXT_MAX;

// Appends the rest of the line (the newline stays pushed back) to curword,
// cutting it to 127 characters.  The error for a cut line is reported once
// the line's end is read, on the line where that end stands.  When the end
// is that of an included file, the reader is back in the including file by
// then: the error names the header's line, where the directive stands (the
// reader keeps the name of the file that ended last).
static int do_proc_copy_hashline() {
    int len = (int)strlen(curword);
    int too_long = 0;
    unsigned serial;  // the file and line before the last read
    int32_t line;
    for (;;) {
        serial = c_file_serial;
        line = c_lineno;
        int c = pgetc();
        if (c == '\n' || c == -1) {
            unchget(c);
            break;
        }
        if (len < COPIED_LINE_MAX) curword[len++] = (char)c;
        else too_long = 1;
    }
    curword[len] = 0;
    if (too_long) {
        if (serial != c_file_serial && core.ended_fname) cerror_at(core.ended_fname, line, DIRECTIVE_TOO_LONG);
        else cerror(DIRECTIVE_TOO_LONG);
    }
    return TK_COPY;
}

// The directives carried out inside false groups come first in the table.
static const int ALWAYS_CARRIED_OUT = D_ENDIF;

// #error and #warning: the line as read, reported once its newline is read.
static void report_user_line(const char *label, int is_error) {
    strcpy(curword, label);
    do_proc_copy_hashline();
    pgetc();
    if (is_error) cerror(curword);
    else cwarn(curword);
}

int do_preproc() {
    core.directive_depth = core.c_depth;
    const unsigned char *hash = nullptr;
    int32_t hash_line = c_lineno;
    if (core.group_record.active) hash = directive_hash_in_window();
    int t = get_onetok(1);
    if (t != TK_WORD) {
        curword[0] = 0;
        return 0;
    }
    int id = -1;
    size_t len = (size_t)curlen;
    for (const auto &d : directive_table)
        if (d.len == len && d.name[0] == curword[0] && memcmp(curword, d.name, len) == 0) {
            id = d.id;
            break;
        }
    if (core.group_record.active) note_group_directive(t, id, hash, hash_line);
    // In a false group every other word, known or not, is passed over.
    if (if_false && (id < 0 || id > ALWAYS_CARRIED_OUT)) id = -2;
    int result = 0;
    switch (id) {
    case -2:
        skip_line();
        break;
    case -1:
        cerror("Unknown preprocessor directive");
        skip_line();
        break;
    case D_IFDEF:
        do_proc_if(IF_KIND_IFDEF);
        break;
    case D_IFNDEF:
        do_proc_if(IF_KIND_IFNDEF);
        break;
    case D_IF:
        do_proc_if(IF_KIND_IF);
        break;
    case D_ELIF:
        do_proc_if(IF_KIND_ELIF);
        break;
    case D_ELSE:
        do_proc_else();
        break;
    case D_ENDIF:
        do_proc_endif();
        break;
    case D_INCLUDE:
        do_proc_include();
        break;
    case D_DEFINE:
        do_proc_define();
        break;
    case D_UNDEF:
        do_proc_undef();
        break;
    case D_ERROR:
        report_user_line("#error", 1);
        break;
    case D_WARNING:
        report_user_line("#warning", 0);
        break;
    case D_PRAGMA: case D_LINE:
        do_proc_copy_hashline();
        pgetc();
        break;
    case D_ASM:
        alltok |= ALLTOK_ASM;
        return do_proc_copy_hashline();
    case D_ENDASM:
        alltok &= ~ALLTOK_ASM;
        return do_proc_copy_hashline();
    }
    // A conditional of the current level that leaves it false begins a
    // false group here.
    if (id >= D_IFDEF && id <= D_ELSE && if_false && !if_hidden) skip_known_false_group();
    curword[0] = 0;
    return result;
}

// ======================================================================
// Reset between runs
// ======================================================================

static void free_table() {
    macro_index_clear();
    if (!hashtable) return;
    for (int i = 0; i <= hashsize; i++) {
        table_entry *e = hashtable[i];
        while (e) {
            table_entry *next = e->next;
            if (e->type == MACRO_TYPE) {
                macro_def *d = (macro_def *)e->value;
                if (!d->in_use) free_def(d);
                else d->orphan = 1;
            }
            free(e);
            e = next;
        }
        hashtable[i] = nullptr;
    }
}

void vok_reset_core() {
    // Unwind the macro-text levels, releasing owned texts; definitions in
    // use become free to release.
    core.word_scan = 0;
    while (def_count > 0) {
        def_ptr = nullptr;
        end_macro_level();
    }
    flush_pending_held();
    release_chain(core.def_held);
    free_table();
    while (fi_count > 0) end_include_file();
    if (curfile) fclose(curfile);
    free(core.define_buf.data);
    free_buffer_pools();
    free((void *)core.ended_fname);
    while (core.spare_window_count) free(core.spare_windows[--core.spare_window_count]);
    for (int i = 0; i < core.group_memo_count; i++) free(core.group_memos[i].bytes);
    free(core.group_memos);
    free(core.group_index);
    core = core_state();

    def_ptr = nullptr;
    def_start = nullptr;
    def_ref = nullptr;
    curfile = nullptr;
    win = unread_window;
    c_fname = nullptr;
    c_lineno = 0;
    c_lines_over = 0;
    c_file_serial = 1;
    text_newline_dropped = 0;
    unputc = 0;
    last_char = '\n';
    in_preproc = 0;
    quoted_str = 0;
    dont_subst = 0;
    if_false = IF_TRUE;
    if_count = if_has_else = if_hidden = 0;
    if_stack = 0;
    curtok = 0;
    curword[0] = 0;
    curlen = 0;
}
