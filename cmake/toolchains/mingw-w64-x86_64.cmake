# Cross-building for Windows x86-64 with Debian's mingw-w64 (the POSIX thread
# model: std::thread and std::mutex need it) against the third-party
# libraries that tools/windows-deps.sh cross-builds into a cache prefix.
#
# The prefix: the environment variable OSTREL_WINDOWS_DEPS_PREFIX when set
# (it replaces what the cache held), else the cache variable
# OSTREL_WINDOWS_DEPS, else the one tools/windows-deps.sh prints (without
# building it). (OSTREL_WINDOWS_DEPS=1 in the environment is
# tools/install-deps.sh's switch for the Windows build's packages.) Everything
# is searched in that prefix and mingw's own sysroot only: nothing of the
# build machine's /usr/include or /usr/lib may reach a Windows target.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_ostrel_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_ostrel_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_ostrel_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_ostrel_triple}-windres)
set(CMAKE_AR ${_ostrel_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_ostrel_triple}-gcc-ranlib-posix CACHE FILEPATH "")

# try_compile projects read the toolchain file again: hand them the prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OSTREL_WINDOWS_DEPS)
if(NOT "$ENV{OSTREL_WINDOWS_DEPS_PREFIX}" STREQUAL "")
  set(OSTREL_WINDOWS_DEPS "$ENV{OSTREL_WINDOWS_DEPS_PREFIX}" CACHE PATH "" FORCE)
endif()
if(NOT OSTREL_WINDOWS_DEPS)
  get_filename_component(_ostrel_root "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
  execute_process(COMMAND bash "${_ostrel_root}/tools/windows-deps.sh" --print-prefix
                  OUTPUT_VARIABLE OSTREL_WINDOWS_DEPS OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _ostrel_rc)
  if(NOT _ostrel_rc EQUAL 0)
    set(OSTREL_WINDOWS_DEPS "")
  endif()
endif()
set(OSTREL_WINDOWS_DEPS "${OSTREL_WINDOWS_DEPS}" CACHE PATH "prefix of the cross-built Windows libraries (tools/windows-deps.sh)")
if(NOT EXISTS "${OSTREL_WINDOWS_DEPS}/include")
  message(FATAL_ERROR "no Windows libraries at '${OSTREL_WINDOWS_DEPS}': run bash tools/windows-deps.sh first")
endif()

set(CMAKE_FIND_ROOT_PATH "${OSTREL_WINDOWS_DEPS}" /usr/${_ostrel_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH "${OSTREL_WINDOWS_DEPS}")
set(OPENSSL_ROOT_DIR "${OSTREL_WINDOWS_DEPS}")
set(OPENSSL_USE_STATIC_LIBS ON)
set(ENV{PKG_CONFIG_LIBDIR} "${OSTREL_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained executable per program: no libstdc++, libgcc or
# winpthread DLL to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
