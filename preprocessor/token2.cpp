// token2.cpp - recogniser for the keywords.
//
// The token stream hands every finished word to is_ckey, through
// keyword_of, which first tests the word's length and first byte against
// keyword_start_bits (made from wordlist below).  A perfect hash
// picks the one slot of wordlist that could hold the word: its length plus
// the association values of its first character and, for words of three
// or more characters, of its third.  Characters that appear in no keyword
// at those places have the value 70, one past the last slot, so words
// with a "$" or a digit there fall out at the range test.  The slot's text
// is then compared with the word; with the values below a word is found
// exactly when it equals an entry, in the same letter case.
//
// "__LINE__" and "__FILE__" are kept here too, so that the token stream
// turns them into TK_LINE and TK_FILE on the same path as the keywords.
#include <string.h>

#include "vok.h"

// Highest slot of wordlist; hash values above it hold no entry.
static const int MAX_SLOT = 69;

// No keyword is shorter or longer.  The length test also guards the
// comparison, which looks only at the len - 1 characters after the first:
// a single character would otherwise match any entry of its slot that
// starts with it.
static const unsigned MIN_LENGTH = 2;
static const unsigned MAX_LENGTH = 8;

// Indexed by hash2 of the text; empty slots hold "" so that the
// first-character test rejects them.
static constexpr token_trans wordlist[] = {
    /*  0 */ {"", 0}, {"", 0}, {"if", TK_IF}, {"", 0},
    /*  4 */ {"void", TK_VOID}, {"while", TK_WHILE}, {"switch", TK_SWITCH}, {"", 0},
    /*  8 */ {"__LINE__", TK_LINE}, {"", 0}, {"", 0}, {"static", TK_STATIC},
    /* 12 */ {"do", TK_DO}, {"__FILE__", TK_FILE}, {"case", TK_CASE}, {"const", TK_CONST},
    /* 16 */ {"sizeof", TK_SIZEOF}, {"", 0}, {"continue", TK_CONTINUE}, {"char", TK_CHAR},
    /* 20 */ {"short", TK_SHORT}, {"struct", TK_STRUCT}, {"", 0}, {"", 0},
    /* 24 */ {"else", TK_ELSE}, {"union", TK_UNION}, {"", 0}, {"", 0},
    /* 28 */ {"unsigned", TK_UNSIGNED}, {"", 0}, {"break", TK_BREAK}, {"signed", TK_SIGNED},
    /* 32 */ {"", 0}, {"", 0}, {"", 0}, {"", 0},
    /* 36 */ {"double", TK_DOUBLE}, {"default", TK_DEFAULT}, {"for", TK_FOR}, {"", 0},
    /* 40 */ {"float", TK_FLOAT}, {"", 0}, {"", 0}, {"int", TK_INT},
    /* 44 */ {"enum", TK_ENUM}, {"", 0}, {"", 0}, {"typedef", TK_TYPEDEF},
    /* 48 */ {"register", TK_REGISTER}, {"auto", TK_AUTO}, {"", 0}, {"", 0},
    /* 52 */ {"", 0}, {"", 0}, {"long", TK_LONG}, {"", 0},
    /* 56 */ {"", 0}, {"", 0}, {"volatile", TK_VOLATILE}, {"", 0},
    /* 60 */ {"", 0}, {"return", TK_RETURN}, {"", 0}, {"", 0},
    /* 64 */ {"", 0}, {"", 0}, {"extern", TK_EXTERN}, {"", 0},
    /* 68 */ {"", 0}, {"goto", TK_GOTO},
};
static_assert(sizeof wordlist / sizeof wordlist[0] == MAX_SLOT + 1,
              "every slot of the keyword table is written out");

// The bits of keyword_start_bits for the words of LEN bytes.
static constexpr uint64_t starts_of_length(unsigned len) {
    uint64_t bits = 0;
    for (const token_trans &e : wordlist) {
        unsigned n = 0;
        while (e.name[n]) n++;
        if (n == len && n > 0) bits |= (uint64_t)1 << ((unsigned char)e.name[0] % 64);
    }
    return bits;
}

const uint64_t keyword_start_bits[KEYWORD_START_LENGTHS] = {
    starts_of_length(0),  starts_of_length(1),  starts_of_length(2),  starts_of_length(3),
    starts_of_length(4),  starts_of_length(5),  starts_of_length(6),  starts_of_length(7),
    starts_of_length(8),  starts_of_length(9),  starts_of_length(10), starts_of_length(11),
    starts_of_length(12), starts_of_length(13), starts_of_length(14), starts_of_length(15),
};
static_assert(KEYWORD_START_LENGTHS > MAX_LENGTH, "every keyword's length has its bits");

// Association value of each byte: small only for the characters that
// start a keyword or stand third in one.
static const unsigned char asso_values[] = {
    /*   0 */ 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70,
    /*  16 */ 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70,
    /*  32 */ 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70,
    /*  48 */ 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70,
    /*  64 */ 70, 70, 70, 70, 70, 70,  5, 70, 70, 70, 70, 70,  0, 70, 70, 70,
    /*  80 */ 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70,  0,
    /*  96 */ 70,  5,  5, 10, 10, 20, 20, 25, 70,  0, 70, 70, 50, 70,  0, 15,
    /* 112 */  0, 70, 15,  0, 40, 20,  0,  0, 70, 70, 10, 70, 70, 70, 70, 70,
    /* 128 */ 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70,
    /* 144 */ 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70,
    /* 160 */ 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70,
    /* 176 */ 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70,
    /* 192 */ 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70,
    /* 208 */ 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70,
    /* 224 */ 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70,
    /* 240 */ 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70,
};
static_assert(sizeof asso_values == 256, "one value per byte");

static int asso(char c) {
    return asso_values[(unsigned char)c];
}

int hash2(const char *str, unsigned len) {
    if (len == 0) return 0;
    int h = (int)len + asso(str[0]);
    if (len >= 3) h += asso(str[2]);
    return h;
}

// The word need not be NUL-terminated: only len characters are read, and
// the comparison stops at the entry's terminator (it is the bounded
// string comparison, made inline: most words are short).
const token_trans *is_ckey(const char *str, unsigned len) {
    if (len < MIN_LENGTH || len > MAX_LENGTH) return nullptr;
    int h = hash2(str, len);
    if (h < 0 || h > MAX_SLOT) return nullptr;
    const token_trans *entry = &wordlist[h];
    if (str[0] != entry->name[0]) return nullptr;
    for (unsigned i = 1; i < len; i++) {
        if (str[i] != entry->name[i]) return nullptr;
        if (str[i] == 0) break;
    }
    return entry;
}
