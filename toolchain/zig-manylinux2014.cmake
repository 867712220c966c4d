# The release wheel's build (make wheel): Zig's clang as the C++ compiler, linking
# against the symbol versions of glibc 2.17 (manylinux2014) and linking in Zig's own
# libc++, which Zig builds once for the target and CPU and keeps in its cache
# (ZIG_GLOBAL_CACHE_DIR, by default ~/.cache/zig). toolchain/zig-c++ names the target;
# CMakeLists.txt names the CPU (baseline x86-64) for the module and the libc++ alike.
# Usage: ZORV_ZIG=path/to/zig cmake --toolchain toolchain/zig-manylinux2014.cmake ...
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-c++)
set(ZORV_ZIG_TOOLCHAIN ON)
# Zig's driver gives every object DWARF, and its libc++ comes with it: none here, as
# in the system compiler's Release build. The link drops the symbol table too (what an
# install's strip does), so that make wheel turns that strip off: its tool is whichever
# the machine has (GNU strip keeps the .comment and .GCC.command.line sections that the
# checks read, llvm-strip drops them).
set(CMAKE_CXX_FLAGS_INIT "-g0")
foreach(kind MODULE SHARED EXE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,--strip-all")
endforeach()
