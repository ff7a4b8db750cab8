# Cross build for 64-bit Windows with clang and lld, the way applications
# built like MSVC's are (CodeView debug information, a PDB beside the PE):
# clang-14 targets mingw-w64 and takes its C++ headers and libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET x86_64-w64-windows-gnu)
set(CMAKE_CXX_COMPILER_TARGET x86_64-w64-windows-gnu)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
file(GLOB zq_mingw_gcc LIST_DIRECTORIES true /usr/lib/gcc/x86_64-w64-mingw32/*-posix)
list(GET zq_mingw_gcc 0 zq_mingw_gcc)
set(CMAKE_C_FLAGS_INIT "-gcodeview")
set(CMAKE_CXX_FLAGS_INIT
    "-gcodeview -isystem ${zq_mingw_gcc}/include/c++ -isystem ${zq_mingw_gcc}/include/c++/x86_64-w64-mingw32")
# Static: the program runs without mingw's run-time DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -L${zq_mingw_gcc} -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld -L${zq_mingw_gcc}")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
