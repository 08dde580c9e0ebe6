# What the two mingw-w64 cross builds share: Debian's posix-threads
# compilers (std::thread over winpthread) for UNPACK7Z_MINGW_TRIPLE, and a
# search for libraries and headers in that target's root alone.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${UNPACK7Z_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${UNPACK7Z_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${UNPACK7Z_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${UNPACK7Z_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
