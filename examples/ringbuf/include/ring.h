/* A fixed-size ring buffer of ints. */
#ifndef RB_RING_H
#define RB_RING_H

#include "util.h"

struct ring {
    int RB_FIELD(data)[RB_CAPACITY];
    unsigned RB_FIELD(head), RB_FIELD(tail);
};

int ring_push(struct ring *r, int v);
int ring_pop(struct ring *r, int *v);
const char *ring_version(void);

#endif
