# Cross-builds for 64-bit Windows with Debian's mingw-w64 (posix threads, for std::thread and std::mutex).
# NIMBRA_WIN_DEPS names the folder the dependency build installed SQLite, PCRE2 and libzip into
# (scripts/windows-deps); NIMBRA_WIN_INCLUDE the staging folder of links to the header-only libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NIMBRA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NIMBRA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NIMBRA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NIMBRA_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${NIMBRA_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${NIMBRA_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Only the cross sysroot and our own dependency folders are searched: never the build machine's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${NIMBRA_MINGW_TRIPLE})
if(DEFINED ENV{NIMBRA_WIN_DEPS})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{NIMBRA_WIN_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
