# Dependencies of the Windows build (cross-compiled with mingw-w64; see
# cmake/mingw-w64.toolchain.cmake). Debian has no mingw builds of libcurl or
# utf8proc: the Windows backends use WinHTTP and the NLS functions instead (the
# XML tokenizer is the project's own on every platform). Boost and CLI11 are header-only here; the headers
# come from the build machine's /usr/include through folders that hold nothing
# but a link to them, so that glibc's headers never mix in.

set(VELMORA_WINDOWS_DIR ${CMAKE_CURRENT_LIST_DIR})
set(windows_include ${PROJECT_BINARY_DIR}/windows-include)
foreach(header_dir boost CLI)
  if(NOT EXISTS /usr/include/${header_dir})
    message(FATAL_ERROR "/usr/include/${header_dir} is missing: install the "
                        "Boost and CLI11 development packages")
  endif()
  file(MAKE_DIRECTORY ${windows_include}/${header_dir}-root)
  file(CREATE_LINK /usr/include/${header_dir}
       ${windows_include}/${header_dir}-root/${header_dir} SYMBOLIC)
endforeach()

add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${windows_include}/boost-root
  INTERFACE_COMPILE_DEFINITIONS BOOST_ALL_NO_LIB)

# Boost.JSON and Boost.URL from their header-only sources, in one library.
add_library(velmora_boost_sources STATIC ${VELMORA_WINDOWS_DIR}/boost_sources.cpp)
target_link_libraries(velmora_boost_sources PUBLIC Boost::headers)
target_compile_features(velmora_boost_sources PUBLIC cxx_std_20)
add_library(Boost::json ALIAS velmora_boost_sources)
add_library(Boost::url ALIAS velmora_boost_sources)

add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${windows_include}/CLI-root)

# What every Windows target of the project gets: Windows 10 as the oldest
# version (WSAPoll, inherited-handle lists, job objects that kill on close),
# wide-character Windows functions, and the system libraries the backends use.
add_library(velmora_windows_system INTERFACE)
target_compile_definitions(velmora_windows_system INTERFACE
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000
  UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
# GCC 12 for mingw reports impossible overlaps inside std::string's own copy
# (GCC bug 105329) in optimised builds; the warning says nothing about our code.
target_compile_options(velmora_windows_system INTERFACE -Wno-restrict)
target_link_libraries(velmora_windows_system INTERFACE
  winhttp crypt32 bcrypt ws2_32 mswsock ole32)

if(VELMORA_BUILD_TESTS)
  # GoogleTest from Debian's sources, built for this target.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest
                   EXCLUDE_FROM_ALL SYSTEM)
  foreach(gtest_target gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${gtest_target})
      add_library(GTest::${gtest_target} ALIAS ${gtest_target})
    endif()
  endforeach()

  # ctest runs the cross-compiled tests under Wine, with a prefix of its own in
  # the build folder.
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(VELMORA_WINE NAMES wine REQUIRED)
    set(VELMORA_WINEPREFIX ${PROJECT_BINARY_DIR}/wine-prefix)
    configure_file(${VELMORA_WINDOWS_DIR}/wine-run.in
                   ${PROJECT_BINARY_DIR}/wine-run @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                    GROUP_READ GROUP_EXECUTE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine-run)
  endif()
endif()

# Tests left out of the Windows build carry the label posix-only, given beside
# each test in its folder's CMakeLists.txt with the reason (velmora_test_labels);
# tests/windows holds the Windows counterparts of the platform tests.
