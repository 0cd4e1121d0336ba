# zarn_add_library(<name> [LIBS ...] [TEST_LIBS ...] [SOURCES ...])
#
# One folder is one static library: every .cpp of the folder except *Test.cpp goes into the
# library, every *Test.cpp into one GoogleTest executable <name>_tests registered with CTest.
# SOURCES adds files from sub-folders (generated code, platform sub-folders).
function(zarn_add_library name)
  cmake_parse_arguments(A "" "" "LIBS;TEST_LIBS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  zarn_check_no_sim_control(${name} ${srcs} ${A_SOURCES})
  add_library(${name} STATIC ${srcs} ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/libs/src)
  target_link_libraries(${name} PUBLIC ${A_LIBS})
  if(ZARN_BUILD_TESTS AND tests)
    zarn_add_test(${name}_tests SOURCES ${tests} LIBS ${name} ${A_TEST_LIBS})
  endif()
endfunction()

# zarn_add_test(<name> SOURCES ... LIBS ...): one GoogleTest executable, one CTest test.
function(zarn_add_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} zarn_base_testing GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1")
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
