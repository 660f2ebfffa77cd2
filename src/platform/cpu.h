// The vector instructions the processor offers, for the pixel loops that
// have versions using them.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#define QIVCONV_X86 1
#include <immintrin.h>

// 2 where the processor has AVX2, 1 where it has SSSE3, else 0. Asked once.
inline int vectorLevel() {
    static const int level = __builtin_cpu_supports("avx2") ? 2 : __builtin_cpu_supports("ssse3") ? 1 : 0;
    return level;
}
#endif
