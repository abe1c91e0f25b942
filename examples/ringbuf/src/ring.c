/* ring.c - the ring buffer operations. */
#include "ring.h"
#include "util.h"

int ring_push(struct ring *r, int v)
{
    if (r->RB_FIELD(head) - r->RB_FIELD(tail) == RB_CAPACITY)
        return 0;
    RB_ASSERT(r->RB_FIELD(head) >= r->RB_FIELD(tail));
    r->RB_FIELD(data)[RB_WRAP(r->RB_FIELD(head)++)] = v;
    return 1;
}

int ring_pop(struct ring *r, int *v)
{
    if (r->RB_FIELD(head) == r->RB_FIELD(tail))
        return 0;
    *v = r->RB_FIELD(data)[RB_WRAP(r->RB_FIELD(tail)++)];
    return 1;
}

const char *ring_version(void)
{
    return "ring " RB_VERSION;   /* adjacent literals, one string once compiled */
}
