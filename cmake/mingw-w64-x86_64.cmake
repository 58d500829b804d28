# Cross build for 64-bit Windows with MinGW-w64 (Debian:
# g++-mingw-w64-x86-64-posix), its posix thread model, which std::thread
# needs:
#
#   cmake -S . -B build-windows -G Ninja \
#       -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The executables are static (the C++ runtime, libgcc and winpthread linked
# in) and need only the DLLs that come with Windows. Tests run them under
# Wine, the emulator named here.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(natjoin_mingw_prefix x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${natjoin_mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${natjoin_mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${natjoin_mingw_prefix}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${natjoin_mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(natjoin_wine NAMES wine wine64)
if(natjoin_wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${natjoin_wine})
endif()
