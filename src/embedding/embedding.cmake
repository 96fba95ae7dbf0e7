# The BERT kernels are compiled twice (see src/embedding/bert_kernels.h):
# bert_kernels_avx2.cc alone gets AVX2 and FMA, bert_kernels_avx512.cc
# AVX-512 (F, DQ) with FMA; the encoder checks the processor at run time
# before it calls either. Explicit FMA instructions are
# what the kernel asks for; -ffp-contract=off still keeps the compiler from
# fusing anything on its own.
#
# Both kernel files are optimised in every build type: unoptimised Eigen is
# about fifty times slower, which would make the Debug (sanitizer) test run
# of the encoder take minutes. Sanitizer instrumentation stays on.
set(vexl_kernel_dir ${CMAKE_CURRENT_SOURCE_DIR}/src/embedding)
set_source_files_properties(${vexl_kernel_dir}/bert_kernels_generic.cc
  PROPERTIES COMPILE_OPTIONS "-O2")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  set_source_files_properties(${vexl_kernel_dir}/bert_kernels_avx2.cc
    PROPERTIES COMPILE_OPTIONS "-O2;-mavx2;-mfma")
  set_source_files_properties(${vexl_kernel_dir}/bert_kernels_avx512.cc
    PROPERTIES COMPILE_OPTIONS "-O2;-mavx512f;-mavx512dq;-mavx2;-mfma")
else()
  set_source_files_properties(${vexl_kernel_dir}/bert_kernels_avx2.cc
    ${vexl_kernel_dir}/bert_kernels_avx512.cc PROPERTIES COMPILE_OPTIONS "-O2")
endif()
