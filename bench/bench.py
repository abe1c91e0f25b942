#!/usr/bin/env python3
"""Times vok and tarvo beside their peers and prints one table for both.

bench.py BUILD_DIR

Data flow: the inputs are made under BUILD_DIR/bench/ (the C inputs by
gen_vok_input.py, remade only when the generator or the size changes; a
10 000-call variant of calls.tarvo); then each group of commands is run
BENCH_ROUNDS times (default 5), the order of the group reversed every other
round so that no command always runs first or last, each run under GNU time
for its peak resident memory while the wall time is taken here.  The table
shows per command the median seconds, the input throughput where one is
meaningful (the preprocessors), the largest peak seen and the ratio of the
median to each peer's median.  A missing peer is reported and left out.

Checks, which make the exit status 1 when they fail: every vok and tarvo
run exits with status 0; each tarvo workload prints byte for byte what its
twin (bench/tarvo/NAME.tcl) prints under each of tarvo's peers, tclsh and
jimsh, and what the earlier build prints; the peak memory of vok on 100 MB
of plain input and on 1 KB, and of tarvo on a million calls and on ten
thousand, stay within PEAK_SLACK_KB of each other.

BENCH_ONLY=vok or BENCH_ONLY=tarvo runs one half, BENCH_ONLY=real only the
real-code line of vok.  BENCH_CPU=N runs every command of the tables (not
the real-code line, which spreads its files over the processors) on
processor N alone: on a machine whose processors are shared with other
guests, a run that the scheduler moves between them varies far more than
the commands differ.

The real-code line (bench/real_tree.py, bench_line) preprocesses each .c
file of real C trees by its own process, vok beside gcc, clang and tcc:
the trees are BENCH_TREE=DIR[:DIR...], or else the sources of zlib and
lua5.4 fetched into BUILD_DIR/bench/real-src/ with `apt-get source` (as
root with BENCH_INSTALL=1 a missing deb-src entry is added first).  With
BENCH_COUNT=1 and valgrind installed, it also sums the instructions of the
runs (callgrind, spread over the cores).

BENCH_VOK_BASE=PATH names an earlier build of vok to time beside this one:
each vok mode then also runs as that build, in the same rounds and the
same alternating order, and each vok row ends with how many times faster
than the earlier build it is (the ratio of the earlier median to this one).
Timed side by side, the two see the same load, which a figure carried over
from another run does not.  BENCH_TARVO_BASE=PATH does the same for tarvo:
the earlier build's rows show their ratios to the peers too, so that one
run gives the figures before and after.
"""
import hashlib
import math
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True   # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import real_tree  # noqa: E402

GNU_TIME = "/usr/bin/time"
PEAK_SLACK_KB = 512
GOAL_WORKLOADS = ("fib", "loop", "calls", "deep", "strbuild")
DEFAULT_ROUNDS = 5

# Sizes of the generated C inputs in MiB: the timed pair, then the pair whose
# peaks show that vok's memory does not grow with the input.
VOK_TIMED_MB = 21
VOK_BIG_MB = 100
VOK_TINY_MB = 0.001

# vok modes timed on each input: label, options.
VOK_MODES = [
    ("vok -P", ["-P"]),
    ("vok", []),
    ("vok -T", ["-T"]),
    ("vok -d", ["-d"]),
]

# Peers of vok, run as black boxes: short name, Debian package, options.
VOK_PEERS = [
    ("gcc", "gcc", ["-E", "-P", "-undef", "-nostdinc"]),
    ("clang", "clang", ["-E", "-P", "-undef", "-nostdinc"]),
    ("tcc", "tcc", ["-E", "-P", "-nostdinc"]),
]

# Peers of tarvo, run as black boxes on the twins: name, Debian package.
TARVO_PEERS = [
    ("tclsh", "tcl"),
    ("jimsh", "jimsh"),
]
CALLS_FULL = "1000000"
CALLS_SMALL = "10000"

WHAT_WIDTH = 34


class Command:
    """One command of a group and what its runs gave."""

    def __init__(self, label, argv, stdout_path, in_bytes):
        self.label = label
        self.argv = argv
        self.stdout_path = stdout_path   # a file, or os.devnull
        self.in_bytes = in_bytes         # 0: no throughput is shown
        self.seconds = []
        self.peak_kb = 0
        self.failure = ""                # first failed run, described
        self.peers = []                  # [(name, Command)] to compare with
        self.base = None                 # the same mode of an earlier build

    def median(self):
        return statistics.median(self.seconds)


def rounds_wanted():
    text = os.environ.get("BENCH_ROUNDS", str(DEFAULT_ROUNDS))
    if not text.isdigit() or int(text) < 1:
        sys.exit("bench: BENCH_ROUNDS must be a positive integer, not %r" % text)
    return int(text)


def cpu_wanted():
    """The processor named by BENCH_CPU, or None."""
    text = os.environ.get("BENCH_CPU", "")
    if not text:
        return None
    if not text.isdigit() or int(text) not in os.sched_getaffinity(0):
        sys.exit("bench: BENCH_CPU must be the number of a processor this process may use, not %r" % text)
    return int(text)


BENCH_CPU = cpu_wanted()


def pin_child():
    """In the child before it runs the command: keeps it on BENCH_CPU."""
    os.sched_setaffinity(0, {BENCH_CPU})


def run_once(cmd, work):
    """Runs cmd once under GNU time, appends its seconds, keeps its peak."""
    time_path = os.path.join(work, "time.txt")
    err_path = os.path.join(work, "stderr.txt")
    argv = [GNU_TIME, "-f", "%M", "-o", time_path] + cmd.argv
    with open(cmd.stdout_path, "wb") as out, open(err_path, "wb") as err:
        start = time.perf_counter()
        status = subprocess.call(argv, stdout=out, stderr=err,
                                 preexec_fn=pin_child if BENCH_CPU is not None else None)
        cmd.seconds.append(time.perf_counter() - start)
    with open(time_path) as f:
        lines = f.read().split()
    if lines and lines[-1].isdigit():
        cmd.peak_kb = max(cmd.peak_kb, int(lines[-1]))
    if status != 0 and not cmd.failure:
        with open(err_path, "rb") as f:
            first = f.readline().decode("utf-8", "replace").strip()
        cmd.failure = "exit status %d%s" % (status, ": " + first if first else "")


def run_rounds(cmds, rounds, work):
    for r in range(rounds):
        order = cmds if r % 2 == 0 else list(reversed(cmds))
        for cmd in order:
            run_once(cmd, work)


def print_header():
    print("%-*s %9s %8s %8s  %s" % (WHAT_WIDTH, "what", "median s", "MB/s",
                                    "peak MB", "ratio of medians to each peer"))


def print_row(cmd):
    secs = cmd.median()
    if cmd.in_bytes and secs > 0:
        mbps = "%.1f" % (cmd.in_bytes / 1048576.0 / secs)
    else:
        mbps = "-"
    ratios = []
    for name, peer in cmd.peers:
        if peer.failure:
            ratios.append("%s failed" % name)
        elif peer.median() > 0:
            ratios.append("%s %.2f" % (name, secs / peer.median()))
    if cmd.base and not cmd.base.failure and secs > 0:
        ratios.append("%.2fx faster than base" % (cmd.base.median() / secs))
    tail = "  ".join(ratios)
    if cmd.failure:
        tail = "FAILED (%s) %s" % (cmd.failure, tail)
    line = "%-*s %9.3f %8s %8.2f  %s" % (WHAT_WIDTH, "  " + cmd.label, secs, mbps,
                                          cmd.peak_kb / 1024.0, tail)
    print(line.rstrip())


def print_note(text):
    print("  " + text)


def generate(top, work, name, megabytes, plain):
    """Makes DIR/main.c with gen_vok_input.py unless it is already there
    from the same generator and size; returns the directory."""
    gen = os.path.join(top, "bench", "gen_vok_input.py")
    with open(gen, "rb") as f:
        stamp = hashlib.sha256(f.read()).hexdigest() + " %r %r\n" % (megabytes, plain)
    d = os.path.join(work, name)
    stamp_path = os.path.join(d, "stamp")
    main_c = os.path.join(d, "main.c")
    if os.path.exists(main_c) and os.path.exists(stamp_path):
        with open(stamp_path) as f:
            if f.read() == stamp:
                return d
    if os.path.exists(stamp_path):
        os.remove(stamp_path)   # a generation cut short leaves no stamp
    args = [sys.executable, gen, d, str(megabytes)] + (["plain"] if plain else [])
    if subprocess.call(args) != 0:
        sys.exit("bench: %s failed" % " ".join(args))
    with open(stamp_path, "w") as f:
        f.write(stamp)
    return d


def input_bytes(d):
    return sum(os.path.getsize(os.path.join(d, n)) for n in ("main.c", "cfg.h", "util.h"))


def find_peers(peers):
    """Returns [(name, path, options)] of the installed peers; reports the rest."""
    found = []
    for name, package, options in peers:
        path = shutil.which(name)
        if path:
            found.append((name, path, options))
        else:
            print("peer %s: not installed (Debian package %s), skipped" % (name, package))
    return found


def base_build(variable):
    """The earlier build named by the environment variable, or None."""
    path = os.environ.get(variable, "")
    if not path:
        return None
    if not os.access(path, os.X_OK):
        sys.exit("bench: %s=%r is not an executable file" % (variable, path))
    return os.path.abspath(path)


def base_vok():
    return base_build("BENCH_VOK_BASE")


def bench_vok(top, build, work, rounds, peers, failures):
    vok = os.path.join(build, "vok")
    base = base_vok()
    inputs = [
        ("macro-heavy", generate(top, work, "macro", VOK_TIMED_MB, False)),
        ("plain (no directive, no macro)", generate(top, work, "plain", VOK_TIMED_MB, True)),
    ]
    big = generate(top, work, "plain-big", VOK_BIG_MB, True)
    tiny = generate(top, work, "plain-tiny", VOK_TINY_MB, True)
    groups = []
    for title, d in inputs:
        main_c = os.path.join(d, "main.c")
        size = input_bytes(d)
        cmds = []
        base_cmds = []
        for label, options in VOK_MODES:
            cmd = Command(label, [vok] + options + ["-I", d, main_c], os.devnull, size)
            if base:
                cmd.base = Command("base " + label, [base] + options + ["-I", d, main_c],
                                   os.devnull, size)
                base_cmds.append(cmd.base)
            cmds.append(cmd)
        peer_cmds = []
        for name, path, options in peers:
            peer_cmds.append((name, Command(" ".join([name] + options), [path] + options + ["-I", d, main_c],
                                            os.devnull, size)))
        for cmd in cmds:
            cmd.peers = peer_cmds
        groups.append(("vok, %s input, %.1f MB" % (title, size / 1048576.0), cmds,
                       base_cmds + [c for _, c in peer_cmds]))
    for title, cmds, peer_cmds in groups:
        run_rounds(cmds + peer_cmds, rounds, work)
    flat = [Command("vok -P  %d MB" % VOK_BIG_MB, [vok, "-P", os.path.join(big, "main.c")],
                    os.devnull, input_bytes(big)),
            Command("vok -P  1 KB", [vok, "-P", os.path.join(tiny, "main.c")], os.devnull, 0)]
    run_rounds(flat, 1, work)

    for title, cmds, peer_cmds in groups:
        print()
        print(title)
        for cmd in cmds + peer_cmds:
            print_row(cmd)
        for cmd in cmds:
            if cmd.failure:
                failures.append("%s on the %s: %s" % (cmd.label, title, cmd.failure))
    print()
    print("vok, peak memory against input size (plain input, one run each)")
    for cmd in flat:
        print_row(cmd)
        if cmd.failure:
            failures.append("%s: %s" % (cmd.label, cmd.failure))
    grows = flat[0].peak_kb > flat[1].peak_kb + PEAK_SLACK_KB
    print_note("check: peak flat in input size (within %d KB): %s"
               % (PEAK_SLACK_KB, "NO" if grows else "yes"))
    if grows:
        failures.append("vok's peak memory grows with the input: %d KB for %d MB, %d KB for 1 KB"
                        % (flat[0].peak_kb, VOK_BIG_MB, flat[1].peak_kb))


def tarvo_workloads(top, work):
    """Returns [(name, tarvo script, tcl twin or None)], the 10 000-call
    variant of calls.tarvo last (it has no twin; it is there for the peak)."""
    src = os.path.join(top, "bench", "tarvo")
    out = []
    for n in sorted(os.listdir(src)):
        if n.endswith(".tarvo"):
            name = n[:-len(".tarvo")]
            twin = os.path.join(src, name + ".tcl")
            out.append((name, os.path.join(src, n), twin if os.path.exists(twin) else None))
    with open(os.path.join(src, "calls.tarvo")) as f:
        text = f.read()
    if CALLS_FULL not in text:
        sys.exit("bench: bench/tarvo/calls.tarvo no longer counts to %s" % CALLS_FULL)
    small = os.path.join(work, "calls-10k.tarvo")
    with open(small, "w") as f:
        f.write(text.replace(CALLS_FULL, CALLS_SMALL))
    out.append(("calls-10k", small, None))
    return out


def shown_value(path):
    """The value a workload printed, short enough for one line."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) > 40:
        return "%d bytes" % len(data)
    return data.decode("utf-8", "replace").strip()


def same_output(a, b):
    with open(a, "rb") as f, open(b, "rb") as g:
        return f.read() == g.read()


def base_tarvo():
    return base_build("BENCH_TARVO_BASE")


def geometric_mean(values):
    return math.exp(sum(math.log(x) for x in values) / len(values))


def print_means(who, rows, peer_names):
    """The geometric mean of who's ratio to each peer over the workloads
    both ran without failing, then over the goal workloads with the worst;
    rows are [(name, Command)]."""
    for peer_name in peer_names:
        got = []
        for name, cmd in rows:
            peer = dict(cmd.peers).get(peer_name)
            if peer and not peer.failure and not cmd.failure and peer.median() > 0:
                got.append((name, cmd.median() / peer.median()))
        if not got:
            continue
        print_note("geometric mean of %s/%s (%s): %.2f" % (
            who, peer_name, " ".join(n for n, x in got), geometric_mean([x for n, x in got])))
        # The five workloads the speed goal is stated over (calls3 is an
        # extra), with the worst of them.
        core = [(n, x) for n, x in got if n in GOAL_WORKLOADS]
        if len(core) == len(GOAL_WORKLOADS):
            worst = max(core, key=lambda p: p[1])
            print_note("geometric mean of %s/%s (%s): %.2f, worst %s %.2f" % (
                who, peer_name, " ".join(n for n, x in core), geometric_mean([x for n, x in core]),
                worst[0], worst[1]))


def bench_tarvo(top, build, work, rounds, peers, failures):
    """Times each workload by tarvo, by the earlier build when one is named,
    and by each peer (name, path) on its twin, all in the same rounds."""
    tarvo = os.path.join(build, "tarvo")
    base = base_tarvo()
    rows = []   # (name, tarvo Command, [the base and peer Commands])
    cmds = []
    for name, script, twin in tarvo_workloads(top, work):
        mine = Command("tarvo " + name, [tarvo, script], os.path.join(work, name + ".tarvo.out"), 0)
        others = []
        if twin:
            for peer_name, path in peers:
                peer = Command("%s %s" % (peer_name, name), [path, twin],
                               os.path.join(work, "%s.%s.out" % (name, peer_name)), 0)
                mine.peers.append((peer_name, peer))
        if base:
            mine.base = Command("base tarvo " + name, [base, script],
                                os.path.join(work, name + ".base.out"), 0)
            mine.base.peers = mine.peers
            others.append(mine.base)
        others += [p for _, p in mine.peers]
        rows.append((name, mine, others))
        cmds += [mine] + others
    # Alternating rounds: each round runs every workload, tarvo, the
    # earlier build and the twins side by side, the whole order reversed
    # every other round.
    for r in range(rounds):
        order = cmds if r % 2 == 0 else list(reversed(cmds))
        for cmd in order:
            run_once(cmd, work)
        # Checked after every round, so a value that changes between rounds
        # is caught too.
        for name, mine, others in rows:
            for other in others:
                if not same_output(mine.stdout_path, other.stdout_path) and not other.failure:
                    other.failure = "printed %s, tarvo printed %s" % (
                        shown_value(other.stdout_path), shown_value(mine.stdout_path))

    print()
    names = [n for n, _ in peers]
    print("tarvo, bench/tarvo/NAME.tarvo beside its twin NAME.tcl run by %s%s"
          % (" and ".join(names) if names else "no peer",
             "; base tarvo is %s" % base if base else ""))
    for name, mine, others in rows:
        for cmd in [mine] + others:
            print_row(cmd)
            if cmd.failure:
                failures.append("%s: %s" % (cmd.label, cmd.failure))
    print_means("tarvo", [(n, m) for n, m, o in rows], names)
    if base:
        print_means("base tarvo", [(n, m.base) for n, m, o in rows], names)
        faster = [m.base.median() / m.median() for n, m, o in rows
                  if not m.failure and not m.base.failure and m.median() > 0]
        if faster:
            print_note("geometric mean of how many times faster than base: %.2f" % geometric_mean(faster))
    checked = ["%s %s" % (name, shown_value(mine.stdout_path))
               for name, mine, others in rows if others and not any(o.failure for o in others)]
    if checked:
        print_note("check: same value from every build and peer: " + ", ".join(checked))
    full = [m for n, m, o in rows if n == "calls"][0]
    small = [m for n, m, o in rows if n == "calls-10k"][0]
    grows = full.peak_kb > small.peak_kb + PEAK_SLACK_KB
    print_note("check: peak of %s calls within %d KB of %s calls' (%.2f MB, %.2f MB): %s"
               % (CALLS_FULL, PEAK_SLACK_KB, CALLS_SMALL, full.peak_kb / 1024.0,
                  small.peak_kb / 1024.0, "NO" if grows else "yes"))
    if grows:
        failures.append("tarvo's peak memory grows with the number of calls")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bench.py BUILD_DIR")
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.abspath(sys.argv[1])
    only = os.environ.get("BENCH_ONLY", "")
    if only not in ("", "vok", "tarvo", "real"):
        sys.exit("bench: BENCH_ONLY must be vok, tarvo or real, not %r" % only)
    rounds = rounds_wanted()
    work = os.path.join(build, "bench")
    os.makedirs(work, exist_ok=True)
    peers = find_peers(VOK_PEERS) if only in ("", "vok") else []
    tarvo_peers = []
    if only in ("", "tarvo"):
        tarvo_peers = [(name, path) for name, path, _ in
                       find_peers([(name, package, []) for name, package in TARVO_PEERS])]
    print("%d round%s per command, alternating order%s; inputs and outputs under %s"
          % (rounds, "" if rounds == 1 else "s",
             ", on processor %d" % BENCH_CPU if BENCH_CPU is not None else "", work))
    if only != "real":
        print_header()
    failures = []
    if only in ("", "vok"):
        bench_vok(top, build, work, rounds, peers, failures)
    if only in ("", "vok", "real"):
        real_tree.bench_line(build, work, rounds, base_vok(), failures)
    if only in ("", "tarvo"):
        bench_tarvo(top, build, work, rounds, tarvo_peers, failures)
    if failures:
        print()
        for f in failures:
            print("bench: FAILED: " + f)
        sys.exit(1)


if __name__ == "__main__":
    main()
