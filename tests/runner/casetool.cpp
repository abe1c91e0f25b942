// casetool: runs the black-box case tables.
//
//   casetool PROGRAM TABLE.cases [CASE-NAME]
//
// A table is a list of cases.  Each case is run in a fresh scratch
// directory: its files are written there, PROGRAM is started in it with the
// case's arguments and standard input, and its standard output, standard
// error, exit status and any files named under "expect-file" are compared
// byte for byte with the table.  A case that runs longer than its time limit
// (10 s unless "timeout:" says otherwise) is killed and fails: that guards
// against hangs only, it is not a speed test.
//
// Table syntax (lines outside a case, and lines starting with "#" before the
// first section of a case, are comments):
//
//   === case name
//   args: -P main.c 'arg with blanks'
//   env: LC_ALL=C.UTF-8              (LC_ALL=C is the default)
//   timeout: 20
//   stdin: pipe                      (the stdin section arrives through a
//                                     pipe written by another process)
//   stdin: closed                    (likewise stdout: / stderr: closed)
//   stdout: /dev/full                (an absolute path to write to; that
//                                     stream is then not compared)
//   stdout: file out.c               (a file of the case, emptied first;
//   stdout: append a.c                or added to: likewise not compared,
//                                     its content is checked by expect-file)
//   stack: 262144                    (soft stack limit in bytes)
//   terminal: 80x24 [stdin|stdout] [unsized] [early]
//                                    (runs the program on a pseudo-terminal
//                                     of that many columns and rows, or
//                                     that answers 0 x 0 for its size, the
//                                     keys typed before it starts; see
//                                     "Terminal cases" below)
//   fsize: 1048576                   (largest file the program may write,
//                                     in bytes: a run that would write on
//                                     without end fails without filling
//                                     the disk)
//   --- file main.c [noeol] [repeat=N] [addeol] [esc]
//   ...content lines...
//   --- dir some/dir
//   --- tree ../../examples/lib lib   (copies a directory, named relative
//                                      to the table's own directory)
//   --- stdin [noeol] [esc] [repeat=N]
//   --- fifo in.c [noeol] [esc] [repeat=N]   (a named pipe in the scratch
//                                     directory; another process writes the
//                                     content into it)
//   --- stdout [noeol] [esc] [repeat=N]
//   --- stderr [noeol] [esc] [repeat=N]
//   --- expect-file out.txt [noeol] [esc] [repeat=N]
//   --- expect-missing out.txt
//   --- screen [noeol] [esc] [repeat=N]   (terminal cases: the screen)
//   --- status 255
//
// A section's content is every line up to the next "--- " or "=== " line,
// each with its newline.  Modifiers apply in this order: "noeol" drops the
// content's final newline, "repeat=N" repeats the content N times,
// "addeol" appends one newline, and "esc" turns \xHH into that byte and a
// doubled backslash into one.  "append" adds the finished content to the
// section of the same kind and name given earlier in the case, so that a
// file (or an expected output) can be built of literal and repeated pieces:
//
//   --- file a.c
//   #if 0
//   --- file a.c append repeat=40
//   #if 1
//   --- file a.c append repeat=40
//   #endif
//   --- file a.c append
//   #endif
//
// A missing stdout or stderr section expects nothing;
// a missing status expects 0.  Empty lines at the end of a case's last
// section separate it from the next case and are not content (write them
// with "esc" and \x0a where they matter).  "@PROG@" in args stands for
// PROGRAM's path.
//
// Terminal cases.  With "terminal:" the program's standard input, output
// and error are all the slave side of a pseudo-terminal of the given size
// (with "stdin" only its input, the output and error captured as usual;
// with "stdout" only its output and error, the input as the case says), as
// the controlling terminal of a session of its own, in the modes of a
// freshly opened terminal: line discipline, echo, signal keys, CR read as
// LF, LF written as CR LF.  The stdin section's bytes are typed as keys:
// when the program reads the terminal they are written all at once, as
// soon as it has put the terminal out of canonical mode (the prompt of a
// line editor), or at the start with "stdin".  Written at one time, they
// all reach the terminal in the modes of that time, whatever the program
// does with the modes later, which makes the case deterministic; to keep
// them one write, they are limited to TERMINAL_KEYS_MAX bytes.  The stdout
// section, when given, is compared with the bytes the terminal received
// (output and echo); the screen section, when given, with the screen those
// bytes draw (see Screen), one line per row without trailing blanks, empty
// rows at the end left out, then "cursor ROW,COLUMN" counted from 1; with
// "unsized" the terminal answers 0 x 0 when asked its size, and the screen
// keeps the size given.  With "early" the keys are typed before the program
// starts, in the modes of the fresh terminal, which echoes them at once:
// the way to type at a program that reads its terminal in canonical mode
// (one that never leaves it would otherwise never be given its keys).  At least one of the two must be given.  Whatever the case, the terminal's
// modes must be the same after the program as before it.
//
// The runner is strict: an unknown header line, section or modifier is an
// error naming the table's file and line, and a CASE-NAME that matches no
// case fails, so that a typo can never make a check vanish.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Blob {
    std::string name;
    std::string data;
};

// How a standard stream of the program is connected.
enum StreamMode { STREAM_CAPTURED, STREAM_PIPE, STREAM_CLOSED, STREAM_PATH, STREAM_CASE_FILE };

struct Stream {
    StreamMode mode = STREAM_CAPTURED;
    std::string path;     // for STREAM_PATH, and the case's file for STREAM_CASE_FILE
    bool append = false;  // STREAM_CASE_FILE: added to rather than emptied
};

// Which standard streams of a terminal case are the terminal.
enum TerminalStreams { TERMINAL_NONE, TERMINAL_ALL, TERMINAL_STDIN, TERMINAL_STDOUT };

// The keys of a terminal case go in one write (see "Terminal cases").
enum { TERMINAL_KEYS_MAX = 1024, TERMINAL_SIZE_MAX = 1000 };

struct Case {
    std::string title;
    int line = 0;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<Blob> files;
    std::vector<Blob> fifos;
    std::vector<std::string> dirs;
    std::vector<std::pair<std::string, std::string>> trees;
    std::vector<Blob> expect_files;
    std::vector<std::string> expect_missing;
    std::string stdin_data;
    std::string out, err;
    bool has_in = false, has_out = false, has_err = false;
    Stream in_mode, out_mode, err_mode;
    long stack = 0;  // 0: the limit the runner itself has
    long fsize = 0;  // likewise
    int status = 0;
    int timeout = 10;
    TerminalStreams terminal = TERMINAL_NONE;
    int columns = 0, rows = 0;
    bool unsized = false;  // the terminal answers a size of 0 x 0
    bool early = false;    // the keys are typed before the program starts
    std::string screen;
    bool has_screen = false;
};

bool starts_with(const std::string &s, const char *p) { return s.compare(0, strlen(p), p) == 0; }

std::vector<std::string> split_words(const std::string &s) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
        if (i >= s.size()) break;
        std::string w;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') {
            if (s[i] == '\'') {
                i++;
                while (i < s.size() && s[i] != '\'') w += s[i++];
                if (i < s.size()) i++;
            } else {
                w += s[i++];
            }
        }
        words.push_back(w);
    }
    return words;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unescape(const std::string &s) {
    std::string r;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
            r += '\\';
            i++;
        } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hexval(s[i + 2]) >= 0 &&
                   hexval(s[i + 3]) >= 0) {
            r += (char)(hexval(s[i + 2]) * 16 + hexval(s[i + 3]));
            i += 3;
        } else {
            r += s[i];
        }
    }
    return r;
}

// Whole decimal number from 0 up, or -1 when TEXT is anything else.
long whole_number(const char *text) {
    if (!*text) return -1;
    long v = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9' || v > 100000000000L) return -1;
        v = v * 10 + (*p - '0');
    }
    return v;
}

// Applies a section's modifiers (words after the header's fixed part).
// Returns false, with *bad naming the word, on a modifier it does not know.
// "append" is reported through *append and left to the caller.
bool finish_content(const std::string &raw, const std::vector<std::string> &mods, std::string *out,
                    std::string *bad, bool *append) {
    std::string body = raw;
    bool noeol = false, esc = false, addeol = false;
    long repeat = 1;
    *append = false;
    for (const std::string &m : mods) {
        if (m == "noeol") noeol = true;
        else if (m == "append") *append = true;
        else if (m == "esc") esc = true;
        else if (m == "addeol") addeol = true;
        else if (starts_with(m, "repeat=") && whole_number(m.c_str() + 7) >= 0) repeat = whole_number(m.c_str() + 7);
        else {
            *bad = m;
            return false;
        }
    }
    if (noeol && !body.empty() && body.back() == '\n') body.pop_back();
    std::string r;
    for (long i = 0; i < repeat; i++) r += body;
    if (addeol) r += '\n';
    if (esc) r = unescape(r);
    *out = r;
    return true;
}

bool read_file(const char *path, std::string *out) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    char buf[65536];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    fclose(f);
    return true;
}

// One "NAME: value" line of a case header.  Returns false on a line it
// does not know or a value it cannot use.
bool parse_header_line(const std::string &l, Case *c) {
    if (starts_with(l, "args:")) { c->args = split_words(l.substr(5)); return true; }
    if (starts_with(l, "env:")) { c->env = split_words(l.substr(4)); return true; }
    std::vector<std::string> v;
    if (starts_with(l, "timeout:")) {
        v = split_words(l.substr(8));
        if (v.size() != 1 || whole_number(v[0].c_str()) <= 0) return false;
        c->timeout = (int)whole_number(v[0].c_str());
        return true;
    }
    if (starts_with(l, "stack:") || starts_with(l, "fsize:")) {
        v = split_words(l.substr(6));
        if (v.size() != 1 || whole_number(v[0].c_str()) <= 0) return false;
        (l[0] == 's' ? c->stack : c->fsize) = whole_number(v[0].c_str());
        return true;
    }
    if (starts_with(l, "terminal:")) {
        v = split_words(l.substr(9));
        if (v.empty() || v.size() > 4) return false;
        size_t x = v[0].find('x');
        if (x == std::string::npos) return false;
        c->columns = (int)whole_number(v[0].substr(0, x).c_str());
        c->rows = (int)whole_number(v[0].substr(x + 1).c_str());
        if (c->columns <= 0 || c->rows <= 0 || c->columns > TERMINAL_SIZE_MAX || c->rows > TERMINAL_SIZE_MAX)
            return false;
        c->terminal = TERMINAL_ALL;
        for (size_t k = 1; k < v.size(); k++) {
            if (v[k] == "stdin" && c->terminal == TERMINAL_ALL) c->terminal = TERMINAL_STDIN;
            else if (v[k] == "stdout" && c->terminal == TERMINAL_ALL) c->terminal = TERMINAL_STDOUT;
            else if (v[k] == "unsized" && !c->unsized) c->unsized = true;
            else if (v[k] == "early" && !c->early) c->early = true;
            else return false;
        }
        return true;
    }
    Stream *s = nullptr;
    size_t skip = 0;
    if (starts_with(l, "stdin:")) s = &c->in_mode, skip = 6;
    else if (starts_with(l, "stdout:")) s = &c->out_mode, skip = 7;
    else if (starts_with(l, "stderr:")) s = &c->err_mode, skip = 7;
    if (!s) return false;
    v = split_words(l.substr(skip));
    if (v.size() == 2 && (v[0] == "file" || v[0] == "append") && s != &c->in_mode) {
        s->mode = STREAM_CASE_FILE, s->path = v[1], s->append = v[0] == "append";
        return true;
    }
    if (v.size() != 1) return false;
    if (v[0] == "closed") s->mode = STREAM_CLOSED;
    else if (v[0] == "pipe" && s == &c->in_mode) s->mode = STREAM_PIPE;
    else if (v[0][0] == '/' && s != &c->in_mode) s->mode = STREAM_PATH, s->path = v[0];
    else return false;
    return true;
}

// One "--- kind ..." section with its content RAW.  Returns null, or what
// is wrong with it.
const char *parse_section(const char *path, const std::vector<std::string> &hdr, const std::string &raw,
                          Case *cur) {
    static std::string problem;
    std::string kind = hdr.empty() ? "" : hdr[0];
    std::string bad, data;
    bool append = false;
    if (kind == "status") {
        if (hdr.size() != 2 || whole_number(hdr[1].c_str()) < 0 || whole_number(hdr[1].c_str()) > 255)
            return "status wants one number from 0 to 255";
        cur->status = (int)whole_number(hdr[1].c_str());
    } else if (kind == "file" || kind == "expect-file" || kind == "fifo") {
        if (hdr.size() < 2) return "file without name";
        if (!finish_content(raw, std::vector<std::string>(hdr.begin() + 2, hdr.end()), &data, &bad, &append))
            return (problem = "unknown modifier '" + bad + "'").c_str();
        std::vector<Blob> &list = kind == "file" ? cur->files : kind == "fifo" ? cur->fifos : cur->expect_files;
        if (append) {
            Blob *earlier = nullptr;
            for (Blob &b : list)
                if (b.name == hdr[1]) earlier = &b;
            if (!earlier) return "append without an earlier section of that name";
            earlier->data += data;
        } else {
            Blob b;
            b.name = hdr[1];
            b.data = data;
            list.push_back(b);
        }
    } else if (kind == "tree") {
        if (hdr.size() != 3) return "tree wants a source and a target";
        std::string base = path;
        size_t slash = base.rfind('/');
        base = slash == std::string::npos ? std::string(".") : base.substr(0, slash);
        cur->trees.push_back({base + "/" + hdr[1], hdr[2]});
    } else if (kind == "dir" || kind == "expect-missing") {
        if (hdr.size() != 2) return "section wants one name";
        (kind == "dir" ? cur->dirs : cur->expect_missing).push_back(hdr[1]);
    } else if (kind == "screen") {
        if (!finish_content(raw, std::vector<std::string>(hdr.begin() + 1, hdr.end()), &data, &bad, &append))
            return (problem = "unknown modifier '" + bad + "'").c_str();
        if (append && !cur->has_screen) return "append without an earlier section of that name";
        if (append) cur->screen += data;
        else cur->screen = data;
        cur->has_screen = true;
    } else if (kind == "stdin" || kind == "stdout" || kind == "stderr") {
        if (!finish_content(raw, std::vector<std::string>(hdr.begin() + 1, hdr.end()), &data, &bad, &append))
            return (problem = "unknown modifier '" + bad + "'").c_str();
        bool *given = kind == "stdin" ? &cur->has_in : kind == "stdout" ? &cur->has_out : &cur->has_err;
        std::string *text = kind == "stdin" ? &cur->stdin_data : kind == "stdout" ? &cur->out : &cur->err;
        if (append && !*given) return "append without an earlier section of that name";
        if (append) *text += data;
        else *text = data;
        *given = true;
    } else {
        return (problem = "unknown section '" + kind + "'").c_str();
    }
    return nullptr;
}

// What is wrong with the terminal settings of a case, or null.
const char *terminal_problem(const Case &c) {
    if (c.terminal == TERMINAL_NONE) return c.has_screen ? "a screen section needs a terminal" : nullptr;
    bool keys = c.terminal != TERMINAL_STDOUT;
    bool shown = c.terminal != TERMINAL_STDIN;
    if (keys && c.in_mode.mode != STREAM_CAPTURED) return "the keys of a terminal come from the stdin section";
    if (!keys && c.early) return "early keys need the terminal as standard input";
    if (keys && c.stdin_data.size() > TERMINAL_KEYS_MAX) return "too many keys for a terminal case";
    if (shown && (c.out_mode.mode != STREAM_CAPTURED || c.err_mode.mode != STREAM_CAPTURED))
        return "the terminal's output cannot be sent elsewhere";
    if (shown && c.has_err) return "the terminal's output is compared as stdout or screen";
    if (shown && !c.has_out && !c.has_screen) return "a terminal case compares stdout or screen";
    if (!shown && c.has_screen) return "a screen section needs the terminal's output";
    return nullptr;
}

bool parse_table(const char *path, std::vector<Case> *cases) {
    std::string text;
    if (!read_file(path, &text)) {
        fprintf(stderr, "casetool: cannot read %s\n", path);
        return false;
    }
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    Case *cur = nullptr;
    size_t i = 0;
    while (i < lines.size()) {
        const std::string &l = lines[i];
        if (starts_with(l, "=== ")) {
            cases->push_back(Case());
            cur = &cases->back();
            cur->title = l.substr(4);
            cur->line = (int)i + 1;
            i++;
            continue;
        }
        if (!cur) { i++; continue; }
        if (l.empty() || l[0] == '#') { i++; continue; }  // comment or blank line in a case header
        if (!starts_with(l, "--- ")) {
            if (!parse_header_line(l, cur)) {
                fprintf(stderr, "%s:%zu: unknown or malformed header line '%s'\n", path, i + 1, l.c_str());
                return false;
            }
            i++;
            continue;
        }
        std::vector<std::string> hdr = split_words(l.substr(4));
        size_t j = i + 1;
        std::string raw;
        while (j < lines.size() && !starts_with(lines[j], "--- ") && !starts_with(lines[j], "=== ")) {
            raw += lines[j];
            raw += '\n';
            j++;
        }
        // Empty lines before the next case (or the end of the table)
        // separate cases; they are not content.
        if (j >= lines.size() || starts_with(lines[j], "=== "))
            while (raw.size() >= 2 && raw[raw.size() - 1] == '\n' && raw[raw.size() - 2] == '\n')
                raw.pop_back();
        if (raw == "\n" && (j >= lines.size() || starts_with(lines[j], "=== "))) raw.clear();
        const char *problem = parse_section(path, hdr, raw, cur);
        if (problem) {
            fprintf(stderr, "%s:%zu: %s\n", path, i + 1, problem);
            return false;
        }
        i = j;
    }
    for (const Case &c : *cases) {
        if ((c.has_out && c.out_mode.mode != STREAM_CAPTURED) || (c.has_err && c.err_mode.mode != STREAM_CAPTURED)) {
            fprintf(stderr, "%s:%d: a stream that is not captured cannot be compared\n", path, c.line);
            return false;
        }
        const char *problem = terminal_problem(c);
        if (problem) {
            fprintf(stderr, "%s:%d: %s\n", path, c.line, problem);
            return false;
        }
    }
    return true;
}

bool write_file(const std::string &path, const std::string &data) {
    // Create parent directories as needed.
    for (size_t k = 1; k < path.size(); k++)
        if (path[k] == '/') mkdir(path.substr(0, k).c_str(), 0755);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

void mkdirs(const std::string &path) {
    for (size_t k = 1; k <= path.size(); k++)
        if (k == path.size() || path[k] == '/') mkdir(path.substr(0, k).c_str(), 0755);
}

void remove_tree(const std::string &dir) {
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "casetool: could not remove %s\n", dir.c_str());
}

std::string visible(const std::string &s, size_t from, size_t len) {
    std::string r;
    for (size_t k = from; k < s.size() && k < from + len; k++) {
        unsigned char c = (unsigned char)s[k];
        if (c == '\n') r += "\\n\n";
        else if (c == '\t') r += "\\t";
        else if (c == '\\') r += "\\\\";
        else if (c < 32 || c >= 127) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            r += b;
        } else r += (char)c;
    }
    return r;
}

bool compare(const char *what, const std::string &want, const std::string &got) {
    if (want == got) return true;
    size_t k = 0;
    while (k < want.size() && k < got.size() && want[k] == got[k]) k++;
    size_t from = k > 200 ? k - 200 : 0;
    fprintf(stderr, "  %s differs at byte %zu (expected %zu bytes, got %zu)\n", what, k, want.size(),
            got.size());
    fprintf(stderr, "  --- expected (from byte %zu):\n%s\n", from, visible(want, from, 600).c_str());
    fprintf(stderr, "  --- got (from byte %zu):\n%s\n", from, visible(got, from, 600).c_str());
    return false;
}

// Starts a process that writes DATA to the named pipe AT (opening it,
// which waits for a reader) or to the descriptor FD, then ends; it closes
// OTHER, the pipe's reading end, so that a reader that quits early ends it.
// Returns its pid, or -1.
pid_t start_feeder(const std::string &data, const char *at, int fd, int other) {
    pid_t w = fork();
    if (w != 0) {
        if (w < 0) perror("fork");
        return w;
    }
    signal(SIGPIPE, SIG_DFL);
    if (other >= 0) close(other);
    if (at) fd = open(at, O_WRONLY);
    if (fd < 0) _exit(1);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(1);
        done += (size_t)n;
    }
    _exit(close(fd) == 0 ? 0 : 1);
}

// The descriptor a standard output stream of the program writes to.
int open_output(const Stream &s, const std::string &capture) {
    if (s.mode == STREAM_PATH) return open(s.path.c_str(), O_WRONLY);
    if (s.mode == STREAM_CASE_FILE)  // the child runs in the case's directory
        return open(s.path.c_str(), O_WRONLY | O_CREAT | (s.append ? O_APPEND : O_TRUNC), 0644);
    return open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

// A screen of rows and columns on which the bytes a terminal received are
// played, for a case to compare what a user would see rather than every
// byte a program wrote to draw it.  It knows what a line editor uses:
// printable bytes (with the terminal's wrap at the right edge, and bytes
// 0x80-0xBF added to the character before them), CR, LF, backspace, tab,
// bell, and the sequences ESC [ n A/B/C/D (moves), ESC [ r;c H (place),
// ESC [ n K (clear in the row), ESC [ n J (clear the screen) and ESC [ ... m
// (colours, ignored).  Anything else is listed after the screen as
// "unknown:", so that no stray byte goes unnoticed.
struct Screen {
    int rows = 0, columns = 0;
    std::vector<std::string> cells;  // rows * columns, one character each
    int row = 0, column = 0;
    bool wrap_pending = false;  // a character was written in the last column
    std::string unknown;
};

void screen_start(Screen *s, int rows, int columns) {
    s->rows = rows;
    s->columns = columns;
    s->cells.assign((size_t)rows * columns, " ");
}

std::string &screen_cell(Screen *s, int row, int column) { return s->cells[(size_t)row * s->columns + column]; }

void screen_clear(Screen *s, int from_row, int from_column, int to_row, int to_column) {
    for (int r = from_row; r <= to_row; r++)
        for (int k = r == from_row ? from_column : 0; k <= (r == to_row ? to_column : s->columns - 1); k++)
            screen_cell(s, r, k) = " ";
}

void screen_line_feed(Screen *s) {
    if (s->row + 1 < s->rows) {
        s->row++;
        return;
    }
    s->cells.erase(s->cells.begin(), s->cells.begin() + s->columns);
    s->cells.insert(s->cells.end(), (size_t)s->columns, " ");
}

int clamp(int v, int low, int high) { return v < low ? low : v > high ? high : v; }

// One ESC [ sequence, from the byte after the "[": answers the offset past it.
size_t screen_sequence(Screen *s, const std::string &b, size_t i) {
    size_t start = i;
    std::vector<int> n(1, -1);
    bool plain = true;  // only digits and ";" among the parameter bytes
    while (i < b.size() && b[i] >= 0x30 && b[i] <= 0x3f) {
        if (b[i] == ';') n.push_back(-1);
        else if (b[i] >= '0' && b[i] <= '9') n.back() = (n.back() < 0 ? 0 : n.back()) * 10 + (b[i] - '0');
        else plain = false;
        if (n.back() > TERMINAL_SIZE_MAX) n.back() = TERMINAL_SIZE_MAX;
        i++;
    }
    if (i >= b.size() || !plain || b[i] < 0x40 || b[i] > 0x7e) {
        if (i < b.size()) i++;
        s->unknown += " ESC[" + b.substr(start, i - start);
        return i;
    }
    char final = b[i++];
    int n1 = n[0] < 0 ? 1 : n[0], n0 = n[0] < 0 ? 0 : n[0];
    s->wrap_pending = false;
    switch (final) {
    case 'A': s->row = clamp(s->row - n1, 0, s->rows - 1); break;
    case 'B': s->row = clamp(s->row + n1, 0, s->rows - 1); break;
    case 'C': s->column = clamp(s->column + n1, 0, s->columns - 1); break;
    case 'D': s->column = clamp(s->column - n1, 0, s->columns - 1); break;
    case 'H':
        s->row = clamp(n1 - 1, 0, s->rows - 1);
        s->column = clamp((n.size() > 1 && n[1] > 0 ? n[1] : 1) - 1, 0, s->columns - 1);
        break;
    case 'K':
        if (n0 == 0) screen_clear(s, s->row, s->column, s->row, s->columns - 1);
        else if (n0 == 1) screen_clear(s, s->row, 0, s->row, s->column);
        else screen_clear(s, s->row, 0, s->row, s->columns - 1);
        break;
    case 'J':
        if (n0 == 0) screen_clear(s, s->row, s->column, s->rows - 1, s->columns - 1);
        else if (n0 == 1) screen_clear(s, 0, 0, s->row, s->column);
        else screen_clear(s, 0, 0, s->rows - 1, s->columns - 1);
        break;
    case 'm': break;
    default: s->unknown += " ESC[" + b.substr(start, i - start);
    }
    return i;
}

void screen_play(Screen *s, const std::string &b) {
    for (size_t i = 0; i < b.size();) {
        unsigned char c = (unsigned char)b[i++];
        switch (c) {
        case '\r': s->column = 0; s->wrap_pending = false; break;
        case '\n': screen_line_feed(s); s->wrap_pending = false; break;
        case '\b':
            if (s->column > 0) s->column--;
            s->wrap_pending = false;
            break;
        case '\a': break;
        case '\t': s->column = clamp((s->column / 8 + 1) * 8, 0, s->columns - 1); break;
        case 0x1b:
            if (i < b.size() && b[i] == '[') i = screen_sequence(s, b, i + 1);
            else s->unknown += " ESC" + b.substr(i, 1), i++;
            break;
        default:
            if (c >= 0x80 && c < 0xc0) {
                int k = s->wrap_pending || s->column == 0 ? s->column : s->column - 1;
                screen_cell(s, s->row, k) += (char)c;
            } else if (c < 0x20 || c == 0x7f) {
                char hex[8];
                snprintf(hex, sizeof hex, " \\x%02x", c);
                s->unknown += hex;
            } else {
                if (s->wrap_pending) {
                    s->column = 0;
                    screen_line_feed(s);
                    s->wrap_pending = false;
                }
                screen_cell(s, s->row, s->column) = std::string(1, (char)c);
                if (s->column + 1 < s->columns) s->column++;
                else s->wrap_pending = true;
            }
        }
    }
}

std::string screen_text(Screen *s) {
    std::vector<std::string> lines;
    for (int r = 0; r < s->rows; r++) {
        std::string l;
        for (int k = 0; k < s->columns; k++) l += screen_cell(s, r, k);
        while (!l.empty() && l.back() == ' ') l.pop_back();
        lines.push_back(l);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::string r;
    for (const std::string &l : lines) r += l + "\n";
    char cursor[64];
    snprintf(cursor, sizeof cursor, "cursor %d,%d\n", s->row + 1, s->column + 1);
    r += cursor;
    if (!s->unknown.empty()) r += "unknown:" + s->unknown + "\n";
    return r;
}

// A pseudo-terminal for a case: the master side that the runner reads and
// types into, and the slave side for the program, in the modes of a
// freshly opened terminal and the case's size.
struct Terminal {
    int master = -1, slave = -1;
    struct termios before;
    std::string received;  // every byte the terminal sent to the master side
    bool keys_sent = false;
    bool closed = false;  // the slave side is closed: nothing more will come
};

bool open_terminal(const Case &c, Terminal *t) {
    t->master = posix_openpt(O_RDWR | O_NOCTTY);
    if (t->master < 0 || grantpt(t->master) != 0 || unlockpt(t->master) != 0) return false;
    const char *name = ptsname(t->master);
    if (!name) return false;
    t->slave = open(name, O_RDWR | O_NOCTTY);
    struct termios m;
    if (t->slave < 0 || tcgetattr(t->slave, &m) != 0) return false;
    m.c_iflag = ICRNL | IXON | BRKINT | IMAXBEL;
    m.c_oflag = OPOST | ONLCR;
    m.c_cflag = (m.c_cflag & CBAUD) | CS8 | CREAD | HUPCL;
    m.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    struct winsize ws;
    memset(&ws, 0, sizeof ws);
    if (!c.unsized) {
        ws.ws_col = (unsigned short)c.columns;
        ws.ws_row = (unsigned short)c.rows;
    }
    if (tcsetattr(t->slave, TCSANOW, &m) != 0 || ioctl(t->slave, TIOCSWINSZ, &ws) != 0) return false;
    return tcgetattr(t->slave, &t->before) == 0;
}

bool write_keys(Terminal *t, const std::string &keys) {
    t->keys_sent = true;
    size_t done = 0;
    while (done < keys.size()) {
        ssize_t n = write(t->master, keys.data() + done, keys.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

// How long the echo of early keys may take to begin (the line discipline
// works apart from the writer, later on a loaded machine), and the quiet
// after which it has all come.
static const int EARLY_ECHO_MS = 5000;
static const int EARLY_ECHO_REST_MS = 20;

// Waits up to WAIT_MS for what the terminal sends and keeps it; types the
// keys once the program reads the terminal out of canonical mode.  The
// modes of the slave side are asked through the master side, which
// answers for its slave.
void pump_terminal(const Case &c, Terminal *t, int wait_ms) {
    if (!t->keys_sent && c.terminal == TERMINAL_ALL) {
        struct termios now;
        if (tcgetattr(t->master, &now) == 0 && !(now.c_lflag & ICANON) && !write_keys(t, c.stdin_data))
            fprintf(stderr, "  cannot type the keys: %s\n", strerror(errno));
    }
    struct pollfd p = {t->master, POLLIN, 0};
    if (t->closed || poll(&p, 1, wait_ms) <= 0) return;
    char buf[4096];
    ssize_t n = read(t->master, buf, sizeof buf);
    if (n > 0) t->received.append(buf, (size_t)n);
    else if (n == 0 || errno != EINTR) t->closed = true;  // EIO: no slave side open any more
}

// The parts of the terminal's modes that differ from those before the
// program ran, or "".
std::string changed_modes(const Terminal *t) {
    struct termios after;
    if (tcgetattr(t->master, &after) != 0) return " (cannot be read)";
    std::string r;
    if (after.c_iflag != t->before.c_iflag) r += " input";
    if (after.c_oflag != t->before.c_oflag) r += " output";
    if (after.c_cflag != t->before.c_cflag) r += " control";
    if (after.c_lflag != t->before.c_lflag) r += " local";
    if (memcmp(after.c_cc, t->before.c_cc, sizeof after.c_cc) != 0) r += " characters";
    return r;
}

bool run_case(const char *prog, const Case &c) {
    char tmpl[] = "/tmp/casetool.XXXXXX";
    if (!mkdtemp(tmpl)) { perror("mkdtemp"); return false; }
    std::string root = tmpl;
    std::string work = root + "/work";
    mkdirs(work);
    for (const std::string &d : c.dirs) mkdirs(work + "/" + d);
    for (const auto &t : c.trees) {
        mkdirs(work + "/" + t.second);
        std::string cmd = "cp -R '" + t.first + "/.' '" + work + "/" + t.second + "'";
        if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "  cannot copy tree %s\n", t.first.c_str());
            remove_tree(root);
            return false;
        }
    }
    for (const Blob &b : c.files)
        if (!write_file(work + "/" + b.name, b.data)) {
            fprintf(stderr, "  cannot write fixture %s\n", b.name.c_str());
            remove_tree(root);
            return false;
        }
    if (!write_file(root + "/stdin", c.stdin_data)) {
        fprintf(stderr, "  cannot write the standard input\n");
        remove_tree(root);
        return false;
    }

    // Writers for the named pipes and the piped standard input run as
    // processes of their own, so that the program reads them as it would
    // read any producer; they are killed when the case ends.
    std::vector<pid_t> feeders;
    for (const Blob &f : c.fifos) {
        std::string at = work + "/" + f.name;
        if (mkfifo(at.c_str(), 0644) != 0) {
            fprintf(stderr, "  cannot make fifo %s: %s\n", f.name.c_str(), strerror(errno));
            remove_tree(root);
            return false;
        }
        pid_t w = start_feeder(f.data, at.c_str(), -1, -1);
        if (w > 0) feeders.push_back(w);
    }
    int pipe_in[2] = {-1, -1};
    if (c.in_mode.mode == STREAM_PIPE) {
        if (pipe(pipe_in) != 0) { perror("pipe"); remove_tree(root); return false; }
        pid_t w = start_feeder(c.stdin_data, nullptr, pipe_in[1], pipe_in[0]);
        if (w > 0) feeders.push_back(w);
        close(pipe_in[1]);
    }

    Terminal term;
    if (c.terminal != TERMINAL_NONE && !open_terminal(c, &term)) {
        fprintf(stderr, "  cannot open a terminal: %s\n", strerror(errno));
        remove_tree(root);
        return false;
    }
    bool typed_in = c.terminal == TERMINAL_ALL || c.terminal == TERMINAL_STDIN;
    bool shown_out = c.terminal == TERMINAL_ALL || c.terminal == TERMINAL_STDOUT;

    // The slave side is open, so the line discipline takes the early keys
    // and echoes them.  It does so a moment after the write, all keys of the
    // one write at once, so the program starts only after their echo has
    // come back (or after EARLY_ECHO_MS, for keys that echo nothing): its
    // first output can then never come before the echo.
    if (c.early) {
        if (!write_keys(&term, c.stdin_data)) fprintf(stderr, "  cannot type the keys: %s\n", strerror(errno));
        pump_terminal(c, &term, EARLY_ECHO_MS);
        for (size_t seen = 0; term.received.size() > seen;) {
            seen = term.received.size();
            pump_terminal(c, &term, EARLY_ECHO_REST_MS);
        }
    }

    pid_t pid = fork();
    if (pid < 0) { perror("fork"); remove_tree(root); return false; }
    if (pid == 0) {
        if (chdir(work.c_str()) != 0) _exit(126);
        if (c.terminal != TERMINAL_NONE) {
            close(term.master);
            if (setsid() < 0 || ioctl(term.slave, TIOCSCTTY, 0) != 0) _exit(126);
        }
        int in = typed_in ? dup(term.slave)
                 : c.in_mode.mode == STREAM_PIPE ? pipe_in[0]
                                                 : open((root + "/stdin").c_str(), O_RDONLY);
        int out = shown_out ? dup(term.slave) : open_output(c.out_mode, root + "/stdout");
        int err = shown_out ? dup(term.slave) : open_output(c.err_mode, root + "/stderr");
        if (term.slave >= 0) close(term.slave);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        close(in);
        close(out);
        close(err);
        if (c.in_mode.mode == STREAM_CLOSED) close(0);
        if (c.out_mode.mode == STREAM_CLOSED) close(1);
        if (c.err_mode.mode == STREAM_CLOSED) close(2);
        const struct {
            int resource;
            long limit;
        } limits[] = {{RLIMIT_STACK, c.stack}, {RLIMIT_FSIZE, c.fsize}};
        for (const auto &l : limits) {
            if (l.limit <= 0) continue;
            struct rlimit rl;
            if (getrlimit(l.resource, &rl) != 0) _exit(126);
            rl.rlim_cur = (rlim_t)l.limit;
            if (rl.rlim_max != RLIM_INFINITY && rl.rlim_cur > rl.rlim_max) rl.rlim_cur = rl.rlim_max;
            if (setrlimit(l.resource, &rl) != 0) _exit(126);
        }
        setenv("LC_ALL", "C", 1);
        for (const std::string &e : c.env) {
            size_t eq = e.find('=');
            if (eq != std::string::npos) setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        std::vector<std::string> words;
        words.push_back(prog);
        for (const std::string &a : c.args) words.push_back(a == "@PROG@" ? std::string(prog) : a);
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        execv(prog, argv.data());
        _exit(127);
    }
    if (pipe_in[0] >= 0) close(pipe_in[0]);
    if (term.slave >= 0) close(term.slave);
    if (c.terminal == TERMINAL_STDIN && !term.keys_sent && !write_keys(&term, c.stdin_data))
        fprintf(stderr, "  cannot type the keys: %s\n", strerror(errno));

    int wst = 0;
    bool timed_out = false;
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool exited = false;
    for (;;) {
        if (!exited) {
            pid_t r = waitpid(pid, &wst, WNOHANG);
            exited = r == pid || (r < 0 && errno != EINTR);
        }
        // A terminal is read until its slave side is closed, after the
        // program has ended, so that no output still on its way is lost.
        if (exited && (c.terminal == TERMINAL_NONE || term.closed)) break;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= c.timeout) {
            if (!exited) {
                kill(pid, SIGKILL);
                waitpid(pid, &wst, 0);
            }
            timed_out = true;
            break;
        }
        if (c.terminal != TERMINAL_NONE) pump_terminal(c, &term, 2);
        else usleep(2000);
    }

    for (pid_t w : feeders) {
        kill(w, SIGKILL);
        waitpid(w, nullptr, 0);
    }

    bool ok = true;
    if (timed_out) {
        fprintf(stderr, "  killed after %d s\n", c.timeout);
        ok = false;
    }
    std::string out, err;
    read_file((root + "/stdout").c_str(), &out);
    read_file((root + "/stderr").c_str(), &err);
    if (shown_out) {
        if (c.has_out) ok = compare("terminal output", c.out, term.received) && ok;
        if (c.has_screen) {
            Screen screen;
            screen_start(&screen, c.rows, c.columns);
            screen_play(&screen, term.received);
            ok = compare("screen", c.screen, screen_text(&screen)) && ok;
        }
    } else {
        if (c.out_mode.mode == STREAM_CAPTURED) ok = compare("stdout", c.out, out) && ok;
        if (c.err_mode.mode == STREAM_CAPTURED) ok = compare("stderr", c.err, err) && ok;
    }
    if (c.terminal != TERMINAL_NONE) {
        std::string changed = changed_modes(&term);
        if (!changed.empty()) {
            fprintf(stderr, "  terminal modes not restored:%s\n", changed.c_str());
            ok = false;
        }
        close(term.master);
    }
    int status = WIFEXITED(wst) ? WEXITSTATUS(wst) : 128 + WTERMSIG(wst);
    if (!timed_out && status != c.status) {
        fprintf(stderr, "  exit status %d, expected %d\n", status, c.status);
        ok = false;
    }
    for (const Blob &b : c.expect_files) {
        std::string got;
        if (!read_file((work + "/" + b.name).c_str(), &got)) {
            fprintf(stderr, "  expected file %s is missing\n", b.name.c_str());
            ok = false;
        } else {
            ok = compare(b.name.c_str(), b.data, got) && ok;
        }
    }
    for (const std::string &m : c.expect_missing) {
        struct stat st;
        if (stat((work + "/" + m).c_str(), &st) == 0) {
            fprintf(stderr, "  file %s exists but should not\n", m.c_str());
            ok = false;
        }
    }
    remove_tree(root);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: casetool PROGRAM TABLE.cases [CASE-NAME]\n");
        return 2;
    }
    // The cases run in scratch directories: name the program absolutely.
    char prog[4096];
    if (!realpath(argv[1], prog)) {
        fprintf(stderr, "casetool: no program %s\n", argv[1]);
        return 2;
    }
    std::vector<Case> cases;
    if (!parse_table(argv[2], &cases)) return 2;
    if (cases.empty()) {
        fprintf(stderr, "casetool: %s holds no case\n", argv[2]);
        return 2;
    }
    int failed = 0, ran = 0;
    for (const Case &c : cases) {
        if (argc > 3 && c.title != argv[3]) continue;
        ran++;
        if (!run_case(prog, c)) {
            fprintf(stderr, "FAIL %s:%d: %s\n", argv[2], c.line, c.title.c_str());
            failed++;
        }
    }
    if (ran == 0) {
        fprintf(stderr, "casetool: no case named '%s' in %s\n", argv[3], argv[2]);
        return 2;
    }
    printf("%d of %d cases passed in %s\n", ran - failed, ran, argv[2]);
    return failed ? 1 : 0;
}
