// token1.cpp - recogniser for the multi-character operators.
//
// The tokenizer grows an operator one character at a time and asks
// is_ctok about each candidate (two or three characters from curword).
// A perfect hash picks the single slot of wordlist that could hold the
// candidate: its length plus the association values of its first and last
// characters.  Every character outside the operators' alphabet has the
// value 64, one past the last slot, so such candidates fall out at the
// range test.  The slot's text is then compared with the candidate; with
// the values below a candidate is found exactly when it equals an entry.
//
// ".." is no operator but the start of "...": it must be found so that
// the growing step can reach the ellipsis, and a lone ".." leaves the
// tokenizer as a TK_WORD.
#include <string.h>

#include "vok.h"

// Highest slot of wordlist; hash values above it hold no entry.
static const int MAX_SLOT = 63;
static_assert(NOT_OPERATOR_CHAR > MAX_SLOT, "a candidate with a byte of that value falls out");

// Indexed by hash1 of the text; empty slots hold "" so that the
// first-character test rejects them.
static const token_trans wordlist[] = {
    /*  0 */ {"", 0}, {"", 0}, {"==", TK_EQ_OP}, {"!=", TK_NE_OP},
    /*  4 */ {"", 0}, {"%=", TK_MOD_ASSIGN}, {"", 0}, {"<=", TK_LE_OP},
    /*  8 */ {"<<=", TK_LEFT_ASSIGN}, {"", 0}, {"-=", TK_SUB_ASSIGN}, {"", 0},
    /* 12 */ {"<<", TK_LEFT_OP}, {"", 0}, {"", 0}, {"*=", TK_MUL_ASSIGN},
    /* 16 */ {"", 0}, {"/=", TK_DIV_ASSIGN}, {"--", TK_DEC_OP}, {"", 0},
    /* 20 */ {"+=", TK_ADD_ASSIGN}, {"", 0}, {">=", TK_GE_OP}, {">>=", TK_RIGHT_ASSIGN},
    /* 24 */ {"", 0}, {"|=", TK_OR_ASSIGN}, {"", 0}, {"&=", TK_AND_ASSIGN},
    /* 28 */ {"", 0}, {"", 0}, {"->", TK_PTR_OP}, {"", 0},
    /* 32 */ {"^=", TK_XOR_ASSIGN}, {"", 0}, {"", 0}, {"", 0},
    /* 36 */ {"", 0}, {"", 0}, {"++", TK_INC_OP}, {"", 0},
    /* 40 */ {"", 0}, {"", 0}, {">>", TK_RIGHT_OP}, {"", 0},
    /* 44 */ {"", 0}, {"", 0}, {"", 0}, {"", 0},
    /* 48 */ {"||", TK_OR_OP}, {"", 0}, {"", 0}, {"", 0},
    /* 52 */ {"&&", TK_AND_OP}, {"", 0}, {"", 0}, {"", 0},
    /* 56 */ {"", 0}, {"", 0}, {"", 0}, {"", 0},
    /* 60 */ {"", 0}, {"", 0}, {"..", TK_WORD}, {"...", TK_ELLIPSIS},
};
static_assert(sizeof wordlist / sizeof wordlist[0] == MAX_SLOT + 1,
              "every slot of the operator table is written out");

// Association value of each byte: below NOT_OPERATOR_CHAR only for
// operator characters.
const unsigned char operator_asso_values[256] = {
    /*   0 */ 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
    /*  16 */ 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
    /*  32 */ 64,  1, 64, 64, 64,  3, 25, 64, 64, 64, 13, 18, 64,  8, 30, 15,
    /*  48 */ 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,  5,  0, 20, 64,
    /*  64 */ 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
    /*  80 */ 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 30, 64,
    /*  96 */ 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
    /* 112 */ 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 23, 64, 64, 64,
    /* 128 */ 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
    /* 144 */ 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
    /* 160 */ 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
    /* 176 */ 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
    /* 192 */ 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
    /* 208 */ 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
    /* 224 */ 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
    /* 240 */ 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
};
static_assert(sizeof operator_asso_values == 256, "one value per byte");

static int asso(char c) {
    return operator_asso_values[(unsigned char)c];
}

int hash1(const char *str, unsigned len) {
    if (len == 0) return 0;
    return (int)len + asso(str[0]) + asso(str[len - 1]);
}

// The candidate need not be NUL-terminated: only len characters are read,
// and the bounded comparison stops at the entry's terminator.
const token_trans *is_ctok(const char *str, unsigned len) {
    if (len != 2 && len != 3) return nullptr;
    int h = hash1(str, len);
    if (h < 0 || h > MAX_SLOT) return nullptr;
    const token_trans *entry = &wordlist[h];
    if (str[0] != entry->name[0]) return nullptr;
    if (strncmp(str + 1, entry->name + 1, len - 1) != 0) return nullptr;
    return entry;
}
