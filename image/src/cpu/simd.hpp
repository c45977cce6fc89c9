#pragma once

// Hot row loops are compiled for the baseline and for AVX2, picked at load time; both give the
// same bytes (integer arithmetic only).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELMORA_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VELMORA_CLONES
#endif
