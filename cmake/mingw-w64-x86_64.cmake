# Cross-builds for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64).
#
# The native core and its Windows test programs need nothing more. The Python
# extension (qel.pyd) also needs a Windows CPython 3.11 or later to build
# against: give its folder as QEL_WINDOWS_CPYTHON (a -D definition or an
# environment variable). The folder holds the interpreter's headers in
# include/, the stable-ABI import library libs/libpython3.dll.a and
# python3.dll; without it, configure with -DQEL_BUILD_EXTENSION=OFF.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QEL_MINGW_TRIPLET x86_64-w64-mingw32)
# The posix thread model: with this compiler only it has std::thread.
set(CMAKE_CXX_COMPILER ${QEL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QEL_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QEL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Self-contained programs and modules: libstdc++, libgcc and winpthread go
# into the binary, so a .pyd needs no DLL beside it but python3.dll.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)

if(NOT DEFINED QEL_WINDOWS_CPYTHON AND DEFINED ENV{QEL_WINDOWS_CPYTHON})
  set(QEL_WINDOWS_CPYTHON "$ENV{QEL_WINDOWS_CPYTHON}")
endif()
if(QEL_WINDOWS_CPYTHON)
  # try_compile projects read this file again: hand the folder on to them.
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QEL_WINDOWS_CPYTHON)
  # On the find root path, FindPython finds python3.dll beside the import
  # library and so takes it for a shared library. Hidden from it, it takes
  # the import library for a static one and adds the link flags of the build
  # machine's own interpreter (-ldl), which mingw cannot link.
  list(APPEND CMAKE_FIND_ROOT_PATH "${QEL_WINDOWS_CPYTHON}")
  set(Python_INCLUDE_DIR "${QEL_WINDOWS_CPYTHON}/include" CACHE PATH "Windows CPython headers")
  set(Python_SABI_LIBRARY "${QEL_WINDOWS_CPYTHON}/libs/libpython3.dll.a" CACHE FILEPATH "Windows CPython stable-ABI import library")
endif()
