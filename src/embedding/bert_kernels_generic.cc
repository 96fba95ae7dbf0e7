// Baseline build of the BERT kernels: whatever instruction set the project
// is compiled for.
#define VEXL_KERNEL_NS generic
#define VEXL_KERNEL_NAME "generic"
#define Eigen VexlEigenGeneric
#include "embedding/bert_kernels.inc"
#undef Eigen

namespace vexl::bert {

const Kernels& generic_kernels() { return generic::kKernels; }

bool cpu_has_avx2_fma() {
#if defined(__x86_64__) || defined(__i386__)
  // libgcc's check also asks the OS whether it saves the YMM registers.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

bool cpu_has_avx512() {
#if defined(__x86_64__) || defined(__i386__)
  return cpu_has_avx2_fma() && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512dq");
#else
  return false;
#endif
}

}  // namespace vexl::bert
