# Tests that start a fresh copy of their own binary need the emulator of a cross build for it:
# VESK_TEST_EMULATOR names it, empty in native builds.
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " VESK_TEST_EMULATOR)
else()
  set(VESK_TEST_EMULATOR "")
endif()

# vesk_module(NAME <name> DEPS <libraries...> [TEST_DEPS <libraries...>])
#
# One module per directory under src/: a static library vesk_<name> built from the
# directory's *.cpp files, whose headers are included as "<name>/<file>.hpp", and, when
# tests are on, one test binary vesk_<name>_tests built from its *_test.cpp files, whose
# cases ctest lists one by one.
function(vesk_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(REMOVE_ITEM sources ${tests})
  # A module's main.cpp is its program's entry, not part of the library.
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")

  add_library(vesk_${M_NAME} STATIC ${sources})
  target_include_directories(vesk_${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vesk_${M_NAME} PUBLIC ${M_DEPS})

  if(VESK_TESTS AND tests)
    add_executable(vesk_${M_NAME}_tests ${tests})
    target_link_libraries(vesk_${M_NAME}_tests PRIVATE vesk_${M_NAME} ${M_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    gtest_discover_tests(vesk_${M_NAME}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "VESK_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                                    ENVIRONMENT_MODIFICATION "VESK_TEST_EMULATOR=set:${VESK_TEST_EMULATOR}"
                                    TIMEOUT 120)
  endif()
endfunction()
