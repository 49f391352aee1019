# One static library per module, so that a module's tests link only what they exercise.
#   tavro_module(<name> SOURCES a.cpp b.cpp DEPS other_target ...)
# creates the target tavro_<name>; include paths are rooted at src/ ("base/url.h").
function(tavro_module name)
    cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
    add_library(tavro_${name} STATIC ${M_SOURCES})
    target_include_directories(tavro_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tavro_${name} PUBLIC ${M_DEPS})
endfunction()

# A unit test executable per test file; its ctest cases are discovered from GoogleTest.
#   tavro_test(<name> LABEL unit SOURCES x_test.cpp DEPS tavro_x)
function(tavro_test name)
    cmake_parse_arguments(T "" "LABEL" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest_main GTest::gmock)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(${name} PRIVATE
        TAVRO_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
        TAVRO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${name} PROPERTIES LABELS ${T_LABEL} DISCOVERY_TIMEOUT 60)
endfunction()
