# An MSVC-style toolchain made of Debian's LLVM: clang-cl compiles in MSVC mode,
# lld-link links, llvm-lib archives. There is no Windows SDK or MSVC runtime
# here, so it stands in for them:
#   - Wine's Windows and C runtime headers (libwine-dev) for the SDK's:
#     mingw-w64's headers cannot be compiled in MSVC mode (seeing no __GNUC__,
#     its _mingw.h defines __attribute__ away, which strips the vector types
#     of the compiler's own intrinsics headers that its winnt.h includes).
#     WINE_UNICODE_NATIVE makes WCHAR wchar_t, as in the SDK; Wine's winnt.h
#     defines InterlockedCompareExchange128 itself, which clang-cl 14 takes
#     for a redefinition of its builtin, so it gets another name here.
#   - mingw-w64's import libraries of the system DLLs for the SDK's (lld-link
#     reads them), under their MSVC names in ORV_MSVC_LIBDIR;
#   - no C runtime start-up: the program's own entry point (entry.c) calls
#     wmain; the C functions come from ucrtbase.dll.
# No C++ library either: the sources use the C headers only.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
find_program(ORV_CLANG_CL NAMES clang-cl clang-cl-14 clang-cl-15 clang-cl-16 REQUIRED)
find_program(ORV_LLD_LINK NAMES lld-link lld-link-14 lld-link-15 lld-link-16 REQUIRED)
find_program(ORV_LLVM_LIB NAMES llvm-lib llvm-lib-14 llvm-lib-15 llvm-lib-16 REQUIRED)
find_program(ORV_LLVM_RC NAMES llvm-rc llvm-rc-14 llvm-rc-15 llvm-rc-16 REQUIRED)
find_program(ORV_LLVM_MT NAMES llvm-mt llvm-mt-14 llvm-mt-15 llvm-mt-16 REQUIRED)
set(CMAKE_C_COMPILER ${ORV_CLANG_CL})
set(CMAKE_CXX_COMPILER ${ORV_CLANG_CL})
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_LINKER ${ORV_LLD_LINK})
set(CMAKE_AR ${ORV_LLVM_LIB})
set(CMAKE_RC_COMPILER ${ORV_LLVM_RC})
set(CMAKE_MT ${ORV_LLVM_MT})
# The compiler checks build a library only: a program needs the entry point of
# the project's own.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORV_MSVC_LIBDIR)

set(_orv_wine /usr/include/wine/wine)
set(_orv_flags "-imsvc ${_orv_wine}/msvcrt -imsvc ${_orv_wine}/windows -DWINE_UNICODE_NATIVE")
string(APPEND _orv_flags " -D_InterlockedCompareExchange128=orv_InterlockedCompareExchange128 /GS-")
set(CMAKE_C_FLAGS_INIT "${_orv_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_orv_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "/nodefaultlib /entry:wmainCRTStartup /manifest:no /libpath:${ORV_MSVC_LIBDIR}")
set(CMAKE_C_STANDARD_LIBRARIES "kernel32.lib ole32.lib shell32.lib uuid.lib ucrtbase.lib" CACHE STRING "")
set(CMAKE_CXX_STANDARD_LIBRARIES "kernel32.lib ole32.lib shell32.lib uuid.lib ucrtbase.lib" CACHE STRING "")
