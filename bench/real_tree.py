#!/usr/bin/env python3
"""Preprocesses every .c file of real C source trees, one process per file,
with one or more builds of vok and with the peers, and prints the summed
wall time and (with --count) the summed instruction counts side by side.

real_tree.py [--count] [--rounds N] [--jobs N] [--peers LIST] [--options OPTS]
             [--work DIR] [--all-files] (--tree DIR | --trees DIR)... VOK [VOK...]

  --tree DIR     one tree (its top is an include directory of each file)
  --trees DIR    every subdirectory of DIR is a tree (as `apt-get source`
                 leaves them, e.g. build/bench/real-src)
  --peers LIST   comma-separated, of gcc, clang, tcc; "none" for none
                 (default tcc)
  --options OPTS vok's options, split at blanks (default -P)
  --rounds N     timed rounds (default 3; 0: instruction counts only)
  --count        also the instructions of each run, under callgrind, the
                 runs spread over --jobs processes (default: the cores)
  --all-files    keep the files on which a peer stops at an error (left
                 out by default, see survey)

Data flow: the trees' .c files are listed in a fixed order; each tree gets
a directory of stand-in headers (see make_stand_ins), so that the peers do
not stop at the first missing header.  Each file is run by each command
with -I of its own directory, of the tree's top and of the stand-ins: first
once untimed, for the size of its output and to leave out the files on
which a peer stops at an error (see survey); then in the timed rounds,
output to /dev/null, file by file, the commands' order reversed every
other file so that no command always runs first.  A command's total is the
median over the rounds of its summed wall time.  The counts are the
instructions of every process of a run (gcc's driver starts cc1), summed
over the files.

The same code gives `make bench` its real-code line: bench.py calls
bench_line, which fetches the trees with `apt-get source` unless
BENCH_TREE names them.
"""
import concurrent.futures
import glob
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# Peers of vok, run as black boxes: short name, Debian package, options.
# The same options as the generated-input lines of bench.py.
PEERS = {
    "gcc": ("gcc", ["-E", "-P", "-undef", "-nostdinc"]),
    "clang": ("clang", ["-E", "-P", "-undef", "-nostdinc"]),
    "tcc": ("tcc", ["-E", "-P", "-nostdinc"]),
}
PEER_ORDER = ("tcc", "gcc", "clang")
DEFAULT_STANDALONE_PEERS = ("tcc",)
DEFAULT_VOK_OPTIONS = ["-P"]
DEFAULT_ROUNDS = 3

# The source packages make bench fetches when BENCH_TREE is not given:
# small enough for a short run, and real code with comments, guarded
# headers and false groups.
DEFAULT_PACKAGES = ("zlib", "lua5.4")

# Stand-ins of the standard headers whose macros real code tests in #if
# (lua's luaconf.h stops with #error without LLONG_MAX): the values of
# x86-64 Linux (LP64), written as plain constants, long long's with the
# suffix of long (of the same width there), which every peer reads in #if.
LIMIT_MACROS = {
    "limits.h": [
        ("CHAR_BIT", "8"), ("SCHAR_MIN", "(-128)"), ("SCHAR_MAX", "127"), ("UCHAR_MAX", "255"),
        ("CHAR_MIN", "(-128)"), ("CHAR_MAX", "127"), ("MB_LEN_MAX", "16"),
        ("SHRT_MIN", "(-32768)"), ("SHRT_MAX", "32767"), ("USHRT_MAX", "65535"),
        ("INT_MIN", "(-2147483647-1)"), ("INT_MAX", "2147483647"), ("UINT_MAX", "4294967295U"),
        ("LONG_MIN", "(-9223372036854775807L-1)"), ("LONG_MAX", "9223372036854775807L"),
        ("ULONG_MAX", "18446744073709551615UL"),
        ("LLONG_MIN", "(-9223372036854775807L-1)"), ("LLONG_MAX", "9223372036854775807L"),
        ("ULLONG_MAX", "18446744073709551615UL"),
    ],
    "stdint.h": [
        ("INT8_MAX", "127"), ("INT16_MAX", "32767"), ("INT32_MAX", "2147483647"),
        ("INT64_MAX", "9223372036854775807L"), ("UINT8_MAX", "255"), ("UINT16_MAX", "65535"),
        ("UINT32_MAX", "4294967295U"), ("UINT64_MAX", "18446744073709551615UL"),
        ("INTPTR_MAX", "9223372036854775807L"), ("UINTPTR_MAX", "18446744073709551615UL"),
        ("INTMAX_MAX", "9223372036854775807L"), ("UINTMAX_MAX", "18446744073709551615UL"),
        ("SIZE_MAX", "18446744073709551615UL"), ("PTRDIFF_MAX", "9223372036854775807L"),
    ],
}

INCLUDE_LINE = re.compile(rb'^[ \t]*#[ \t]*include(?:_next)?[ \t]*[<"]([^>"\n]+)[>"]', re.M)
SOURCE_SUFFIXES = (".c", ".h")
COLLECTED = re.compile(r"Collected : (\d+)")
APT_SOURCES = "/etc/apt/sources.list"
APT_SOURCES_DIR = "/etc/apt/sources.list.d"
ADDED_DEB_SRC = os.path.join(APT_SOURCES_DIR, "vok-bench-deb-src.sources")
LABEL_WIDTH = 34


class Cmd:
    """One preprocessor and what its runs over the trees gave."""

    def __init__(self, label, argv, is_vok):
        self.label = label
        self.argv = argv            # the program and its options, before -I
        self.is_vok = is_vok
        self.round_totals = []      # summed wall seconds, one per round
        self.instructions = None    # summed over the files, with --count
        self.out_bytes = None       # output summed over the files (survey)
        self.failed = set()         # files that ended with a non-zero status
        self.killed = []            # (file, signal) of runs ended by a signal

    def total(self):
        return statistics.median(self.round_totals) if self.round_totals else None


class Tree:
    def __init__(self, top, stand_ins):
        self.top = top
        self.stand_ins = stand_ins  # directory of stand-in headers
        self.files = c_files(top)
        self.all_files = len(self.files)


def c_files(top):
    """The .c files of the tree, hidden directories (quilt's .pc/ copies of
    patched files) left out."""
    out = []
    for d, dirs, files in os.walk(top):
        dirs[:] = sorted(n for n in dirs if not n.startswith("."))
        for n in sorted(files):
            if n.endswith(".c"):
                out.append(os.path.join(d, n))
    return out


def included_names(top):
    """Every name of a #include <...> or "..." in the tree's sources."""
    names = set()
    for d, dirs, files in os.walk(top):
        dirs[:] = [n for n in dirs if not n.startswith(".")]
        for n in files:
            if n.endswith(SOURCE_SUFFIXES):
                with open(os.path.join(d, n), "rb") as f:
                    for m in INCLUDE_LINE.finditer(f.read()):
                        names.add(m.group(1).decode("latin-1"))
    return names


def safe_name(name):
    """Whether name, put under the stand-in directory, stays inside it."""
    parts = name.split("/")
    return not name.startswith("/") and ".." not in parts and "" not in parts and "." not in parts


def make_stand_ins(top, where):
    """Fills the directory where with a stand-in for every name the tree
    includes: the name of a file of the tree (by its path's end, the
    shortest such path) becomes a symbolic link to that file,
    limits.h and stdint.h their limit macros (LIMIT_MACROS), any other
    name (system headers, a configure-made config.h) an empty file.  Searched last, a stand-in is read only where the name is not
    found in the file's own directory or the tree's top, which is where
    gcc and tcc would otherwise stop at the first missing header while vok
    and clang go on; with the stand-ins each preprocessor reads each file
    to its end.  Returns where."""
    if os.path.isdir(where):
        shutil.rmtree(where)
    os.makedirs(where)
    by_end = {}
    for d, dirs, files in os.walk(top):
        dirs[:] = [n for n in dirs if not n.startswith(".")]
        for n in files:
            path = os.path.join(d, n)
            rel = os.path.relpath(path, top).split(os.sep)
            for i in range(len(rel)):
                key = "/".join(rel[i:])
                if key not in by_end or len(path) < len(by_end[key]):
                    by_end[key] = path
    for name in sorted(included_names(top)):
        if not safe_name(name):
            continue
        path = os.path.join(where, *name.split("/"))
        if os.path.isdir(path):
            continue    # both a header and a directory of headers: left out
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if name in by_end:
            os.symlink(by_end[name], path)
            continue
        with open(path, "w") as f:
            for macro, value in LIMIT_MACROS.get(name, []):
                f.write("#define %s %s\n" % (macro, value))
    return where


def include_args(tree, path):
    return ["-I", os.path.dirname(path), "-I", tree.top, "-I", tree.stand_ins]


def spawn_quiet(argv, out=os.devnull):
    """Runs argv with stdin and stderr on /dev/null, stdout into the file
    out; returns (wall seconds, wait status)."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    return time.perf_counter() - start, status


def note_status(cmd, path, status):
    if os.WIFSIGNALED(status):
        cmd.killed.append((path, os.WTERMSIG(status)))
    elif os.waitstatus_to_exitcode(status) != 0:
        cmd.failed.add(path)


def time_rounds(cmds, trees, rounds):
    turn = 0
    for r in range(rounds):
        totals = [0.0] * len(cmds)
        for tree in trees:
            for path in tree.files:
                order = list(range(len(cmds)))
                if turn % 2:
                    order.reverse()
                turn += 1
                for i in order:
                    secs, status = spawn_quiet(cmds[i].argv + include_args(tree, path) + [path])
                    totals[i] += secs
                    note_status(cmds[i], path, status)
        for i, cmd in enumerate(cmds):
            cmd.round_totals.append(totals[i])


def count_one(argv, scratch):
    """Instructions of every process of one run of argv under callgrind."""
    logs = tempfile.mkdtemp(dir=scratch)
    try:
        full = ["valgrind", "--tool=callgrind", "--trace-children=yes",
                "--callgrind-out-file=/dev/null",
                "--log-file=" + os.path.join(logs, "%p")] + argv
        subprocess.call(full, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
        total = 0
        seen = 0
        for n in os.listdir(logs):
            with open(os.path.join(logs, n)) as f:
                for m in COLLECTED.finditer(f.read()):
                    total += int(m.group(1))
                    seen += 1
        return total if seen else None
    finally:
        shutil.rmtree(logs)


def count_all(cmds, trees, jobs, scratch):
    """Fills each command's instructions; returns the runs that gave no
    count (valgrind itself failed), as "label file"."""
    jobs_list = []
    for cmd in cmds:
        cmd.instructions = 0
        for tree in trees:
            for path in tree.files:
                jobs_list.append((cmd, path, cmd.argv + include_args(tree, path) + [path]))
    missing = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        results = pool.map(lambda j: count_one(j[2], scratch), jobs_list)
        for (cmd, path, _), n in zip(jobs_list, results):
            if n is None:
                missing.append("%s %s" % (cmd.label, path))
            else:
                cmd.instructions += n
    return missing


def find_peer_cmds(names, report):
    cmds = []
    for name in names:
        package, options = PEERS[name]
        path = shutil.which(name)
        if path:
            cmds.append(Cmd(" ".join([name] + options), [path] + options, False))
        else:
            report("peer %s: not installed (Debian package %s), skipped" % (name, package))
    return cmds


def survey(cmds, trees, jobs, scratch, keep_all):
    """One untimed run of each command on each file, spread over jobs
    processes, its output kept for its size.  Unless keep_all, the files
    on which a peer ends with a non-zero status are then left out of each
    tree: gcc and tcc stop at the first missing header and tcc at any
    error, while vok reports the error and goes on to the end, so on such
    a file a peer would be timed on less work than vok.  Each command's
    out_bytes is then its output summed over the files kept: preprocessors
    that predefine other macros take other branches, and the sizes show
    how far their work differs.  Returns, per peer label, the files it
    made leave out."""
    jobs_list = [(cmd, tree, path) for tree in trees for path in tree.files for cmd in cmds]
    stopped = {cmd.label: 0 for cmd in cmds if not cmd.is_vok}
    bad = set()
    sizes = {}

    def run(job):
        cmd, tree, path = job
        fd, out = tempfile.mkstemp(dir=scratch)
        os.close(fd)
        try:
            status = spawn_quiet(cmd.argv + include_args(tree, path) + [path], out)[1]
            return status, os.path.getsize(out)
        finally:
            os.remove(out)

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for (cmd, tree, path), (status, size) in zip(jobs_list, pool.map(run, jobs_list)):
            sizes[(cmd, path)] = size
            if status != 0 and not cmd.is_vok:
                stopped[cmd.label] += 1
                if not keep_all:
                    bad.add(path)
    for tree in trees:
        tree.files = [p for p in tree.files if p not in bad]
    for cmd in cmds:
        cmd.out_bytes = sum(sizes[(cmd, p)] for tree in trees for p in tree.files)
    return {} if keep_all else stopped


def measure(vok_cmds, peer_cmds, trees, rounds, count, jobs, scratch):
    """Runs everything; returns the runs that gave no instruction count."""
    cmds = vok_cmds + peer_cmds
    if rounds:
        time_rounds(cmds, trees, rounds)
    if count:
        return count_all(cmds, trees, jobs, scratch)
    return []


def tree_summary(trees, stopped):
    """(number of files measured, a line that describes them)."""
    files = sum(len(t.files) for t in trees)
    size = sum(os.path.getsize(p) for t in trees for p in t.files)
    names = ", ".join(os.path.basename(t.top.rstrip("/")) for t in trees)
    left = sum(t.all_files for t in trees) - files
    text = "%s; %d .c files, %.1f MB" % (names, files, size / 1048576.0)
    if left:
        text += " (%d more left out, a peer stops there at an error: %s)" % (
            left, ", ".join("%s %d" % (k.split()[0], v) for k, v in stopped.items() if v))
    return files, text


def ratio_text(a, b):
    if a is None or b is None or b <= 0:
        return "-"
    return "%.2f" % (a / b)


def print_table(vok_cmds, peer_cmds, nfiles, out):
    """One row per command: summed wall seconds, milliseconds per file,
    summed instructions, then for each vok row its ratio to each other
    command, wall first, instructions second."""
    cmds = vok_cmds + peer_cmds
    counted = any(c.instructions is not None for c in cmds)
    out("%-*s %9s %8s %10s %8s  %s" % (LABEL_WIDTH, "what", "total s", "ms/file", "M instr",
                                       "out KB", "ratio to each other command: wall%s"
                                       % (", instructions" if counted else "")))
    for cmd in cmds:
        total = cmd.total()
        secs = "%9.3f" % total if total is not None else "%9s" % "-"
        per = "%8.2f" % (1000.0 * total / nfiles) if total is not None and nfiles else "%8s" % "-"
        ins = "%10.2f" % (cmd.instructions / 1e6) if cmd.instructions is not None else "%10s" % "-"
        kb = "%8d" % (cmd.out_bytes // 1024) if cmd.out_bytes is not None else "%8s" % "-"
        tail = []
        if cmd.is_vok:
            for other in cmds:
                if other is not cmd:
                    name = other.label if other.is_vok else other.label.split()[0]
                    pair = [ratio_text(total, other.total())]
                    if cmd.instructions is not None:
                        pair.append(ratio_text(cmd.instructions, other.instructions))
                    tail.append("%s %s" % (name, " ".join(pair)))
        out(("%-*s %s %s %s %s  %s" % (LABEL_WIDTH, "  " + cmd.label, secs, per, ins, kb,
                                       "  ".join(tail))).rstrip())
    statuses = ["%s %d" % (c.label.split()[0] if not c.is_vok else c.label, len(c.failed)) for c in cmds]
    out("  files ending with a non-zero status: " + ", ".join(statuses))


def vok_label(path, options, all_paths):
    """The row label of a vok build: its path when several are compared."""
    shown = path if len(all_paths) > 1 else os.path.basename(path)
    return " ".join([shown] + options)


def trees_from(work, tops):
    trees = []
    for i, top in enumerate(tops):
        top = os.path.abspath(top)
        where = os.path.join(work, "stand-ins", "%d-%s" % (i, os.path.basename(top.rstrip("/"))))
        trees.append(Tree(top, make_stand_ins(top, where)))
    return trees


def subtrees(parent):
    return sorted(os.path.join(parent, n) for n in os.listdir(parent)
                  if os.path.isdir(os.path.join(parent, n)) and not n.startswith("."))


# ----------------------------------------------------------------------
# Fetching trees for make bench
# ----------------------------------------------------------------------

def apt_source_files():
    files = [APT_SOURCES] if os.path.exists(APT_SOURCES) else []
    files += sorted(glob.glob(os.path.join(APT_SOURCES_DIR, "*.list")))
    files += sorted(glob.glob(os.path.join(APT_SOURCES_DIR, "*.sources")))
    return files


def deb_src_configured():
    for path in apt_source_files():
        with open(path, errors="replace") as f:
            text = f.read()
        if path.endswith(".sources"):
            if re.search(r"^Types:.*\bdeb-src\b", text, re.M):
                return True
        elif re.search(r"^\s*deb-src\s", text, re.M):
            return True
    return False


def add_deb_src():
    """Writes a deb-src twin of every deb entry into ADDED_DEB_SRC (as
    root); returns an error text or ''."""
    stanzas = []
    for path in apt_source_files():
        with open(path, errors="replace") as f:
            text = f.read()
        if path.endswith(".sources"):
            for block in re.split(r"\n\s*\n", text):
                if re.search(r"^Types:(.*\s)?deb(\s|$)", block, re.M):
                    stanzas.append(re.sub(r"^Types:.*$", "Types: deb-src", block.strip(), flags=re.M))
        else:
            for line in text.splitlines():
                m = re.match(r"^\s*deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.+)$", line)
                if m:
                    stanzas.append("Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s"
                                   % (m.group(1), m.group(2), m.group(3).strip()))
    if not stanzas:
        return "no deb entry in the apt sources to make a deb-src entry from"
    with open(ADDED_DEB_SRC, "w") as f:
        f.write("\n\n".join(stanzas) + "\n")
    if subprocess.call(["apt-get", "update", "-qq"], stdout=subprocess.DEVNULL) != 0:
        return "apt-get update failed after adding " + ADDED_DEB_SRC
    return ""


def fetch_trees(work, packages, install):
    """The unpacked sources of packages under WORK/real-src, fetched with
    apt-get source unless a complete earlier fetch of the same packages is
    there.  Returns (list of tree tops, '') or (None, why not)."""
    dest = os.path.join(work, "real-src")
    stamp = os.path.join(dest, "stamp")
    wanted = " ".join(packages) + "\n"
    if os.path.exists(stamp):
        with open(stamp) as f:
            if f.read() == wanted:
                return subtrees(dest), ""
    if not shutil.which("apt-get"):
        return None, "apt-get is not there; give the trees with BENCH_TREE=DIR[:DIR...]"
    if not shutil.which("dpkg-source"):
        return None, "apt-get source needs dpkg-source (Debian package dpkg-dev)"
    if not deb_src_configured():
        if not install or os.geteuid() != 0:
            return None, ("no deb-src entry in the apt sources: add one (or run as root with "
                          "BENCH_INSTALL=1, which adds %s), or give the trees with "
                          "BENCH_TREE=DIR[:DIR...]" % ADDED_DEB_SRC)
        why = add_deb_src()
        if why:
            return None, why
    if os.path.isdir(dest):
        shutil.rmtree(dest)
    os.makedirs(dest)
    log = os.path.join(work, "real-src.log")
    with open(log, "wb") as f:
        status = subprocess.call(["apt-get", "source", "-qq"] + list(packages), cwd=dest,
                                 stdout=f, stderr=subprocess.STDOUT)
    if status != 0:
        return None, "apt-get source %s failed, see %s" % (" ".join(packages), log)
    with open(stamp, "w") as f:
        f.write(wanted)
    return subtrees(dest), ""


def bench_line(build, work, rounds, base, failures):
    """make bench's real-code line: vok (and the earlier build base, or
    None) beside gcc, clang and tcc over BENCH_TREE's trees or the fetched
    DEFAULT_PACKAGES; with BENCH_COUNT=1 and valgrind, the instruction
    counts too.  A run of vok ended by a signal is added to failures; a
    tree that cannot be had skips the line with the reason."""
    given = os.environ.get("BENCH_TREE", "")
    print()
    if given:
        tops = [t for t in given.split(":") if t]
        for t in tops:
            if not os.path.isdir(t):
                failures.append("BENCH_TREE: %r is not a directory" % t)
                return
    else:
        tops, why = fetch_trees(work, DEFAULT_PACKAGES, os.environ.get("BENCH_INSTALL", "0") == "1")
        if tops is None:
            print("vok, real C: skipped: " + why)
            return
    trees = trees_from(work, tops)
    count = os.environ.get("BENCH_COUNT", "0") == "1"
    if count and not shutil.which("valgrind"):
        print("vok, real C: valgrind not installed (Debian package valgrind), no instruction counts")
        count = False
    voks = [os.path.join(build, "vok")] + ([base] if base else [])
    vok_cmds = [Cmd(("base " if p == base else "") + " ".join(["vok"] + DEFAULT_VOK_OPTIONS),
                    [p] + DEFAULT_VOK_OPTIONS, True) for p in voks]
    peer_cmds = find_peer_cmds(PEER_ORDER, print)
    jobs = os.cpu_count() or 1
    files, text = tree_summary(trees, survey(vok_cmds + peer_cmds, trees, jobs, work, False))
    missing = measure(vok_cmds, peer_cmds, trees, rounds, count, jobs, work)
    print("vok, real C: %s; one process per file, %d round%s"
          % (text, rounds, "" if rounds == 1 else "s"))
    print_table(vok_cmds, peer_cmds, files, print)
    for m in missing:
        print("  no instruction count (valgrind failed): " + m)
    for cmd in vok_cmds:
        for path, sig in cmd.killed:
            failures.append("%s on %s: ended by signal %d" % (cmd.label, path, sig))


# ----------------------------------------------------------------------
# Standalone
# ----------------------------------------------------------------------

def usage(text):
    sys.exit("real_tree.py: %s\nusage: real_tree.py [--count] [--rounds N] [--jobs N] "
             "[--peers LIST] [--options OPTS] [--work DIR] [--all-files] (--tree DIR | --trees DIR)... "
             "VOK [VOK...]" % text)


def positive(text, what, least):
    if not text.isdigit() or int(text) < least:
        usage("%s must be an integer of at least %d, not %r" % (what, least, text))
    return int(text)


def main(argv):
    count = False
    all_files = False
    rounds = DEFAULT_ROUNDS
    jobs = os.cpu_count() or 1
    peers = list(DEFAULT_STANDALONE_PEERS)
    options = list(DEFAULT_VOK_OPTIONS)
    work = None
    tops = []
    voks = []
    i = 0
    while i < len(argv):
        a = argv[i]
        takes = a in ("--rounds", "--jobs", "--peers", "--options", "--work", "--tree", "--trees")
        if takes and i + 1 >= len(argv):
            usage("%s needs a value" % a)
        v = argv[i + 1] if takes else None
        if a in ("--help", "-h"):
            print(__doc__.strip())
            return 0
        if a == "--count":
            count = True
        elif a == "--all-files":
            all_files = True
        elif a == "--rounds":
            rounds = positive(v, a, 0)
        elif a == "--jobs":
            jobs = positive(v, a, 1)
        elif a == "--peers":
            peers = [] if v == "none" else [p for p in v.split(",") if p]
            for p in peers:
                if p not in PEERS:
                    usage("unknown peer %r (gcc, clang, tcc)" % p)
        elif a == "--options":
            options = v.split()
        elif a == "--work":
            work = v
        elif a == "--tree":
            tops.append(v)
        elif a == "--trees":
            if not os.path.isdir(v):
                usage("%r is not a directory" % v)
            tops += subtrees(v)
        elif a.startswith("--"):
            usage("unknown option %s" % a)
        else:
            voks.append(a)
        i += 2 if takes else 1
    if not voks:
        usage("no vok to run")
    if not tops:
        usage("no tree given")
    for p in voks:
        if not os.access(p, os.X_OK):
            usage("%r is not an executable file" % p)
    for t in tops:
        if not os.path.isdir(t):
            usage("%r is not a directory" % t)
    if count and not shutil.which("valgrind"):
        usage("--count needs valgrind (Debian package valgrind)")
    if not count and rounds == 0:
        usage("nothing to measure: --rounds 0 without --count")
    scratch = work or tempfile.mkdtemp(prefix="real-tree-")
    try:
        os.makedirs(scratch, exist_ok=True)
        trees = trees_from(scratch, tops)
        vok_cmds = [Cmd(vok_label(p, options, voks), [os.path.abspath(p)] + options, True)
                    for p in voks]
        peer_cmds = find_peer_cmds([p for p in PEER_ORDER if p in peers], print)
        stopped = survey(vok_cmds + peer_cmds, trees, jobs, scratch, all_files)
        files, text = tree_summary(trees, stopped)
        print("%s; one process per file; %d timed round%s%s"
              % (text, rounds, "" if rounds == 1 else "s",
                 "; instructions by callgrind, %d jobs" % jobs if count else ""))
        missing = measure(vok_cmds, peer_cmds, trees, rounds, count, jobs, scratch)
        print_table(vok_cmds, peer_cmds, files, print)
        for m in missing:
            print("  no instruction count (valgrind failed): " + m)
        bad = 0
        for cmd in vok_cmds + peer_cmds:
            for path, sig in cmd.killed:
                print("  %s on %s: ended by signal %d" % (cmd.label, path, sig))
                bad += cmd.is_vok
        return 1 if bad else 0
    finally:
        if not work:
            shutil.rmtree(scratch)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
