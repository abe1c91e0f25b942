// Token sequences of the parser: kind and text of every token, written as
// KIND(text), or KIND alone for an end-of-script TOK_EOL or TOK_EOF, which
// has no text of its own.
#include <gtest/gtest.h>

#include <string>

#include "tarvo.cpp"

namespace {

// Indexed directly by tokenKind, so the order must follow the numeric values of the token kinds.
const char *const kindNames[] = {"ESC", "STR", "CMD", "VAR", "SEP", "EOL", "EOF"};

std::string tokens(const char *script) {
    ParserState p;
    tarvoInitParser(&p, script);
    std::string out;
    const char *lastStart = p.tokenStart, *lastEnd = p.tokenEnd;
    // The cap turns a parser that never reaches TOK_EOF into a failed comparison instead of a
    // hang.
    for (int guard = 0; guard < 1000; guard++) {
        tarvoGetToken(&p);
        if (!out.empty()) out += ' ';
        out += kindNames[p.tokenKind];
        // A token that leaves both pointers where they were has no text of its own; this is how
        // the final EOL prints bare while a ";" prints as EOL(;).
        bool ownText = p.tokenKind != TOK_EOF && (p.tokenStart != lastStart || p.tokenEnd != lastEnd);
        // tokenEnd is inclusive, hence the + 1. An empty token ends one before its start, giving
        // length 0 and printing as ESC().
        if (ownText) out += "(" + std::string(p.tokenStart, p.tokenEnd - p.tokenStart + 1) + ")";
        lastStart = p.tokenStart;
        lastEnd = p.tokenEnd;
        // cursor and remaining always move together, and never past the end.
        EXPECT_EQ(p.cursor + p.remaining, script + strlen(script));
        // The sum above would still balance with cursor one past the end and remaining at -1, so
        // the sign needs its own check.
        EXPECT_GE(p.remaining, 0);
        if (p.tokenKind == TOK_EOF) break;
    }
    return out;
}

struct Row {
    const char *script;
    const char *want;
};

// Inside a command, braces hide a closing bracket but quotes do not: [a {]} b] stays one CMD,
// while [a "]"] ends at the first ].
const Row rows[] = {
    {"", "EOF"},
    {"puts hello", "ESC(puts) SEP( ) ESC(hello) EOL EOF"},
    {"a;# note", "ESC(a) EOL(;) EOF"},
    {"# c\nx", "EOL(\n) ESC(x) EOL EOF"},
    {" #x", "SEP( ) ESC(#x) EOL EOF"},
    {"a\n\n  ;; # c\nb", "ESC(a) EOL(\n\n  ;; ) EOL(\n) ESC(b) EOL EOF"},
    {"a \nb", "ESC(a) SEP( \n) ESC(b) EOL EOF"},
    {"\"a b;c\"", "ESC(a b;c) EOL EOF"},
    {"\"a $x b\"", "ESC(a ) VAR(x) ESC( b) EOL EOF"},
    {"\"$x\"", "ESC() VAR(x) ESC() EOL EOF"},
    {"\"5$\" x", "ESC(5) STR($) ESC() SEP( ) ESC(x) EOL EOF"},
    {"{a {b} c}", "STR(a {b} c) EOL EOF"},
    {"{a\\}b}c", "STR(a\\}b) ESC(c) EOL EOF"},
    {"[+ 1 [+ 2 3]]", "CMD(+ 1 [+ 2 3]) EOL EOF"},
    {"[a {]} b]x", "CMD(a {]} b) ESC(x) EOL EOF"},
    {"[a \"]\"]", "CMD(a \") ESC(\"]) EOL EOF"},
    {"$ x", "STR($) SEP( ) ESC(x) EOL EOF"},
    {"${a}", "STR($) STR(a) EOL EOF"},
    {"$a.b", "VAR(a) ESC(.b) EOL EOF"},
    {"$9_z", "VAR(9_z) EOL EOF"},
    {"a\"b\"", "ESC(a\"b\") EOL EOF"},
    {"\"q\"x", "ESC(q) ESC(x) EOL EOF"},
    {"\\$a", "ESC(\\$a) EOL EOF"},
    {"a{b}", "ESC(a{b}) EOL EOF"},
    {"{abc", "STR(abc) EOL EOF"},
    {"[abc", "CMD(abc) EOL EOF"},
    {"x [", "ESC(x) SEP( ) CMD() EOL EOF"},
    {"x {", "ESC(x) SEP( ) STR() EOL EOF"},
    {"x\\", "ESC(x\\) EOL EOF"},
    {"\"open", "ESC(open) EOL EOF"},
    {"a\r\nb", "ESC(a) SEP(\r\n) ESC(b) EOL EOF"},
};

TEST(Parser, TokenSequences) {
    for (const Row &r : rows) EXPECT_EQ(tokens(r.script), r.want) << "script: " << r.script;
}

TEST(Parser, EofRepeats) {
    ParserState p;
    tarvoInitParser(&p, "x");
    // For "x" the three calls yield ESC, EOL and EOF, so the call after the loop asks again at the
    // end.
    for (int i = 0; i < 3; i++) tarvoGetToken(&p);
    EXPECT_EQ(p.tokenKind, TOK_EOF);
    tarvoGetToken(&p);
    EXPECT_EQ(p.tokenKind, TOK_EOF);
}

}  // namespace
