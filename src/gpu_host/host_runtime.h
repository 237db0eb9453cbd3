// The host device backend: CUDA's runtime API and kernel language, executed on CPU threads.
#pragma once

#include "gpu_host/device_math.h"
#include "gpu_host/host_control.h"
#include "gpu_host/kernel_language.h"
#include "gpu_host/launch.h"
#include "gpu_host/runtime_api.h"
#include "gpu_host/runtime_types.h"
#include "gpu_host/vector_types.h"
