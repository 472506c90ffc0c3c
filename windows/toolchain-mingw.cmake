# The part of the Windows build's CMake toolchains that both word sizes share:
# the mingw-w64 cross compiler of KOLVIVU_MINGW_TRIPLE (posix threads model)
# with its Windows SDK and driver-kit headers and import libraries, all from
# Debian packages. Included by toolchain-mingw64.cmake and
# toolchain-mingw32.cmake, which name the triple and the processor.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${KOLVIVU_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KOLVIVU_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KOLVIVU_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KOLVIVU_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KOLVIVU_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${KOLVIVU_MINGW_TRIPLE}-objdump CACHE FILEPATH "")
set(CMAKE_DLLTOOL ${KOLVIVU_MINGW_TRIPLE}-dlltool CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${KOLVIVU_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
