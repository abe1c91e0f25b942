// tables_test.cpp - unit tests of vok's constant recognisers (token1.cpp,
// token2.cpp) and of its macro table (hash.cpp).
//
// The recognisers are judged against this file's own list of entries:
// every entry is found with its code at its slot, and sweeps over whole
// families of strings show that nothing else is found.  Candidates are
// written into heap blocks of exactly their length, so that the sanitizer
// build catches any read past the count.  The macro-table tests empty the
// process-wide table around each test, so every test starts from a table
// that has never been written.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vok.h"

// The table sources reach the rest of the program only through cfatal.
[[noreturn]] void cfatal(const char *message) {
    fprintf(stderr, "cfatal called: %s\n", message);
    abort();
}

namespace {

struct Entry {
    const char *text;
    int32_t code;
    int slot;
};

const Entry operators[] = {
    {"!=", TK_NE_OP, 3},        {"%=", TK_MOD_ASSIGN, 5},    {"&&", TK_AND_OP, 52},
    {"&=", TK_AND_ASSIGN, 27},  {"*=", TK_MUL_ASSIGN, 15},   {"++", TK_INC_OP, 38},
    {"+=", TK_ADD_ASSIGN, 20},  {"--", TK_DEC_OP, 18},       {"-=", TK_SUB_ASSIGN, 10},
    {"->", TK_PTR_OP, 30},      {"...", TK_ELLIPSIS, 63},    {"/=", TK_DIV_ASSIGN, 17},
    {"<<", TK_LEFT_OP, 12},     {"<<=", TK_LEFT_ASSIGN, 8},  {"<=", TK_LE_OP, 7},
    {"==", TK_EQ_OP, 2},        {">=", TK_GE_OP, 22},        {">>", TK_RIGHT_OP, 42},
    {">>=", TK_RIGHT_ASSIGN, 23}, {"^=", TK_XOR_ASSIGN, 32}, {"|=", TK_OR_ASSIGN, 25},
    {"||", TK_OR_OP, 48},       {"..", TK_WORD, 62},
};

const Entry keywords[] = {
    {"auto", TK_AUTO, 49},         {"break", TK_BREAK, 30},       {"case", TK_CASE, 14},
    {"char", TK_CHAR, 19},         {"const", TK_CONST, 15},       {"continue", TK_CONTINUE, 18},
    {"default", TK_DEFAULT, 37},   {"do", TK_DO, 12},             {"double", TK_DOUBLE, 36},
    {"else", TK_ELSE, 24},         {"enum", TK_ENUM, 44},         {"extern", TK_EXTERN, 66},
    {"float", TK_FLOAT, 40},       {"for", TK_FOR, 38},           {"goto", TK_GOTO, 69},
    {"if", TK_IF, 2},              {"int", TK_INT, 43},           {"long", TK_LONG, 54},
    {"register", TK_REGISTER, 48}, {"return", TK_RETURN, 61},     {"short", TK_SHORT, 20},
    {"signed", TK_SIGNED, 31},     {"sizeof", TK_SIZEOF, 16},     {"static", TK_STATIC, 11},
    {"struct", TK_STRUCT, 21},     {"switch", TK_SWITCH, 6},      {"typedef", TK_TYPEDEF, 47},
    {"union", TK_UNION, 25},       {"unsigned", TK_UNSIGNED, 28}, {"void", TK_VOID, 4},
    {"volatile", TK_VOLATILE, 58}, {"while", TK_WHILE, 5},        {"__LINE__", TK_LINE, 8},
    {"__FILE__", TK_FILE, 13},
};

typedef const token_trans *(*Lookup)(const char *, unsigned);
typedef int (*Hash)(const char *, unsigned);

struct Recogniser {
    const char *name;
    Lookup lookup;
    Hash hash;
    const Entry *entries;
    size_t count;
};

const Recogniser operator_table = {"operator", is_ctok, hash1, operators,
                                   sizeof operators / sizeof operators[0]};
const Recogniser keyword_table = {"keyword", is_ckey, hash2, keywords,
                                  sizeof keywords / sizeof keywords[0]};

// The entry whose text is exactly the n bytes at s, or null.
const Entry *entry_for(const Recogniser &r, const char *s, unsigned n) {
    for (size_t i = 0; i < r.count; i++) {
        const Entry &e = r.entries[i];
        if (strlen(e.text) == n && memcmp(e.text, s, n) == 0) return &e;
    }
    return nullptr;
}

// Printable form of a candidate for failure messages.
void describe(const char *s, unsigned n, char *out, size_t size) {
    size_t k = 0;
    for (unsigned i = 0; i < n && k + 5 < size; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c > 32 && c < 127)
            out[k++] = (char)c;
        else
            k += (size_t)snprintf(out + k, size - k, "\\x%02x", c);
    }
    out[k] = 0;
}

// Tally of a run of lookups.  A hit is wrong unless it is the entry whose
// text equals the candidate, with that entry's code; a miss is wrong when
// such an entry exists (judge_misses) - sweeps skip that costly test and
// compare their hit count with the entries they must meet instead.
struct Tally {
    unsigned long hits = 0;
    unsigned long wrong = 0;
    char first_wrong[64] = "";
};

void judge(const Recogniser &r, const char *s, unsigned n, bool judge_misses, Tally &t) {
    const token_trans *found = r.lookup(s, n);
    bool ok;
    if (found) {
        t.hits++;
        const Entry *e = entry_for(r, s, n);
        ok = e && e->code == found->token && strcmp(found->name, e->text) == 0;
    } else {
        ok = !judge_misses || entry_for(r, s, n) == nullptr;
    }
    if (!ok && t.wrong++ == 0) describe(s, n, t.first_wrong, sizeof t.first_wrong);
}

// Looks up a copy of s[0..n) held in a block of exactly n bytes.
void judge_copy(const Recogniser &r, const char *s, unsigned n, Tally &t) {
    char *block = (char *)malloc(n ? n : 1);
    memcpy(block, s, n);
    judge(r, block, n, true, t);
    free(block);
}

// Every string of length n over the given bytes, in one block of n bytes.
Tally sweep(const Recogniser &r, const unsigned char *alphabet, unsigned size, unsigned n) {
    Tally t;
    char *block = (char *)malloc(n);
    unsigned *digit = (unsigned *)calloc(n, sizeof *digit);
    for (unsigned i = 0; i < n; i++) block[i] = (char)alphabet[0];
    for (;;) {
        judge(r, block, n, false, t);
        unsigned i = 0;
        while (i < n && ++digit[i] == size) {
            digit[i] = 0;
            block[i] = (char)alphabet[0];
            i++;
        }
        if (i == n) break;
        block[i] = (char)alphabet[digit[i]];
    }
    free(digit);
    free(block);
    return t;
}

// Entries of length n whose every character lies in the alphabet: the
// hits a sweep must make.
unsigned long reachable_entries(const Recogniser &r, const unsigned char *alphabet,
                                unsigned size, unsigned n) {
    unsigned long count = 0;
    for (size_t i = 0; i < r.count; i++) {
        const char *text = r.entries[i].text;
        if (strlen(text) != n) continue;
        bool inside = true;
        for (const char *p = text; *p; p++)
            inside = inside && memchr(alphabet, (unsigned char)*p, size) != nullptr;
        count += inside;
    }
    return count;
}

void expect_sweep_exact(const Recogniser &r, const unsigned char *alphabet, unsigned size,
                        unsigned n) {
    Tally t = sweep(r, alphabet, size, n);
    EXPECT_EQ(t.wrong, 0u) << r.name << " length " << n << ", first wrong: " << t.first_wrong;
    EXPECT_EQ(t.hits, reachable_entries(r, alphabet, size, n)) << r.name << " length " << n;
}

void expect_exact_entries(const Recogniser &r) {
    const token_trans *first = r.lookup(r.entries[0].text, (unsigned)strlen(r.entries[0].text));
    ASSERT_NE(first, nullptr);
    for (size_t i = 0; i < r.count; i++) {
        const Entry &e = r.entries[i];
        unsigned n = (unsigned)strlen(e.text);
        EXPECT_EQ(r.hash(e.text, n), e.slot) << e.text;
        const token_trans *found = r.lookup(e.text, n);
        ASSERT_NE(found, nullptr) << e.text;
        EXPECT_STREQ(found->name, e.text);
        EXPECT_EQ(found->token, e.code) << e.text;
        // The entry must sit at its slot of the one table.
        EXPECT_EQ(found - first, e.slot - r.entries[0].slot) << e.text;
    }
}

const unsigned char all_bytes[256] = {
#define ROW(b) b, b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7
    ROW(0),   ROW(8),   ROW(16),  ROW(24),  ROW(32),  ROW(40),  ROW(48),  ROW(56),
    ROW(64),  ROW(72),  ROW(80),  ROW(88),  ROW(96),  ROW(104), ROW(112), ROW(120),
    ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168), ROW(176), ROW(184),
    ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef ROW
};

// ---- Operators ----------------------------------------------------------

TEST(OperatorTable, EveryEntryIsFoundAtItsSlotWithItsCode) {
    expect_exact_entries(operator_table);
}

TEST(OperatorTable, OnlyEntriesAreFound) {
    // Lengths 2 and 3 over every byte: the tokenizer asks about any
    // printable start followed by whatever comes next.
    expect_sweep_exact(operator_table, all_bytes, 256, 2);
    expect_sweep_exact(operator_table, all_bytes, 256, 3);
    expect_sweep_exact(operator_table, all_bytes, 256, 1);
    // Other lengths over the operator characters, with a NUL (which the
    // bounded comparison would treat as an end) and a letter.
    static const unsigned char ops[] = "!%&*+-./<=>^|x";  // includes the NUL
    for (unsigned n = 4; n <= 5; n++) expect_sweep_exact(operator_table, ops, sizeof ops, n);
    EXPECT_EQ(is_ctok("==", 0), nullptr);
}

// What the growing step in the tokenizer meets, and candidates that land on
// an entry's slot without being that entry.
TEST(OperatorTable, GrowingStepsAndCollisions) {
    struct Case {
        const char *text;
        unsigned len;
        int32_t code;  // 0: not found
        int slot;      // hash expected to collide with an entry, or -1
    } cases[] = {
        {"<<", 2, TK_LEFT_OP, -1},
        {"<<=", 3, TK_LEFT_ASSIGN, -1},
        {"<<=", 2, TK_LEFT_OP, -1},  // the count, not the terminator, ends it
        {"..x", 2, TK_WORD, -1},
        {"...", 3, TK_ELLIPSIS, -1},
        {"....", 3, TK_ELLIPSIS, -1},
        {"....", 4, 0, -1},
        {"<<==", 4, 0, -1},
        {"=", 1, 0, -1},
        {"<!", 2, 0, 8},   // slot of "<<=", fails the comparison
        {"=>", 2, 0, 22},  // slot of ">=", fails the first character
    };
    for (const Case &c : cases) {
        const token_trans *found = is_ctok(c.text, c.len);
        if (c.code) {
            ASSERT_NE(found, nullptr) << c.text << " / " << c.len;
            EXPECT_EQ(found->token, c.code) << c.text << " / " << c.len;
        } else {
            EXPECT_EQ(found, nullptr) << c.text << " / " << c.len;
        }
        if (c.slot >= 0) {
            EXPECT_EQ(hash1(c.text, c.len), c.slot) << c.text;
        }
    }
}

// ---- Keywords -----------------------------------------------------------

TEST(KeywordTable, EveryEntryIsFoundAtItsSlotWithItsCode) {
    expect_exact_entries(keyword_table);
}

// Proper prefixes, one-byte extensions, one-byte changes and other letter
// case of every entry: found only where the result is itself an entry.
TEST(KeywordTable, NeighboursOfEntriesAreExact) {
    Tally t;
    char word[16];
    for (const Entry &e : keywords) {
        unsigned n = (unsigned)strlen(e.text);
        for (unsigned k = 0; k < n; k++) judge_copy(keyword_table, e.text, k, t);
        memcpy(word, e.text, n);
        for (unsigned b = 0; b < 256; b++) {
            word[n] = (char)b;
            judge_copy(keyword_table, word, n + 1, t);
        }
        for (unsigned i = 0; i < n; i++) {
            for (unsigned b = 0; b < 256; b++) {
                if (b == (unsigned char)e.text[i]) continue;
                memcpy(word, e.text, n);
                word[i] = (char)b;
                judge_copy(keyword_table, word, n, t);
            }
        }
        for (unsigned i = 0; i < n; i++) {
            char c = e.text[i];
            word[i] = (c >= 'a' && c <= 'z') ? (char)(c - 32)
                      : (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c;
        }
        judge_copy(keyword_table, word, n, t);
    }
    EXPECT_EQ(t.wrong, 0u) << "first wrong: " << t.first_wrong;
    for (const char *word : {"whil", "unsigne", "in", "integer", "doubles", "If", "WHILE",
                             "_", "x", "asm", "inline", "entry", "__LINE__x", "registers"})
        EXPECT_EQ(is_ckey(word, (unsigned)strlen(word)), nullptr) << word;
}

// Every word up to four characters over the keywords' own characters and a
// few outside them.
TEST(KeywordTable, OnlyEntriesAreFoundAmongShortWords) {
    unsigned char alphabet[64];
    unsigned size = 0;
    for (const Entry &e : keywords)
        for (const char *p = e.text; *p; p++)
            if (!memchr(alphabet, (unsigned char)*p, size)) alphabet[size++] = (unsigned char)*p;
    for (unsigned char extra : {'$', '0', '9', 'A'}) alphabet[size++] = extra;
    for (unsigned n = 2; n <= 4; n++) expect_sweep_exact(keyword_table, alphabet, size, n);
    expect_sweep_exact(keyword_table, all_bytes, 256, 1);
    EXPECT_EQ(is_ckey("if", 0), nullptr);
}

TEST(KeywordTable, DollarOrDigitFirstOrThirdHashesPastTheLastSlot) {
    char word[16];
    for (const Entry &e : keywords) {
        unsigned n = (unsigned)strlen(e.text);
        for (unsigned pos : {0u, 2u}) {
            if (pos >= n) continue;
            for (char c : {'$', '0', '7'}) {
                memcpy(word, e.text, n);
                word[pos] = c;
                EXPECT_GT(hash2(word, n), 69) << e.text << " with " << c << " at " << pos;
            }
        }
    }
}

// ---- Macro table ----------------------------------------------------------

void empty_table() {
    if (!hashtable) return;
    for (int i = 0; i <= hashsize; i++) {
        table_entry *e = hashtable[i];
        while (e) {
            table_entry *next = e->next;
            free(e);
            e = next;
        }
    }
    free(hashtable);
    hashtable = nullptr;
}

class MacroTable : public ::testing::Test {
protected:
    void SetUp() override { empty_table(); }
    void TearDown() override { empty_table(); }
};

size_t chain_length(int bucket) {
    size_t n = 0;
    for (table_entry *e = hashtable[bucket]; e; e = e->next) n++;
    return n;
}

TEST_F(MacroTable, NothingStoredYet) {
    EXPECT_EQ(read_entry(0, "abc"), nullptr);
    EXPECT_EQ(set_entry(0, "abc", nullptr), nullptr);
    EXPECT_EQ(read_entry(0, ""), nullptr);
    EXPECT_EQ(hashtable, nullptr);
}

// Each key lands in its bucket, and a stored entry heads that bucket.
TEST_F(MacroTable, BucketOfAKey) {
    struct Case {
        int32_t type;
        const char *name;
        int bucket;
    } cases[] = {
        {0, "abc", 67},
        {0, "x", 120},
        {0, "", 0},
        {0x1234, "", 0x34},
        {-1, "", 255},
        {0, "abcd", 82},            // bits 12..15 start feeding back
        {0, "abcdefghij", 190},     // the 32-bit value wraps
        {0, "\xff\x01", 241},       // bytes are taken unsigned
        {0x7fffffff, "a", 158},     // the shift drops the top bits
        {INT32_MIN, "a", 97},
    };
    int value = 0;
    for (const Case &c : cases) {
        EXPECT_EQ(hashvalue(c.type, c.name), c.bucket) << c.name << " type " << c.type;
        char *stored = set_entry(c.type, c.name, &value);
        ASSERT_NE(stored, nullptr);
        ASSERT_NE(hashtable[c.bucket], nullptr) << c.name;
        EXPECT_EQ(hashtable[c.bucket]->name, stored) << c.name;
        EXPECT_EQ(hashtable[c.bucket]->type, c.type) << c.name;
    }
}

TEST_F(MacroTable, EmptyNameIsAKey) {
    int a = 0;
    char *stored = set_entry(0, "", &a);
    ASSERT_NE(stored, nullptr);
    EXPECT_STREQ(stored, "");
    EXPECT_EQ(read_entry(0, ""), &a);
    EXPECT_EQ(read_entry(0, "x"), nullptr);
    EXPECT_EQ(read_entry(256, ""), nullptr);  // same bucket, other type
    EXPECT_EQ(set_entry(0, "", nullptr), nullptr);
    EXPECT_EQ(read_entry(0, ""), nullptr);
}

// The type is part of the key: checked both where the two keys hash apart
// and where they share a bucket (a type of 256 vanishes under the mask
// for a one-byte name).
TEST_F(MacroTable, TypesKeepNamesApart) {
    struct Case {
        int32_t other_type;
        bool same_bucket;
    } cases[] = {{1, false}, {256, true}};
    int a = 0, b = 0;
    for (const Case &c : cases) {
        empty_table();
        EXPECT_EQ(hashvalue(0, "m") == hashvalue(c.other_type, "m"), c.same_bucket);
        set_entry(0, "m", &a);
        set_entry(c.other_type, "m", &b);
        EXPECT_EQ(read_entry(0, "m"), &a) << c.other_type;
        EXPECT_EQ(read_entry(c.other_type, "m"), &b) << c.other_type;
        EXPECT_EQ(set_entry(0, "m", nullptr), nullptr);
        EXPECT_EQ(read_entry(0, "m"), nullptr) << c.other_type;
        EXPECT_EQ(read_entry(c.other_type, "m"), &b) << c.other_type;
        EXPECT_EQ(set_entry(0, "m", nullptr), nullptr);
        EXPECT_EQ(read_entry(c.other_type, "m"), &b) << c.other_type;
    }
}

// Replacing keeps the entry and its name; the table keeps its own copy of
// the name and leaves the old value to its owner.
TEST_F(MacroTable, ReplaceKeepsTheStoredName) {
    char name[] = "abc";
    int *old_value = (int *)malloc(sizeof(int));
    int new_value = 0;
    char *first = set_entry(0, name, old_value);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, name);
    name[0] = 'z';
    EXPECT_STREQ(first, "abc");
    EXPECT_EQ(read_entry(0, "abc"), old_value);
    EXPECT_EQ(set_entry(0, "abc", &new_value), first);
    EXPECT_EQ(read_entry(0, "abc"), &new_value);
    EXPECT_EQ(chain_length(67), 1u);
    free(old_value);  // a table that had freed it would trip the sanitizer here
}

// Names sharing bucket 67: "abc", a longer name that starts with "abc",
// and one with another first byte.  Deleting any one, at the end, in the
// middle or at the head of the chain, leaves the others reachable.
TEST_F(MacroTable, CollidingNamesAndDeletionAnywhereInTheChain) {
    char names[4][8] = {"abc", "", "", ""};
    const char *digits = "abcdefghijklmnopqrstuvwxyz0123456789_";
    for (const char *p = digits; *p && !names[1][0]; p++)
        for (const char *q = digits; *q && !names[1][0]; q++) {
            char candidate[8] = {'a', 'b', 'c', *p, *q, 0};
            if (hashvalue(0, candidate) == 67) memcpy(names[1], candidate, 6);
        }
    // names[3] shares the bucket too but is never stored.
    int found = 2;
    for (const char *p = digits; *p && found < 4; p++)
        for (const char *q = digits; *q && found < 4; q++) {
            char candidate[8] = {'k', *p, *q, 0};
            if (hashvalue(0, candidate) == 67) memcpy(names[found++], candidate, 4);
        }
    for (const char *n : names) ASSERT_EQ(hashvalue(0, n), 67) << n;

    int values[3] = {0, 0, 0};
    for (int gone = 0; gone < 3; gone++) {
        empty_table();
        for (int i = 0; i < 3; i++) ASSERT_NE(set_entry(0, names[i], &values[i]), nullptr);
        // Newest first: names[2] heads the chain, names[0] ends it.
        ASSERT_EQ(chain_length(67), 3u);
        EXPECT_STREQ(hashtable[67]->name, names[2]);
        EXPECT_STREQ(hashtable[67]->next->next->name, names[0]);
        EXPECT_EQ(read_entry(0, names[3]), nullptr);

        EXPECT_EQ(set_entry(0, names[gone], nullptr), nullptr);
        EXPECT_EQ(chain_length(67), 2u) << "deleting " << names[gone];
        for (int i = 0; i < 3; i++) {
            void *expected = i == gone ? nullptr : &values[i];
            EXPECT_EQ(read_entry(0, names[i]), expected) << names[i] << " after deleting " << names[gone];
        }
        EXPECT_EQ(set_entry(0, names[gone], nullptr), nullptr);
        EXPECT_EQ(chain_length(67), 2u);
    }
}

}  // namespace
