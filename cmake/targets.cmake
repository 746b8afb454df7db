# The four kinds of target in this tree: modules, tests, fuzz targets and benchmarks.

# Adds every folder below the current one that has a CMakeLists.txt.
function(jme_add_subdirectories)
    file(GLOB lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
    foreach(list IN LISTS lists)
        cmake_path(GET list PARENT_PATH folder)
        add_subdirectory(${folder})
    endforeach()
endfunction()

# Lets a target and its users include the headers of `folder` by their address: "jcore/json/json.h",
# "frtmp/frtmp_init.h", "platforms/api/file.h". Each target gets an include root of its own that holds nothing but a
# link to that folder, so including a module that is not linked does not compile.
function(jme_export_headers target folder)
    file(RELATIVE_PATH address ${PROJECT_SOURCE_DIR} ${folder})
    string(REGEX REPLACE "^(src/frameworks/lib/jlib|src/frameworks/media/channels|src/app/media|src|tests)/" ""
           address ${address})
    set(root ${PROJECT_BINARY_DIR}/module-includes/${target})
    set(link ${root}/${address})
    cmake_path(GET link PARENT_PATH parent)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${folder} ${link} SYMBOLIC)
    target_include_directories(${target} PUBLIC ${root})
endfunction()

# jme_module(name SOURCES file... [PUBLIC target...] [PRIVATE target...])
# The static library of the current folder. PUBLIC names what its headers include, PRIVATE what only its sources do.
function(jme_module name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;PUBLIC;PRIVATE")
    add_library(${name} STATIC ${arg_SOURCES})
    target_link_libraries(${name} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE})
    jme_export_headers(${name} ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# jme_test(name LABEL label SOURCES file... [LIBS target...] [WINDOWS] [ONE_AT_A_TIME filter])
# A GoogleTest program whose cases each run as a process of their own. With WINDOWS it is also built for Windows, where
# it runs as a whole because starting a process under Wine is slow. The cases that the filter matches run one at a time.
function(jme_test name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "WINDOWS" "LABEL;ONE_AT_A_TIME" "SOURCES;LIBS")
    if(WIN32 AND NOT arg_WINDOWS)
        return()
    endif()
    add_executable(${name} ${arg_SOURCES})
    target_link_libraries(${name} PRIVATE ${arg_LIBS} test_support GTest::gmock_main)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin/tests)
    if(WIN32)
        add_test(NAME ${name} COMMAND ${name})
        set_tests_properties(${name} PROPERTIES LABELS ${arg_LABEL} TIMEOUT 300 FIXTURES_REQUIRED wine)
    else()
        # Tests that stream in real time through paths of their own, and judge how the stream kept up, run one at a
        # time, beside the others: each would otherwise share the processors with the streams of the rest.
        set(everything "*")
        if(arg_ONE_AT_A_TIME)
            gtest_discover_tests(${name} TEST_PREFIX ${arg_LABEL}. DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                                 NO_PRETTY_VALUES TEST_FILTER ${arg_ONE_AT_A_TIME}
                                 PROPERTIES LABELS ${arg_LABEL} TIMEOUT 240 RESOURCE_LOCK ${name}.real_time)
            set(everything "-${arg_ONE_AT_A_TIME}")
        endif()
        gtest_discover_tests(${name} TEST_PREFIX ${arg_LABEL}. DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                             NO_PRETTY_VALUES TEST_FILTER ${everything} PROPERTIES LABELS ${arg_LABEL} TIMEOUT 240)
    endif()
endfunction()

# jme_fuzzer(name LABEL label [LIBS target...])
# The libFuzzer program fuzz_<name>, from <name>.cpp. Its seeds, and every input that once found a fault, lie in
# corpus/<name>/ beside the source. As a test it replays them and fuzzes briefly; scripts/fuzz runs it for longer.
function(jme_fuzzer name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "LABEL" "LIBS")
    add_executable(fuzz_${name} ${name}.cpp)
    target_link_libraries(fuzz_${name} PRIVATE ${arg_LIBS} fuzz_support)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers fuzz_${name})
    add_test(NAME fuzz.${name} COMMAND ${PROJECT_SOURCE_DIR}/fuzz/run $<TARGET_FILE:fuzz_${name}>
                                       ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS ${arg_LABEL})
endfunction()

# jme_bench(name SOURCES file... [LIBS target...])
# The program bench_<name>, which scripts/bench runs. It prints its figures with bench::report.
function(jme_bench name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBS")
    add_executable(bench_${name} ${arg_SOURCES})
    target_link_libraries(bench_${name} PRIVATE ${arg_LIBS} bench_support)
    set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin/bench)
endfunction()
