# Cross build for 64-bit Windows (tests run under wine64) with Debian's
# mingw-w64 toolchain.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(UNPACK7Z_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-toolchain.cmake)
