# Compiler settings shared by every target of the project.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(launcher ${CCACHE_PROGRAM})
  if(ZARN_PCH)
    # ccache caches the sources that use a precompiled header only when it may ignore the
    # header's predefined macros (__DATE__, __TIME__) and the time stamps of a header built
    # moments before; without these it compiles every such source again. Only then: the
    # sloppiness would otherwise let a header edited within the same second go unnoticed.
    set(launcher ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  endif()
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

add_compile_options(-Wall -Wextra)

# Disk: a sanitized test build links about 150 programs, each with its own copy of the libraries
# it tests. Their relative relocations (mostly the sanitizers' per-check data) are packed, which
# took a quarter off a test program, and the linker compresses their debug sections (gdb and the
# sanitizers' stack traces read them so). Static libraries are thin: they name their objects
# instead of holding a second copy of them.
include(CheckLinkerFlag)
check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" ZARN_LINKER_PACKS_RELATIVE_RELOCS)
if(ZARN_LINKER_PACKS_RELATIVE_RELOCS)
  add_link_options(LINKER:-z,pack-relative-relocs)
endif()
add_link_options(LINKER:--compress-debug-sections=zlib)
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

if(ZARN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The fuzz build: every library gets the coverage instrumentation libFuzzer steers by, beside
# AddressSanitizer and UndefinedBehaviorSanitizer; only the targets under fuzz/ link libFuzzer.
if(ZARN_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZARN_BUILD_FUZZ needs clang (configure with CC=clang-14 CXX=clang++-14)")
  endif()
  if(ZARN_SANITIZE)
    message(FATAL_ERROR "ZARN_BUILD_FUZZ brings its own sanitizers: leave ZARN_SANITIZE off")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
