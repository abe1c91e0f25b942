/* Build configuration of the ring buffer library. */
#ifndef RB_CONFIG_H
#define RB_CONFIG_H

#ifndef RB_CAPACITY
#define RB_CAPACITY 64
#endif

#define RB_VERSION_MAJOR 1
#define RB_VERSION_MINOR 4

#if defined(RB_DEBUG) && RB_DEBUG > 0
#define RB_CHECKS 1
#else
#define RB_CHECKS 0
#endif

#endif
