# ZARN_PCH (top-level option) is off by default: in the sanitizer debug build each precompiled header is 40-200 MB, which every
# source file of its target maps and ccache hashes, and a cold build on two cores took longer
# with them than without.

# Headers precompiled once per target instead of parsed again by every source file of it: a
# test executable precompiles GoogleTest; a library precompiles protobuf or Qt only when it lists
# that library itself, so that no library is made to include what it does not use.
set(ZARN_PCH_TEST <gmock/gmock.h> <gtest/gtest.h>)
set(ZARN_PCH_PROTOBUF <google/protobuf/generated_message_util.h>
  <google/protobuf/io/coded_stream.h> <google/protobuf/message_lite.h>
  <google/protobuf/repeated_field.h>)
set(ZARN_PCH_QT <QtCore/QCoreApplication> <QtCore/QObject> <QtCore/QString> <QtCore/QVariant>)

# zarn_precompile_headers(<target> [TEST] LIBS ...): the precompiled headers of a target that
# links `LIBS` (TEST: a test executable).
function(zarn_precompile_headers target)
  cmake_parse_arguments(A "TEST" "" "LIBS" ${ARGN})
  if(NOT ZARN_PCH)
    return()
  endif()
  set(headers "")
  if(A_TEST)
    list(APPEND headers ${ZARN_PCH_TEST})
  else()
    if(A_LIBS MATCHES "(^|;)protobuf::")
      list(APPEND headers ${ZARN_PCH_PROTOBUF})
    endif()
    if(A_LIBS MATCHES "(^|;)Qt5::")
      list(APPEND headers ${ZARN_PCH_QT})
      # With Qt in every source file, its keyword macros (signals, slots, emit) would rewrite our
      # own signals namespace; the Q_SIGNALS, Q_SLOTS and Q_EMIT forms stay.
      target_compile_definitions(${target} PRIVATE QT_NO_KEYWORDS)
    endif()
  endif()
  if(headers)
    list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
    list(TRANSFORM headers APPEND ">")
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
endfunction()

# zarn_add_library(<name> [NETNS] [LIBS ...] [TEST_LIBS ...] [SOURCES ...])
#
# One folder is one static library: every .cpp of the folder except *Test.cpp goes into the
# library, every *Test.cpp into one GoogleTest executable <name>_tests registered with CTest.
# SOURCES adds files from sub-folders (generated code, platform sub-folders). NETNS runs the
# tests in a network namespace of their own (see zarn_add_test).
function(zarn_add_library name)
  cmake_parse_arguments(A "NETNS" "" "LIBS;TEST_LIBS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  zarn_check_no_sim_control(${name} ${srcs} ${A_SOURCES})
  add_library(${name} STATIC ${srcs} ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/libs/src)
  target_link_libraries(${name} PUBLIC ${A_LIBS})
  zarn_precompile_headers(${name} LIBS ${A_LIBS})
  if(ZARN_BUILD_TESTS AND tests)
    if(A_NETNS)
      zarn_add_test(${name}_tests NETNS SOURCES ${tests} LIBS ${name} ${A_TEST_LIBS})
    else()
      zarn_add_test(${name}_tests SOURCES ${tests} LIBS ${name} ${A_TEST_LIBS})
    endif()
  endif()
endfunction()

# AddressSanitizer's options for every test program and the processes it starts. The runtime up
# to GCC 13 (and LLVM 16) watches __tls_get_addr and takes a dynamic TLS block that malloc placed
# 16 bytes into a page for one of glibc 2.19's, whose address and length it reads from the 16
# bytes before it: the allocator's chunk header. The leak check at exit then scans that made-up
# range, and its tracer crashes ("Tracer caught signal", then "LeakSanitizer has encountered a
# fatal error") and the process aborts. Since glibc 2.25 no block has that header, and the leak
# check finds the blocks from each thread's descriptor through the heap.
set(ZARN_TEST_ASAN_OPTIONS "detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0")

# zarn_add_test(<name> [NETNS] SOURCES ... LIBS ...): one GoogleTest executable, one CTest
# test. NETNS: the test runs under zarn-sim-netns, with only its own loopback interface, so that
# fixed ports never clash under ctest -j and a bind to every interface stays on the machine;
# it is reported as skipped (77) where no namespace can be made.
function(zarn_add_test name)
  cmake_parse_arguments(A "NETNS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} zarn_base_testing GTest::gmock GTest::gtest_main)
  zarn_precompile_headers(${name} TEST LIBS ${A_LIBS} zarn_base_testing)
  if(A_NETNS)
    add_test(NAME ${name} COMMAND zarn-sim-netns -- $<TARGET_FILE:${name}> --gtest_brief=1)
    add_dependencies(${name} zarn-sim-netns)
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  else()
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "ASAN_OPTIONS=${ZARN_TEST_ASAN_OPTIONS};UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# Product code calls the stand-ins' declarations only; their control side (<Family>Sim.h,
# SimCore.h, internal/) is for tests. Fails the configuration of a library whose sources or
# headers include one.
function(zarn_check_no_sim_control name)
  file(GLOB headers ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(f ${ARGN} ${headers})
    if(NOT EXISTS ${f})
      continue()  # generated at build time
    endif()
    file(STRINGS ${f} hits REGEX "#[ \t]*include[ \t]*[\"<][a-z0-9_]+/([A-Za-z0-9_]*Sim|SimCore|internal/[A-Za-z0-9_]+)\\.h[\">]")
    if(hits)
      message(FATAL_ERROR "${name}: ${f} includes a stand-in control header: ${hits}")
    endif()
  endforeach()
endfunction()

# zarn_add_kernel_driver_module(<module> LIBRARY <lib> FOLDER <folder> INF <inf> DEFINE <prefix>
#                               [LINK ...] [DEPENDS ...])
#
# A kernel driver as it is delivered: the module <module>.sys made of the driver library linked
# whole (and LINK), exporting only what <module>.map lets out, with its INF beside it in
# sim/host/drivers/<folder>, where the host's install step looks for them. Like a real driver it
# brings its own code and imports the frameworks (the stand-ins) from the process that hosts it.
# The library's tests load the module, which takes the stand-ins from the test program: they see
# <prefix>_MODULE, <prefix>_INF and ZARN_SIM_WDK_HOST.
function(zarn_add_kernel_driver_module module)
  cmake_parse_arguments(A "" "LIBRARY;FOLDER;INF;DEFINE" "LINK;DEPENDS" ${ARGN})
  set(dir ${PROJECT_BINARY_DIR}/sim/host/drivers/${A_FOLDER})
  get_filename_component(inf ${A_INF} NAME)
  add_library(${module} SHARED ModuleEntry.c)
  target_link_libraries(${module} PRIVATE
    -Wl,--whole-archive $<TARGET_FILE:${A_LIBRARY}> -Wl,--no-whole-archive ${A_LINK})
  add_dependencies(${module} ${A_LIBRARY} ${A_DEPENDS})
  set(map ${CMAKE_CURRENT_SOURCE_DIR}/${module}.map)
  target_link_options(${module} PRIVATE -Wl,--version-script=${map})
  set_target_properties(${module} PROPERTIES LINK_DEPENDS ${map} PREFIX "" SUFFIX ".sys"
    LINKER_LANGUAGE CXX LIBRARY_OUTPUT_DIRECTORY ${dir})
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${A_INF} ${dir}/${inf} COPYONLY)
  if(ZARN_BUILD_TESTS)
    set_target_properties(${A_LIBRARY}_tests PROPERTIES ENABLE_EXPORTS ON)
    add_dependencies(${A_LIBRARY}_tests ${module} zarn-sim-wdk-host)
    target_compile_definitions(${A_LIBRARY}_tests PRIVATE
      ${A_DEFINE}_MODULE="$<TARGET_FILE:${module}>"
      ZARN_SIM_WDK_HOST="$<TARGET_FILE:zarn-sim-wdk-host>"
      ${A_DEFINE}_INF="${dir}/${inf}")
  endif()
endfunction()
