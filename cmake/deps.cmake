find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(LibArchive REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)
# Header-only: the guide server (Beast, without TLS).
find_package(Boost 1.74 REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(MARKDOWN REQUIRED IMPORTED_TARGET libmarkdown)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(LIBDEFLATE IMPORTED_TARGET libdeflate)
find_path(HTTPLIB_INCLUDE httplib.h REQUIRED)

# zarnctl starts in a few milliseconds only if it maps few shared libraries: an executable whose
# ZARN_STATIC_DEPS property is on (zarn_link_static) leaves out the shared libraries below and
# links the static archives Debian ships instead; glibc and Discount (no archive) stay shared, and
# libcurl and libcrypto are opened with dlopen (libcrypto by src/cli/static_link/crypto_loader.cpp:
# its static tables cost a page fault per 4 KB at every start). Tests keep the shared ones, which their fakes (cpp-httplib,
# OpenSSL's TLS) share with them.
set(_zarn_static "$<BOOL:$<TARGET_PROPERTY:ZARN_STATIC_DEPS>>")
# In the order the archives need each other.
set(ZARN_STATIC_ARCHIVES
  re2 pugixml yaml-cpp archive nettle acl attr lzma zstd lz4 bz2 icuuc icudata deflate z)
set(_zarn_archives "")
foreach(_lib ${ZARN_STATIC_ARCHIVES})
  find_library(ZARN_STATIC_${_lib} NAMES lib${_lib}.a)
  if(ZARN_STATIC_${_lib})
    list(APPEND _zarn_archives ${ZARN_STATIC_${_lib}})
  endif()
endforeach()
add_library(zarn_static_archives INTERFACE)
target_link_libraries(zarn_static_archives INTERFACE -Wl,--start-group ${_zarn_archives} -Wl,--end-group
  ${CMAKE_DL_LIBS} Threads::Threads m)
# Named after the package each one stands for.
foreach(_dep PkgConfig::RE2 PkgConfig::PUGIXML PkgConfig::LIBDEFLATE PkgConfig::ICU OpenSSL::Crypto OpenSSL::SSL ZLIB::ZLIB
             LibArchive::LibArchive yaml-cpp)
  string(REGEX REPLACE "^.*::" "" _name "${_dep}")
  string(TOUPPER "${_name}" _name)
  string(REPLACE "-" "_" _name "${_name}")
  add_library(zarn_dep_${_name} INTERFACE)
  target_link_libraries(zarn_dep_${_name} INTERFACE "$<IF:${_zarn_static},zarn_static_archives,${_dep}>")
endforeach()

# The executable links the archives above, and libstdc++ and libgcc statically. It stays
# position-independent: its relative relocations are packed
# (DT_RELR), which GNU ld marks for glibc and mold 1.x does not. The sanitizer build keeps the
# shared libraries, which its run-time library must precede.
# Off: linked at a fixed address, where those relocations are resolved by the linker.
option(ZARN_PIE "Link zarnctl position-independent" ON)
# Further arguments: sources that only this static link needs.
function(zarn_link_static target)
  if(ZARN_SANITIZE)
    return()
  endif()
  target_sources(${target} PRIVATE ${ARGN})
  list(LENGTH ZARN_STATIC_ARCHIVES wanted)
  list(LENGTH _zarn_archives found)
  if(NOT wanted EQUAL found)
    message(FATAL_ERROR "static archives missing (scripts/install-deps.sh installs them): ${ZARN_STATIC_ARCHIVES}")
  endif()
  set_target_properties(${target} PROPERTIES ZARN_STATIC_DEPS ON)
  # main hands the static link's own library checks to the entry point.
  target_compile_definitions(${target} PRIVATE ZARN_STATIC_LINK=1)
  target_link_options(${target} PRIVATE -fuse-ld=bfd -static-libstdc++ -static-libgcc)
  if(ZARN_PIE)
    target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
  else()
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()
