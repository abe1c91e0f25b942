#!/usr/bin/env python3
"""Hostile and oversized inputs for vok.

vok_torture.py PATH_TO_VOK

Each case generates its input in a scratch directory, runs vok under a
time limit, and checks the exit status, the diagnostics and the key parts
of the output.  A case fails on a crash (a signal), a hang (the limit), or
any other result than the one expected.  Prints "ok NAME" or "FAIL NAME"
per case and exits non-zero when any case failed.
"""
import os
import resource
import subprocess
import sys
import tempfile
import threading

VOK = os.path.abspath(sys.argv[1])
LIMIT = 120
failures = 0


def run(args, cwd, memory=None):
    def limit():
        if memory:
            resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
    p = subprocess.run([VOK] + args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=LIMIT, preexec_fn=limit)
    return p.returncode, p.stdout, p.stderr.decode("latin-1")


def judge(name, result, status, check):
    """Prints the verdict on RESULT, (status, stdout, stderr) or None when
    the run hit the time limit, and counts a failure."""
    global failures
    if result is None:
        print("FAIL %s: no result within %d s" % (name, LIMIT))
        failures += 1
        return
    rc, out, err = result
    if rc < 0 or rc >= 128 and rc != 255:
        problem = "crashed with status %d" % rc
    elif rc != status:
        problem = "exit status %d, expected %d" % (rc, status)
    else:
        problem = check(out or b"", err)
    if problem:
        print("FAIL %s: %s" % (name, problem))
        print("  stderr: %s" % err[:300])
        failures += 1
    else:
        print("ok %s" % name)


def case(name, files, args, status, check, memory=None):
    with tempfile.TemporaryDirectory() as d:
        for path, data in files.items():
            full = os.path.join(d, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data if isinstance(data, bytes) else data.encode())
        try:
            result = run(args, d, memory)
        except subprocess.TimeoutExpired:
            result = None
        judge(name, result, status, check)


def expect(cond, what):
    return None if cond else what


big_line = b"int a = 1; " * (100 * 1024 * 1024 // 11)
case("100 MB input", {"a.c": big_line.replace(b"; i", b";\ni")}, ["-P", "a.c"], 0,
     lambda o, e: expect(len(o) == len(big_line.replace(b"; i", b";\ni")) + 1 and e == "",
                         "output length %d" % len(o)))

line10 = b"x " * (5 * 1024 * 1024)
case("10 MB single line", {"a.c": line10}, ["-P", "a.c"], 0,
     lambda o, e: expect(o == line10 + b"\n", "output differs"))

chain = "".join("#define M%d M%d\n" % (i, i - 1) for i in range(1, 10000)) + "#define M0 end\nM9999\n"
case("macro chain 10000 deep", {"a.c": chain}, ["-P", "a.c"], 0,
     lambda o, e: expect(b"M9935" in o and "Preprocessor recursion overflow" in e, "no overflow stop"))

args = "f(" + ",".join(["1"] * 1000000) + ")\n"
case("call with a million arguments", {"a.c": "#define f(a) [a]\n" + args}, ["-P", "a.c"], 0,
     lambda o, e: expect(o.startswith(b"\n[1,1,") and o.endswith(b"1] \n")
                         and "Incorrect number of macro arguments" in e, "wrong expansion"))

nested = "#if 1\n" * 100000 + "inside\n" + "#endif\n" * 100000 + "after\n"
case("100000 nested #if levels", {"a.c": nested}, ["-P", "a.c"], 0,
     lambda o, e: expect(o.strip().split() == [b"inside", b"after"] and e == "", "wrong text"))

parens = "#if " + "(\\\n" * 100000 + "1" + ")" * 100000 + "\nyes\n#endif\nnext\n"
case("#if with 100000 parentheses", {"a.c": parens}, ["-P", "a.c"], 1,
     lambda o, e: expect(b"next" in o and "Expression nested too deeply" in e, "no depth error"))

case("every byte value", {"a.c": bytes(range(256)) * 64}, ["a.c"], 0, lambda o, e: None)
case("every byte value, -A -T", {"a.c": bytes(range(256)) * 64}, ["-A", "-T", "a.c"], 0,
     lambda o, e: None)
case("every byte value, -d -d", {"a.c": bytes(range(256)) * 64}, ["-d", "-d", "a.c"], 0,
     lambda o, e: None)

case("file that includes itself", {"a.c": '#include "a.c"\nx\n'}, ["-P", "a.c"], 1,
     lambda o, e: expect(e.count("Include files nested too deeply") == 1 and o.count(b"x") == 65,
                         "wrong nesting stop"))

case("header that includes itself twice", {"a.c": '#include "t.h"\nend\n',
                                           "t.h": '#include "t.h"\n#include "t.h"\n'},
     ["-P", "a.c"], 1, lambda o, e: expect(b"end" in o and "Too many include files" in e,
                                           "no include bound"))

long_name = "n" * 4000
case("include name of 4000 characters", {"a.c": '#include "%s"\nx\n' % long_name}, ["-P", "a.c"], 1,
     lambda o, e: expect("Bad #include command" in e and b"x" in o, "wrong report"))

long_dir = "/".join(["d" * 200] * 25)
case("-I directory with a long path", {"a.c": "#include <x.h>\nx\n"}, ["-I", long_dir, "-P", "a.c"], 1,
     lambda o, e: expect("Cannot open include file" in e, "wrong report"))

case("include of a directory", {"a.c": '#include "d"\nx\n', "d/f": "y"}, ["-P", "a.c"], 1,
     lambda o, e: expect("Cannot open include file" in e and b"x" in o, "wrong report"))

case("output in a missing directory", {"a.c": "x\n"}, ["a.c", "-o", "no/such/dir/out"], 255,
     lambda o, e: expect("Cannot open output file" in e, "wrong report"))

boom = "#define f(x) f(x) f(x)\nf(1)\nafter\n"
case("expansion that calls itself twice", {"a.c": boom}, ["-P", "a.c"], 0,
     lambda o, e: expect(b"after" in o and "Preprocessor recursion overflow" in e, "no bound"))

# Found by fuzzing: a body that calls itself twice inside an #if and in
# text; each run must stay within the work bounds, well under a second.
for n, text in enumerate([
        "#define f(x) f(x f(x)\n#if f(1" + ")" * 50 + "\nbad\n#else\nok\n#endif\n",
        "#define f(x) f(x f(x)\nf(1" + ")" * 50 + " f(1" + ")" * 50 + "\n#error after\n"]):
    case("self-doubling call %d" % (n + 1), {"a.c": text}, ["-P", "a.c"], n,
         lambda o, e: expect("Preprocessor recursion overflow" in e, "no bound reported"))

# A small header that includes itself twice is re-read until the run's
# read bound: the output stays in the megabytes, not the gigabytes.
reread = '#include "h.h"\n#include "h.h"\n' + ("x y z w " * 12 + "\n") * 100
for mode in (["-P"], ["-d"]):
    case("re-read header %s" % mode[0], {"a.c": '#include "h.h"\nend\n', "h.h": reread},
         mode + ["a.c"], 1, lambda o, e: expect(len(o) < 300 * 1024 * 1024 and b"end" in o
                                                 and "Too many include files" in e,
                                                 "output of %d bytes" % len(o)))

# Nothing lost: a fatal error in the middle of the input keeps the output
# written before it.
huge = "early text\n#define f(x) [x]\nf(" + "y" * (200 * 1024 * 1024) + ")\n"
case("out of memory keeps the output so far", {"a.c": huge}, ["-P", "a.c"], 255,
     lambda o, e: expect("VOK-FATAL error: Preprocessor out of memory" in e and o == b"early text",
                         "output %r, stderr %r" % (o[:40], e[:80])),
     memory=128 * 1024 * 1024)

# Inputs that are not regular files and outputs that cannot be written.


def run_piped(args, cwd, chunks, stdout=subprocess.PIPE):
    """Runs vok with standard input fed through a pipe by another thread;
    None when it does not end within the limit."""
    p = subprocess.Popen([VOK] + args, cwd=cwd, stdin=subprocess.PIPE, stdout=stdout,
                         stderr=subprocess.PIPE)
    err = []

    def feed():
        try:
            for c in chunks():
                p.stdin.write(c)
            p.stdin.close()
        except BrokenPipeError:
            pass

    threads = [threading.Thread(target=feed), threading.Thread(target=lambda: err.append(p.stderr.read()))]
    for t in threads:
        t.start()
    killed = []
    timer = threading.Timer(LIMIT, lambda: (killed.append(1), p.kill()))
    timer.start()
    out = p.stdout.read() if stdout == subprocess.PIPE else b""
    rc = p.wait()
    timer.cancel()
    for t in threads:
        t.join()
    if killed:
        return None
    return rc, out, err[0].decode("latin-1")


def piped_case(name, args, chunks, status, check, stdout=subprocess.PIPE):
    with tempfile.TemporaryDirectory() as d:
        judge(name, run_piped(args, d, chunks, stdout), status, check)


piped_text = b"int piped_value_0123456789 = 1;\n" * (64 * 1024 * 1024 // 32)
piped_case("64 MB through a pipe", ["-P", "/dev/stdin"],
           lambda: (piped_text[i:i + 65536] for i in range(0, len(piped_text), 65536)), 0,
           lambda o, e: expect(o == piped_text and e == "", "output of %d bytes differs" % len(o)))

# 2^31 newlines, then two lines: the line count stops at its largest
# value with one warning instead of wrapping to negative numbers, and the
# lines past it stay lines of their own.
newlines = b"\n" * (1 << 20)
piped_case("2^31 lines", ["/dev/stdin"], lambda: [newlines] * 2048 + [b"x\ny\n"], 0,
           lambda o, e: expect(o == b'# 1 "/dev/stdin"\n# 2147483647\nx\ny\n'
                               and e == "/dev/stdin:2147483647: warning: Too many lines: "
                                        "line numbers stay at 2147483647\n",
                               "output %r, stderr %r" % (o[:80], e[:200])))

full_input = "int a;\n" * 200000
for mode in (["-P"], [], ["-T"], ["-d"]):
    label = mode[0] if mode else "default"
    with open("/dev/full", "wb") as full:
        piped_case("full device as standard output, %s" % label, mode + ["/dev/stdin"],
                   lambda: [full_input.encode()], 255,
                   lambda o, e: expect("VOK-FATAL error: Cannot write output file: No space left on device"
                                       in e, "stderr %r" % e[:200]), stdout=full)
case("full device as the -o file", {"a.c": full_input}, ["a.c", "-o", "/dev/full"], 255,
     lambda o, e: expect("VOK-FATAL error: Cannot write output file: No space left on device" in e,
                         "stderr %r" % e[:200]))


def closed_pipe():
    global failures
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "a.c"), "w") as f:
            f.write(full_input)
        r, w = os.pipe()
        os.close(r)
        p = subprocess.run([VOK, "-P", "a.c"], cwd=d, stdout=w, stderr=subprocess.PIPE,
                           timeout=LIMIT, restore_signals=True)
        os.close(w)
        if p.returncode == -13 and p.stderr == b"":
            print("ok closed pipe ends the run by SIGPIPE")
        else:
            print("FAIL closed pipe: status %d, stderr %r" % (p.returncode, p.stderr[:200]))
            failures += 1


closed_pipe()


def output_is_input(name, make_links, out):
    global failures
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "a.c")
        with open(src, "w") as f:
            f.write("int keep;\n")
        make_links(d)
        p = subprocess.run([VOK, "a.c", "-o", out], cwd=d, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=LIMIT)
        with open(src) as f:
            kept = f.read()
        if (p.returncode == 255 and kept == "int keep;\n"
                and p.stderr == b"a.c:1: VOK-FATAL error: Output file is the input file\n"):
            print("ok %s" % name)
        else:
            print("FAIL %s: status %d, source %r, stderr %r" % (name, p.returncode, kept, p.stderr))
            failures += 1


output_is_input("-o a hard link of the input", lambda d: os.link(os.path.join(d, "a.c"),
                                                                  os.path.join(d, "h.c")), "h.c")
output_is_input("-o a symbolic link to the input", lambda d: os.symlink("a.c", os.path.join(d, "s.c")),
                "s.c")

sys.exit(1 if failures else 0)
