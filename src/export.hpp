// Export macros for the shared object's native entry points.
#pragma once

// C-linkage kernels under plain, unmangled names.
#define ZORV_C_EXPORT extern "C" __attribute__((visibility("default")))
// C++ functions exported under their ordinary mangled names.
#define ZORV_EXPORT __attribute__((visibility("default")))
