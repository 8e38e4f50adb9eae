# Dependencies of the Windows build. Boost, nlohmann and fmt are header-only and come from the
# Linux packages; only their own folders go on the include path (through a folder of links in the
# build), never all of /usr/include, whose C library headers would shadow MinGW's. zlib is
# MinGW's own (found through the toolchain's root path); googletest is built from the sources
# libgtest-dev ships, yaml-cpp from Debian's source package (below).
set(QUELVAR_HEADER_ONLY_DIR ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${QUELVAR_HEADER_ONLY_DIR})
foreach(folder boost nlohmann fmt)
  if(NOT EXISTS /usr/include/${folder})
    message(FATAL_ERROR "/usr/include/${folder} is missing: run ./setup")
  endif()
  file(CREATE_LINK /usr/include/${folder} ${QUELVAR_HEADER_ONLY_DIR}/${folder} SYMBOLIC)
endforeach()

add_library(quelvar_header_only INTERFACE)
target_include_directories(quelvar_header_only SYSTEM INTERFACE ${QUELVAR_HEADER_ONLY_DIR})
target_compile_definitions(quelvar_header_only INTERFACE FMT_HEADER_ONLY _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
add_library(Boost::headers ALIAS quelvar_header_only)
add_library(nlohmann_json::nlohmann_json ALIAS quelvar_header_only)
add_library(fmt::fmt ALIAS quelvar_header_only)

# Test programs run under Wine, in a prefix of the build's own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run;${CMAKE_BINARY_DIR}/wine-prefix)

# yaml-cpp: Debian has no MinGW build, so ./setup unpacks Debian's source package outside the
# checkout and it is built here as a static library under the same target name as the Linux
# package's, without its tests, tools and contrib.
set(QUELVAR_YAML_CPP_SOURCE_DIR /usr/local/src/quelvar-deps/yaml-cpp CACHE PATH "yaml-cpp sources for the Windows build")
if(NOT EXISTS ${QUELVAR_YAML_CPP_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "${QUELVAR_YAML_CPP_SOURCE_DIR} is missing: run ./setup")
endif()
set(YAML_CPP_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(YAML_CPP_BUILD_TOOLS OFF CACHE BOOL "" FORCE)
set(YAML_CPP_BUILD_CONTRIB OFF CACHE BOOL "" FORCE)
set(YAML_BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(YAML_CPP_INSTALL OFF CACHE BOOL "" FORCE)
add_subdirectory(${QUELVAR_YAML_CPP_SOURCE_DIR} ${CMAKE_BINARY_DIR}/yaml-cpp EXCLUDE_FROM_ALL SYSTEM)
