#!/usr/bin/env python3
"""Writes a deterministic C input for the preprocessor benchmark.

gen_vok_input.py DIR MEGABYTES [plain]

DIR/main.c includes DIR/cfg.h and DIR/util.h (include guards, config
macros, function-like helpers with nested calls, stringizing and pasting)
and then holds MEGABYTES of functions that use them, with conditionals,
comments and literals.  With "plain", main.c holds ordinary C text only:
no directive and no macro use.
"""
import os
import sys

CFG = """#ifndef CFG_H
#define CFG_H
#define VERSION 3
#define FEATURE_A 1
#define FEATURE_B 0
#define BUF_SIZE (4 * 1024)
#define NAME "bench"
#endif
"""

UTIL = """#ifndef UTIL_H
#define UTIL_H
#include "cfg.h"
#define MAX(a, b) ((a) > (b) ? (a) : (b))
#define MIN(a, b) ((a) < (b) ? (a) : (b))
#define CLAMP(x, lo, hi) MIN(MAX(x, lo), hi)
#define STR(x) #x
#define XSTR(x) STR(x)
#define CAT(a, b) a##b
#define FIELD(n) CAT(field_, n)
#define SQUARE(x) ((x) * (x))
#define LOG(fmt, args...) printf(fmt, args)
#define ARRAY_LEN(a) (sizeof(a) / sizeof((a)[0]))
#endif
"""


def function(i):
    return f"""/* function {i}: clamps, squares and logs */
static int fn_{i}(int x, int y)
{{
    int FIELD({i % 97}) = CLAMP(x + {i}, 0, BUF_SIZE);
    // a line comment with some words in it
    const char *tag = XSTR(VERSION) "-" NAME;
#if FEATURE_A && VERSION >= 3
    FIELD({i % 97}) += SQUARE(y) - MAX(x, y * 2);
#elif FEATURE_B
    FIELD({i % 97}) -= MIN(x, y);
#else
    FIELD({i % 97}) = 0;
#endif
#ifdef FEATURE_C
    never_seen();
#endif
    LOG("%s %d\\n", tag, FIELD({i % 97}));
    return FIELD({i % 97}) + (int)ARRAY_LEN("abc") + 'q';
}}

"""


def plain_function(i):
    return f"""static int fn_{i}(int x, int y)
{{
    int value = x * {i} + y;
    const char *tag = "plain text {i}";
    if (value > 100) value -= y;
    return value + (int)tag[0];
}}

"""


def main():
    out, megabytes = sys.argv[1], float(sys.argv[2])
    plain = len(sys.argv) > 3 and sys.argv[3] == "plain"
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "cfg.h"), "w") as f:
        f.write(CFG)
    with open(os.path.join(out, "util.h"), "w") as f:
        f.write(UTIL)
    limit = int(megabytes * 1024 * 1024)
    with open(os.path.join(out, "main.c"), "w") as f:
        size = 0
        if not plain:
            head = '#include "util.h"\n\n'
            f.write(head)
            size += len(head)
        i = 0
        while size < limit:
            chunk = plain_function(i) if plain else function(i)
            f.write(chunk)
            size += len(chunk)
            i += 1


if __name__ == "__main__":
    main()
