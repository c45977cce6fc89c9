# Shared helpers for velmora targets.

# Warnings on our own code only (third-party headers come in as SYSTEM); as errors with VELMORA_WERROR.
function(velmora_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    # The sanitizers' instrumentation makes GCC's flow analysis report uninitialised reads that are not
    # there (in std::variant moves); the normal build keeps the warning.
    if(VELMORA_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
    # GCC 12 at -O3 reports -Wrestrict on `"literal" + std::string(...)`, whose buffers cannot overlap: a
    # known false positive of that compiler, on dozens of such lines. Other builds keep the warning.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-Wno-restrict>)
    endif()
    if(VELMORA_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# velmora_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Defines velmora_<name> with alias velmora::<name>, public headers in include/.
function(velmora_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    add_library(velmora_${name} ${ARG_SOURCES})
    add_library(velmora::${name} ALIAS velmora_${name})
    target_include_directories(velmora_${name} PUBLIC
        $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>)
    target_link_libraries(velmora_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    velmora_warnings(velmora_${name})
endfunction()

# velmora_test(<name> LABEL <label> SOURCES ... [DEPS ...] [WORKING_DIRECTORY <dir>])
# One GoogleTest executable; each test case becomes a CTest test with the label.
function(velmora_test name)
    if(NOT VELMORA_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "LABEL;WORKING_DIRECTORY" "SOURCES;DEPS" ${ARGN})
    if(NOT ARG_WORKING_DIRECTORY)
        set(ARG_WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    endif()
    file(MAKE_DIRECTORY ${ARG_WORKING_DIRECTORY})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    velmora_warnings(${name})
    gtest_discover_tests(${name}
        WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY}
        PROPERTIES LABELS "${ARG_LABEL}"
        DISCOVERY_TIMEOUT 60)
endfunction()

# velmora_bench(<name> SOURCES ... [DEPS ...])
function(velmora_bench name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
    velmora_warnings(${name})
endfunction()
