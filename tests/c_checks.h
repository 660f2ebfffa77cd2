/* What the tests written in C share: CHECK, which counts a failure and
 * goes on, and a file read whole. */
#ifndef QIVCONV_C_CHECKS_H
#define QIVCONV_C_CHECKS_H

#include <stdio.h>
#include <stdlib.h>

/* Static, so each C source that includes this header has its own count. CHECK only ever adds to
   it. */
static int failures = 0;

#define CHECK(condition, ...)                                  \
    do {                                                       \
        if (!(condition)) {                                    \
            fprintf(stderr, "%s:%d: ", __FILE__, __LINE__);    \
            fprintf(stderr, __VA_ARGS__);                      \
            fputc('\n', stderr);                               \
            failures += 1;                                     \
        }                                                      \
    } while (0)

/* Gives NULL only when the file cannot be opened; an empty file still gives a buffer, with `*size`
   0. The caller frees it. */
static unsigned char* readWhole(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    unsigned char* bytes = NULL;
    size_t used = 0, capacity = 0, n;
    if (!f) return NULL;
    do {
        /* Keeps at least 64 KB free, so fread is never asked for 0 bytes, whose 0 would pass for
           the end of the file. Capacity goes 65536, 196608, 458752. */
        if (capacity - used < 65536) {
            capacity = capacity * 2 + 65536;
            bytes = realloc(bytes, capacity);
            if (!bytes) abort();
        }
        n = fread(bytes + used, 1, capacity - used, f);
        used += n;
    } while (n > 0);
    fclose(f);
    *size = used;
    return bytes;
}

#endif
