// The host backend's CUDA runtime header: CUDA sources that include <cuda_runtime.h> get the project's
// host runtime and kernel language instead.
#pragma once

#include "gpu_host/host_runtime.h"
