// The vector instructions the processor offers, for the pixel loops that
// have versions using them.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#define QIVCONV_X86 1
#include <immintrin.h>

// The highest level the pixel loops may use: 2 by default. Tests lower it
// so that each loop runs whole whatever the processor.
inline int& vectorLevelLimit() {
    static int limit = 2;
    return limit;
}

// 2 where the processor has AVX2, 1 where it has SSSE3, else 0 (asked
// once), and no more than the limit.
inline int vectorLevel() {
    static const int level = __builtin_cpu_supports("avx2") ? 2 : __builtin_cpu_supports("ssse3") ? 1 : 0;
    return level < vectorLevelLimit() ? level : vectorLevelLimit();
}
#endif
