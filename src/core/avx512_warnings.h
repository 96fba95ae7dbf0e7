// GCC 12's AVX-512 intrinsics (avx512fintrin.h, and the Eigen packets built
// on them) start some results from _mm512_undefined_*(), which GCC 12 reports
// as a possibly uninitialised read once an intrinsic is inlined into a
// function of ours; GCC 13 no longer does. Nothing uninitialised is read.
// These bracket the functions that use such intrinsics, and nothing else, so
// that the warning still holds everywhere else.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define VEXL_IGNORE_AVX512_UNDEFINED_BEGIN                     \
  _Pragma("GCC diagnostic push")                               \
      _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"") \
          _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")
#define VEXL_IGNORE_AVX512_UNDEFINED_END _Pragma("GCC diagnostic pop")
#else
#define VEXL_IGNORE_AVX512_UNDEFINED_BEGIN
#define VEXL_IGNORE_AVX512_UNDEFINED_END
#endif
