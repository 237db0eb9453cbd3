// Tilegate's copy of the transient arena: every member compiled here, against the CUDA slab backend.
#include "include/gpu/gpu_device_memory.h"

template class varnix::TransientBufferArena<varnix::cuda::CudaSlabBackend>;
