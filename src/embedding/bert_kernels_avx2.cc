// AVX2/FMA build of the BERT kernels. src/embedding/embedding.cmake compiles
// this file alone with -mavx2 -mfma on x86-64; elsewhere it is empty and
// the encoder runs the baseline kernels.
#include "embedding/bert_kernels.h"

#if defined(__AVX2__) && defined(__FMA__)
#define VEXL_KERNEL_NS avx2
#define VEXL_KERNEL_NAME "avx2"
#define Eigen VexlEigenAvx2
#include "embedding/bert_kernels.inc"
#undef Eigen

namespace vexl::bert {
const Kernels* avx2_kernels() { return &avx2::kKernels; }
}  // namespace vexl::bert
#else
namespace vexl::bert {
const Kernels* avx2_kernels() { return nullptr; }
}  // namespace vexl::bert
#endif
