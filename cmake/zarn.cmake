# zarn_library(NAME [DEPS ...]): one static library from every .cpp below the calling folder.
function(zarn_library name)
  cmake_parse_arguments(Z "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${Z_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${Z_DEPS})
  endif()
endfunction()

# zarn_tests(NAME [LIBS ...]): one test binary from every .cpp in the calling folder.
function(zarn_tests name)
  cmake_parse_arguments(Z "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${Z_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    ZARN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ZARN_BINARY_DIR="${CMAKE_BINARY_DIR}"
    ZARN_EXE="$<TARGET_FILE:zarnctl>")
  add_dependencies(${name} zarnctl)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
