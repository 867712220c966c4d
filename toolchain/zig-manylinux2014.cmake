# The release wheel's build (make wheel): Zig's clang as the C++ compiler, linking
# against the symbol versions of glibc 2.17 (manylinux2014) and linking in Zig's own
# libc++ (toolchain/zig-c++ names the target and the CPU). Zig builds that libc++ once
# and keeps it in its cache (ZIG_GLOBAL_CACHE_DIR, by default ~/.cache/zig).
# Usage: ZORV_ZIG=path/to/zig cmake --toolchain toolchain/zig-manylinux2014.cmake ...
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-c++)
set(ZORV_ZIG_TOOLCHAIN ON)
