// hash.cpp - the macro table: a fixed chained hash table from a key
// (type, name) to the caller's value pointer.
//
// Definition and removal write it through set_entry; the macro look-up,
// #ifdef and defined() read it through read_entry.  hashvalue picks one of
// hashsize + 1 buckets; each bucket is an unordered singly linked chain,
// newest entry first.  The bucket array is made on the first insertion and
// kept for the rest of the run.  Each entry carries its own copy of the
// name in the same allocation; values are never read or freed here.
// Beside the table, macro_index keeps one bit for every name ever stored
// as a macro (and a flag for the first byte of each), so that a word whose
// bit is clear needs no look-up, and the macro entry read_macro found last
// under each bit.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "vok.h"

// A mask, not a count: one less than the (power of two) bucket count.
int32_t hashsize = 255;
table_entry **hashtable = nullptr;

macro_index_state macro_index;

int hashvalue(int32_t type, const char *name) {
    // Unsigned so that the shift may drop bits without overflow.
    uint32_t h = (uint32_t)type;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        h = *p ^ (h << 4) ^ ((h >> 12) & 15);
    return (int)(h & (uint32_t)hashsize);
}

// hashvalue for the len bytes at name, which need not end in a NUL.
static int hashvalue_n(int32_t type, const char *name, size_t len) {
    uint32_t h = (uint32_t)type;
    for (size_t i = 0; i < len; i++) h = (unsigned char)name[i] ^ (h << 4) ^ ((h >> 12) & 15);
    return (int)(h & (uint32_t)hashsize);
}

// The first bytes decide most mismatches before the full comparison.
static int same_key(const table_entry *e, int32_t type, const char *name) {
    return e->type == type && e->name[0] == name[0] && strcmp(e->name, name) == 0;
}

// The link (chain head or previous entry's next) that points at the entry
// for the key, or the chain's final null link when the key is absent.
static table_entry **find_link(table_entry **link, int32_t type, const char *name) {
    while (*link && !same_key(*link, type, name))
        link = &(*link)->next;
    return link;
}

static void make_buckets() {
    size_t count = (size_t)hashsize + 1;
    hashtable = (table_entry **)malloc(count * sizeof *hashtable);
    if (!hashtable) cfatal("Out of memory");
    for (size_t i = 0; i < count; i++) hashtable[i] = nullptr;
}

// The empty name needs no bit: no word is empty.
static void macro_filter_add(const char *name) {
    if (!name[0]) return;
    unsigned bit = macro_filter_bit(name, strlen(name));
    macro_index.filter[bit / 64] |= (uint64_t)1 << (bit % 64);
    int first = (unsigned char)name[0];
    macro_index.first_bytes[first] = 1;
    if ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')) macro_index.first_letter = 1;
}

void macro_index_clear() { memset(&macro_index, 0, sizeof macro_index); }

// Entry and name copy in one block, sized to the name rather than to the
// declared one-byte array.
static table_entry *new_entry(int32_t type, const char *name, void *value) {
    size_t len = strlen(name);
    table_entry *e = (table_entry *)malloc(offsetof(table_entry, name) + len + 1);
    if (!e) cfatal("Out of memory");
    e->next = nullptr;
    e->value = value;
    e->type = type;
    e->name_len = (uint32_t)len;
    memcpy(e->name, name, len + 1);
    return e;
}

void *read_entry(int32_t type, const char *name) {
    if (!hashtable) return nullptr;
    table_entry *e = *find_link(&hashtable[hashvalue(type, name)], type, name);
    return e ? e->value : nullptr;
}

// read_macro when the name is not the one remembered under its bit.
void *read_macro_in_table(const char *name, size_t len) {
    if (!hashtable) return nullptr;
    table_entry *e = hashtable[hashvalue_n(MACRO_TYPE, name, len)];
    while (e && !(e->type == MACRO_TYPE && e->name_len == len && memcmp(e->name, name, len) == 0)) e = e->next;
    if (!e) return nullptr;
    macro_index.found_by_bit[macro_filter_bit(name, len)] = e;
    return e->value;
}

// Insert, replace or delete by whether the key exists and value is null.
// Returns the stored name when the key is present afterwards, else null.
char *set_entry(int32_t type, const char *name, void *value) {
    int bucket = hashvalue(type, name);
    if (hashtable) {
        table_entry **link = find_link(&hashtable[bucket], type, name);
        table_entry *e = *link;
        if (e && value) {
            e->value = value;
            return e->name;
        }
        if (e) {
            *link = e->next;
            if (type == MACRO_TYPE && e->name[0]) {
                unsigned bit = macro_filter_bit(e->name, e->name_len);
                if (macro_index.found_by_bit[bit] == e) macro_index.found_by_bit[bit] = nullptr;
            }
            free(e);
            return nullptr;
        }
    }
    if (!value) return nullptr;
    if (!hashtable) make_buckets();
    if (type == MACRO_TYPE) macro_filter_add(name);
    table_entry *e = new_entry(type, name, value);
    e->next = hashtable[bucket];
    hashtable[bucket] = e;
    return e->name;
}
