// AVX-512 build of the BERT kernels (foundation and DQ instructions, with
// FMA). src/embedding/embedding.cmake compiles this file alone with those
// instructions on x86-64; elsewhere it is empty.
#include "embedding/bert_kernels.h"

#include "core/avx512_warnings.h"

#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__FMA__)
#define VEXL_KERNEL_NS avx512
#define VEXL_KERNEL_NAME "avx512"
#define Eigen VexlEigenAvx512
VEXL_IGNORE_AVX512_UNDEFINED_BEGIN
#include "embedding/bert_kernels.inc"
VEXL_IGNORE_AVX512_UNDEFINED_END
#undef Eigen

namespace vexl::bert {
const Kernels* avx512_kernels() { return &avx512::kKernels; }
}  // namespace vexl::bert
#else
namespace vexl::bert {
const Kernels* avx512_kernels() { return nullptr; }
}  // namespace vexl::bert
#endif
