# The libraries of the Windows cross-build, under the same target names the POSIX build gets from its
# packages, so the unit lines read alike on both systems.
# NIMBRA_WIN_INCLUDE: staging folder of links to the header-only libraries (nlohmann, spdlog, fmt, boost); a
# folder of its own because /usr/include would mix the Linux C library's headers into the build.
# NIMBRA_WIN_DEPS: where scripts/windows-deps installed SQLite, PCRE2 and libzip (include/, lib/).
set(NIMBRA_WIN_INCLUDE "$ENV{NIMBRA_WIN_INCLUDE}" CACHE PATH "Staging folder of the header-only libraries")
set(NIMBRA_WIN_DEPS "$ENV{NIMBRA_WIN_DEPS}" CACHE PATH "Prefix of the Windows builds of SQLite, PCRE2 and libzip")
foreach(v NIMBRA_WIN_INCLUDE NIMBRA_WIN_DEPS)
  if(NOT IS_DIRECTORY "${${v}}")
    message(FATAL_ERROR "${v} must name a folder (scripts/build-windows sets it up)")
  endif()
endforeach()

function(nimbra_win_lib name)
  cmake_parse_arguments(L "" "" "FILES;DEFS;LIBS" ${ARGN})
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set(files "")
  foreach(f ${L_FILES})
    if(NOT EXISTS "${f}")
      message(FATAL_ERROR "${name}: ${f} is missing (run scripts/setup --windows)")
    endif()
    list(APPEND files "${f}")
  endforeach()
  target_link_libraries(${name} INTERFACE ${files} ${L_LIBS})
  target_include_directories(${name} SYSTEM INTERFACE "${NIMBRA_WIN_DEPS}/include" "${NIMBRA_WIN_INCLUDE}")
  target_compile_definitions(${name} INTERFACE ${L_DEFS})
endfunction()

nimbra_win_lib(nlohmann_json::nlohmann_json)
# spdlog as Debian ships it formats through the external fmt; both compiled into whoever includes them.
nimbra_win_lib(PkgConfig::SPDLOG DEFS SPDLOG_HEADER_ONLY FMT_HEADER_ONLY)
nimbra_win_lib(PkgConfig::PCRE2 FILES "${NIMBRA_WIN_DEPS}/lib/libpcre2-8.a" DEFS PCRE2_STATIC)
nimbra_win_lib(PkgConfig::LIBZIP FILES "${NIMBRA_WIN_DEPS}/lib/libzip.a" "${CMAKE_FIND_ROOT_PATH}/lib/libz.a"
               DEFS ZIP_STATIC)
nimbra_win_lib(SQLite::SQLite3 FILES "${NIMBRA_WIN_DEPS}/lib/libsqlite3.a")
# Asio's Windows half: Winsock 2 and its extensions; Windows 10 is the oldest system the build targets.
nimbra_win_lib(Boost::headers LIBS ws2_32 mswsock)

# What the platform halves, the HTTP client and the shell link on Windows.
set(NIMBRA_CRYPTO_LIBS bcrypt crypt32)
set(NIMBRA_HTTP_LIBS winhttp)
set(NIMBRA_SYSTEM_LIBS ws2_32 mswsock userenv ole32)
set(NIMBRA_SHELL_LIBS user32 shell32)

# localtime_r and gmtime_r, which mingw-w64 offers once the thread-safe POSIX functions are asked for.
target_compile_definitions(nimbra_flags INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00 _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# One file that runs on a bare system: the C and C++ runtimes and winpthreads linked in.
target_link_options(nimbra_flags INTERFACE -static -static-libgcc -static-libstdc++)
