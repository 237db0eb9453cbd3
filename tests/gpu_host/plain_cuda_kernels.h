// Launchers of kernels written in plain CUDA C++ (no project spellings but the launch helper): they
// must build with nvcc and run unchanged on the host backend.
#pragma once

#include "gpuhosttestkernels_export.h"
#include "include/gpu/cuda_portability.h"

namespace varnix::gpu_host_test {

// Blocks of `threads` (a multiple of 32) over n values: block_sums[b] = the sum of block b's values,
// gathered through dynamic shared memory, __syncthreads, a __shfl_xor_sync butterfly and static shared
// memory; *total receives every block sum by atomicAdd.
GPUHOST_TEST_KERNELS_EXPORT cudaError_t LaunchPlainBlockSums(const float* in, int n, int threads, float* block_sums,
                                                             float* total);

// bins[v] += the number of values v in in[0..n) (values 0 .. bin_count-1), counted per block in dynamic
// shared memory declared at file scope, with shared and global atomicAdd.
GPUHOST_TEST_KERNELS_EXPORT cudaError_t LaunchPlainHistogram(const int* in, int n, int bin_count, int* bins);

}  // namespace varnix::gpu_host_test
