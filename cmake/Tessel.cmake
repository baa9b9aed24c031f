# Build helpers shared by every subsystem: warnings, sanitizers, and the library / test / benchmark shapes.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

set(TESSEL_WARNINGS -Wall -Wextra)
# libpulse's flags define _REENTRANT; defining it everywhere keeps one precompiled header valid for every target
# (glibc gives it no meaning of its own).
add_compile_definitions(_REENTRANT)

# Source locations (__FILE__, std::source_location: crash records, task failures) name files from the project's root
# ("src/commands/...") wherever the checkout is. The compiler cache shares objects between checkouts in different
# folders (scripts/build): it hashes the preprocessed text with their paths made relative, and a location taken from
# the compiler's own idea of the file is not in that text, so without the map a fresh clone could be handed an
# object naming the folder of the clone that compiled it. The cache does not hash the map's value.
add_compile_options("-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")

# The sanitizer trees keep line tables only (-g1, after the build type's -g): their reports name files and lines,
# and full debug information doubled the compile time of a translation unit that includes Boost.Beast. The test
# command asks the same of its release tree (TESSEL_LINE_TABLES): its failures are read from logs and backtraces,
# which need file, line and function, not variables or types.
option(TESSEL_LINE_TABLES "Line tables only for debug information, as the sanitizer trees have (scripts/test)" OFF)
if(TESSEL_SANITIZE OR TESSEL_LINE_TABLES)
  add_compile_options(-g1)
endif()
# The sanitizer trees compile at -O1 (after the build type's -O2), the level AddressSanitizer's own guide asks for: it
# optimises away no checked access, and each translation unit took about a third less processor time (the TURN
# stream: 96 s at -O2, 64 s at -O1; the pipeline build: 51 s and 36 s). ThreadSanitizer asks for -O1 or more; the
# TSan tree of the net folder's suites took 595 s of processor time at -O2 and 443 s at -O1, and its suites ran
# no slower.
if(TESSEL_SANITIZE)
  add_compile_options(-O1)
endif()
if(TESSEL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # clang 14 cannot emit the function-type check for coroutine frames (the network tasks' Asio coroutines), and
    # does not define g++'s __SANITIZE_ADDRESS__, which the tests ask (libstdc++ and Boost take clang's
    # __has_feature(address_sanitizer) for it).
    add_compile_options(-fno-sanitize=function)
    add_compile_definitions(__SANITIZE_ADDRESS__=1)
  endif()
elseif(TESSEL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TESSEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TESSEL_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Fuzz builds (-DTESSEL_FUZZ=ON, clang only) are ASan+UBSan trees whose libraries also get libFuzzer's coverage
# instrumentation, so a fuzz target sees into the libraries it calls. The test command builds its ASan suites in
# the same tree: the suites run with the coverage hooks' default (empty) callbacks, and the fuzzers link what the
# suites compiled. The suites' own code goes without the hooks (tests/CMakeLists.txt). Set before the precompiled
# headers are made: clang refuses a header made without the instrumentation a file is compiled with.
if(TESSEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TESSEL_FUZZ needs clang: bash scripts/build fuzz")
  endif()
  if(NOT TESSEL_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "TESSEL_FUZZ needs the ASan+UBSan tree: -DTESSEL_SANITIZE=address")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Programs are linked with their debug sections compressed: about a hundred test programs each link most of the core,
# and uncompressed their debug information filled six of a build tree's thirteen gigabytes. gdb and addr2line read the
# compressed sections as they are; the crash records name frames through dladdr, which reads no debug information.
add_link_options(LINKER:--compress-debug-sections=zlib)
# They are linked by lld (Debian's lld, scripts/install-deps): a test program of the ASan tree took ld.bfd 10 s of
# processor time and 19 s on a loaded machine, lld 4.5 s and 5.5 s.
add_link_options(-fuse-ld=lld)

# One precompiled header for the libraries, as for the tests: a header of its own per library took 26 copies of
# the same 120 MB (a quarter of a release tree) and 26 compiles of it. A library whose flags differ from it (a
# loadable module's -fPIC) simply parses the headers itself. A library built with other floating-point rules
# (OWN_PRECOMPILED_HEADER: dsp and effects, -ffp-contract=off) keeps a header of its own: g++ takes the
# optimisation options a precompiled header was made with over the file's own, so the shared one would let the
# wide kernel variants fuse what the portable ones round.
set(TESSEL_LIBRARY_PCH <nlohmann/json.hpp> <string> <vector> <map> <memory> <optional> <variant> <functional> <atomic>)
file(WRITE "${CMAKE_BINARY_DIR}/tessel_library_pch.cpp" "// shared precompiled header for the libraries\n")
add_library(tessel_library_pch STATIC "${CMAKE_BINARY_DIR}/tessel_library_pch.cpp")
target_compile_options(tessel_library_pch PRIVATE ${TESSEL_WARNINGS})
target_link_libraries(tessel_library_pch PRIVATE nlohmann_json::nlohmann_json)
target_precompile_headers(tessel_library_pch PRIVATE ${TESSEL_LIBRARY_PCH})

# tessel_library(<name> [OWN_PRECOMPILED_HEADER] [DEPS <targets>...] [PKG <pkg-config modules>...])
# A static library tessel_<name> built from every .cpp below the calling folder, except main.cpp (an executable's entry)
# and what lies in a sub-folder with a CMakeLists.txt of its own: such a folder is its own target (a library of its own,
# a loadable module, a translation unit with flags of its own), added once tessel_<name> exists so it may link to it.
# Headers are included from src/ ("core/log.h", "engine/plan.h").
function(tessel_library name)
  cmake_parse_arguments(ARG "OWN_PRECOMPILED_HEADER" "" "DEPS;PKG" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  # The outermost sub-folders with their own CMakeLists.txt; a folder inside one of them is that folder's business.
  file(GLOB_RECURSE own_lists CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  set(all_folders "")
  foreach(list_file IN LISTS own_lists)
    get_filename_component(folder "${list_file}" DIRECTORY)
    list(APPEND all_folders "${folder}")
  endforeach()
  list(SORT all_folders)
  set(own_folders "")
  foreach(folder IN LISTS all_folders)
    set(nested FALSE)
    foreach(outer IN LISTS all_folders)
      string(FIND "${folder}" "${outer}/" at)
      if(at EQUAL 0)
        set(nested TRUE)
      endif()
    endforeach()
    if(NOT nested)
      list(APPEND own_folders "${folder}")
    endif()
  endforeach()
  foreach(folder IN LISTS own_folders)
    foreach(source IN LISTS sources)
      string(FIND "${source}" "${folder}/" at)
      if(at EQUAL 0)
        list(REMOVE_ITEM sources "${source}")
      endif()
    endforeach()
  endforeach()
  add_library(tessel_${name} STATIC ${sources})
  target_include_directories(tessel_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(tessel_${name} PRIVATE ${TESSEL_WARNINGS})
  target_link_libraries(tessel_${name} PUBLIC ${ARG_DEPS} Threads::Threads nlohmann_json::nlohmann_json)
  if(ARG_OWN_PRECOMPILED_HEADER)
    target_precompile_headers(tessel_${name} PRIVATE ${TESSEL_LIBRARY_PCH})
  else()
    target_precompile_headers(tessel_${name} REUSE_FROM tessel_library_pch)
  endif()
  foreach(pkg IN LISTS ARG_PKG)
    string(MAKE_C_IDENTIFIER "${pkg}" id)
    pkg_check_modules(TESSEL_PKG_${id} REQUIRED IMPORTED_TARGET ${pkg})
    target_link_libraries(tessel_${name} PUBLIC PkgConfig::TESSEL_PKG_${id})
  endforeach()
  foreach(folder IN LISTS own_folders)
    add_subdirectory("${folder}")
  endforeach()
endfunction()

# tessel_soname(<variable> <library>): the soname of the library -l<library> links, for a library the program opens
# itself when a feature first needs it (core/library_set.h) rather than linking it.
function(tessel_soname variable library)
  string(MAKE_C_IDENTIFIER "${library}" id)
  find_library(TESSEL_LIBRARY_${id} NAMES ${library} REQUIRED)
  execute_process(COMMAND "${CMAKE_READELF}" -d "${TESSEL_LIBRARY_${id}}" OUTPUT_VARIABLE dynamic ERROR_QUIET)
  if(NOT dynamic MATCHES "SONAME[^\n]*\\[([^]]+)\\]")
    message(FATAL_ERROR "no soname in ${TESSEL_LIBRARY_${id}}")
  endif()
  set(${variable} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

find_package(GTest REQUIRED)
include(GoogleTest)
find_package(nlohmann_json 3.11 REQUIRED)

# Precompiled headers: the test framework and the JSON library are parsed once per build, not once per
# test file. A test whose flags differ from the shared header's simply parses the headers itself.
set(TESSEL_TEST_PCH <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <string> <vector> <map> <memory>
    <optional> <variant> <functional> <thread> <atomic> <chrono>)
if(TESSEL_TESTS)
  file(WRITE "${CMAKE_BINARY_DIR}/tessel_test_pch.cpp" "// shared precompiled header for tests\n")
  add_library(tessel_test_pch STATIC "${CMAKE_BINARY_DIR}/tessel_test_pch.cpp")
  target_compile_options(tessel_test_pch PRIVATE ${TESSEL_WARNINGS})
  target_link_libraries(tessel_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
  target_precompile_headers(tessel_test_pch PRIVATE ${TESSEL_TEST_PCH})
  if(TESSEL_FUZZ)
    # As the suites that use it are compiled (tests/CMakeLists.txt).
    target_compile_options(tessel_test_pch PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endif()

# The labels of suites that need a real component or run long; ctest -LE with this pattern leaves them out.
set(TESSEL_REAL_COMPONENT_LABELS "slow|pulse|dbus|display|netns|ui")

# tessel_test(<name> SOURCES <files>... [DEPS <targets>...] [LABELS <labels>...] [TIMEOUT <s>] [SERIAL])
# One GoogleTest executable. Unlabelled suites register each test with CTest; a labelled suite runs as one
# CTest entry carrying its labels (select with ctest -L / -LE). TIMEOUT is per CTest entry. SERIAL (labelled suites
# only) runs the entry with nothing else beside it, for timing-sensitive runs against real devices.
# Every entry also carries the label "folder:<first folder below tests/>" ("folder:engine", "folder:io"), so a run can
# pick whole subsystems (the sanitizer runs in scripts/test do) and new suites join it by where they live. (No label
# may contain a real-component label's name: ctest -LE 'slow|...|ui' matches anywhere in a label.)
function(tessel_test name)
  cmake_parse_arguments(ARG "SERIAL;XVFB" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  file(RELATIVE_PATH below_tests "${PROJECT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "/.*" "" subsystem "${below_tests}")
  set(folder_label "folder:${subsystem}")
  add_executable(${name} ${ARG_SOURCES})
  # quick_tests_<folder> builds the folder's suites without a real-component label, the ones the sanitizer runs of
  # scripts/test take, so a sanitizer tree compiles only what it runs.
  set(real_component FALSE)
  foreach(label IN LISTS ARG_LABELS)
    if(label MATCHES "${TESSEL_REAL_COMPONENT_LABELS}")
      set(real_component TRUE)
    endif()
  endforeach()
  if(NOT real_component)
    if(NOT TARGET quick_tests_${subsystem})
      add_custom_target(quick_tests_${subsystem})
    endif()
    add_dependencies(quick_tests_${subsystem} ${name})
  endif()
  target_compile_options(${name} PRIVATE ${TESSEL_WARNINGS})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main nlohmann_json::nlohmann_json)
  target_precompile_headers(${name} REUSE_FROM tessel_test_pch)
  if(TESSEL_SANITIZE)
    # The sanitizers' default options and suppressions for every test (tests/support/sanitizer_options.cpp).
    target_sources(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests/support/sanitizer_options.cpp")
    set_source_files_properties("${PROJECT_SOURCE_DIR}/tests/support/sanitizer_options.cpp"
                                PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  if(ARG_LABELS)
    # A labelled suite (real components, long runs) is one CTest entry, so its labels stay a real list.
    if(ARG_XVFB)
      # The suite's windows are shown on a private X server that xvfb-run starts for it, one that never resets
      # (see tests/support/xvfb_server.h).
      add_test(NAME ${name} COMMAND xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" $<TARGET_FILE:${name}>)
    else()
      add_test(NAME ${name} COMMAND ${name})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS};${folder_label}" TIMEOUT ${ARG_TIMEOUT})
    if(ARG_SERIAL)
      set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${folder_label})
  endif()
endfunction()

# tessel_bench(<name> SOURCES <files>... [DEPS <targets>...]): a Google Benchmark executable in bench/.
function(tessel_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TESSEL_WARNINGS})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# Adds every direct sub-folder of the calling folder that has a CMakeLists.txt, in name order.
function(tessel_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}" AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# tessel_fuzz(<name> SOURCES <files>... [DEPS <targets>...]): a libFuzzer executable; nothing unless TESSEL_FUZZ is ON.
function(tessel_fuzz name)
  if(NOT TESSEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # Its own file gets the coverage hooks back after the folder's -fno-sanitize (SHELL: keeps CMake from folding the
  # option into the same one every target got).
  target_compile_options(${name} PRIVATE ${TESSEL_WARNINGS} "SHELL:-fsanitize=fuzzer-no-link")
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
