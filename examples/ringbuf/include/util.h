/* Small helpers shared by the library's sources. */
#ifndef RB_UTIL_H
#define RB_UTIL_H

#include "config.h"

#define RB_STR(x) #x
/* Expands x before RB_STR quotes it, so RB_VERSION becomes "1.4" rather than the macro names. */
#define RB_XSTR(x) RB_STR(x)
#define RB_VERSION RB_XSTR(RB_VERSION_MAJOR) "." RB_XSTR(RB_VERSION_MINOR)

#define RB_MIN(a, b) ((a) < (b) ? (a) : (b))
#define RB_WRAP(i) ((i) % RB_CAPACITY)
#define RB_FIELD(name) rb_##name

#if RB_CHECKS
/* The do-while makes this one statement, safe in an unbraced if/else. */
#define RB_ASSERT(cond) do { if (!(cond)) rb_fail(__FILE__, __LINE__, #cond); } while (0)
#else
#define RB_ASSERT(cond) ((void)0)
#endif

#endif
