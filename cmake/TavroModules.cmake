# Modules and the direction of their dependencies.
#
#   tavro_module(<name> [SOURCES a.cpp ...] HEADERS a.h ... [DEPS target ...])
#
# creates the target tavro_<name>: a static library, or an interface library when it has no
# sources. Includes are written rooted at src/ ("base/url.h"), but no target sees src/ itself: each
# module gets an include folder of its own in the build tree, holding links to exactly the headers
# it declares, and sees the folders of its declared dependencies through them (transitively, as
# their headers include their own dependencies'). A header of a module it does not depend on is
# therefore not there to be found, and an include that points the wrong way fails to compile with
# "No such file or directory". A header that no module declares is visible to nobody.
#
# The folders are rebuilt at every configure, so a header taken out of a module disappears from it.

set(TAVRO_INCLUDE_ROOT "${PROJECT_BINARY_DIR}/module-include")

function(tavro_module name)
    cmake_parse_arguments(M "" "" "SOURCES;HEADERS;DEPS" ${ARGN})
    if(NOT M_HEADERS)
        message(FATAL_ERROR "tavro_module(${name}): a module declares the headers it offers")
    endif()
    set(target tavro_${name})
    if(M_SOURCES)
        add_library(${target} STATIC ${M_SOURCES})
        set(scope PUBLIC)
    else()
        add_library(${target} INTERFACE)
        set(scope INTERFACE)
    endif()

    set(folder "${TAVRO_INCLUDE_ROOT}/${name}")
    file(REMOVE_RECURSE "${folder}")
    foreach(header IN LISTS M_HEADERS)
        get_filename_component(absolute "${header}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        file(RELATIVE_PATH rooted "${PROJECT_SOURCE_DIR}/src" "${absolute}")
        if(rooted MATCHES "^\\.\\.")
            message(FATAL_ERROR "tavro_module(${name}): ${header} lies outside src/")
        endif()
        get_filename_component(parent "${folder}/${rooted}" DIRECTORY)
        file(MAKE_DIRECTORY "${parent}")
        file(CREATE_LINK "${absolute}" "${folder}/${rooted}" SYMBOLIC)
    endforeach()
    target_include_directories(${target} ${scope} "${folder}")
    if(M_DEPS)
        target_link_libraries(${target} ${scope} ${M_DEPS})
    endif()
    set_property(GLOBAL APPEND PROPERTY TAVRO_MODULES ${name})
endfunction()

# A unit test executable per test file; its ctest cases are discovered from GoogleTest. Tests see
# the whole of src/ (a test may reach into a module's parts), and link only what they exercise.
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
