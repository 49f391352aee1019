# Modules and the direction of their dependencies.
#
#   tavro_module(<name> [HOT] [SOURCES a.cpp ...] HEADERS a.h ... [PRIVATE_HEADERS b.h ...]
#                [DEPS target ...])
#
# creates the target tavro_<name>: a static library, or an interface library when it has no
# sources. Includes are written rooted at src/ ("base/url.h"), but no target sees src/ itself: each
# module gets an include folder of its own in the build tree, holding links to exactly the headers
# it declares, and sees the folders of its declared dependencies through them (transitively, as
# their headers include their own dependencies'). A header of a module it does not depend on is
# therefore not there to be found, and an include that points the wrong way fails to compile with
# "No such file or directory". A header that no module declares is visible to nobody.
#
# PRIVATE_HEADERS are the module's insides: they get a second folder (module-private/<name>/) that
# only the module's own sources see, so another module's include of one fails to compile just as a
# wrong-way include does. A public header cannot include a private one (its dependents would not
# find it). Tests, fuzz targets and benchmarks that exercise a module's parts reach in with
# tavro_module_insides.
#
# The folders are rebuilt at every configure, so a header taken out of a module disappears from it.
#
# Optimised builds optimise a module for size unless it says HOT: code that runs for every call,
# message, byte or resource (text, JSON, URLs, the command road, cookies, frames, the assets) is
# optimised for speed; the rest (set-up, windows, subsystems' steps) mostly runs once and costs
# memory at every launch, about a third less of it for size.

set(TAVRO_INCLUDE_ROOT "${PROJECT_BINARY_DIR}/module-include")
set(TAVRO_PRIVATE_INCLUDE_ROOT "${PROJECT_BINARY_DIR}/module-private")

# Sets <out> to the files, as paths rooted at <root>; a file outside <root> is an error. With
# SKIP_GENERATED the build's own files (in the build folder) are left out.
#   tavro_rooted_paths(<out> <who, for the message> <root> [SKIP_GENERATED] file ...)
function(tavro_rooted_paths out who root)
    cmake_parse_arguments(P "SKIP_GENERATED" "" "" ${ARGN})
    set(rooted_files "")
    foreach(file IN LISTS P_UNPARSED_ARGUMENTS)
        get_filename_component(absolute "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        file(RELATIVE_PATH in_build "${PROJECT_BINARY_DIR}" "${absolute}")
        if(P_SKIP_GENERATED AND NOT in_build MATCHES "^\\.\\.")
            continue()
        endif()
        file(RELATIVE_PATH rooted "${root}" "${absolute}")
        if(rooted MATCHES "^\\.\\.")
            message(FATAL_ERROR "${who}: ${file} lies outside ${root}")
        endif()
        list(APPEND rooted_files "${rooted}")
    endforeach()
    set(${out} "${rooted_files}" PARENT_SCOPE)
endfunction()

# Records what a module declares, for the build tests that hold the sources against the
# declarations (tests/build/check_module_headers.py): one line each, "name|sources|headers|private
# headers|dependencies", the lists comma-separated, the sources rooted at the project's folder, the
# headers at src/ (as they are included), the dependencies the targets named.
#   tavro_record_module(<name> [SOURCES ...] [HEADERS ...] [PRIVATE_HEADERS ...] [DEPS ...])
function(tavro_record_module name)
    cmake_parse_arguments(R "" "" "SOURCES;HEADERS;PRIVATE_HEADERS;DEPS" ${ARGN})
    set(line "${name}")
    foreach(field R_SOURCES R_HEADERS R_PRIVATE_HEADERS R_DEPS)
        string(REPLACE ";" "," joined "${${field}}")
        string(APPEND line "|${joined}")
    endforeach()
    set_property(GLOBAL APPEND PROPERTY TAVRO_MODULE_RECORDS "${line}")
endfunction()

# Records a program or library of the build that is no module (the program's entry, a build tool)
# but uses modules through their public headers: its sources, its own headers, and what it links
# as it stands when this is called. Test programs, fuzz targets and benchmarks are not recorded:
# what they include makes no header public.
#   tavro_record_user(<target> [HEADERS header ...])
function(tavro_record_user target)
    cmake_parse_arguments(U "" "" "HEADERS" ${ARGN})
    get_target_property(sources ${target} SOURCES)
    list(APPEND sources ${U_HEADERS})
    get_target_property(links ${target} LINK_LIBRARIES)
    if(NOT links)
        set(links "")
    endif()
    tavro_rooted_paths(rooted ${target} "${PROJECT_SOURCE_DIR}" SKIP_GENERATED ${sources})
    tavro_record_module(${target} SOURCES ${rooted} DEPS ${links})
endfunction()

# Writes every declaration recorded so far into <file>, a line each.
function(tavro_write_module_records file)
    get_property(records GLOBAL PROPERTY TAVRO_MODULE_RECORDS)
    list(JOIN records "\n" text)
    file(WRITE "${file}.tmp" "${text}\n")
    configure_file("${file}.tmp" "${file}" COPYONLY)
endfunction()

# Links each header into <folder>, at its path rooted at src/.
function(tavro_link_headers module folder)
    file(REMOVE_RECURSE "${folder}")
    foreach(header IN LISTS ARGN)
        get_filename_component(absolute "${header}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        tavro_rooted_paths(rooted "tavro_module(${module})" "${PROJECT_SOURCE_DIR}/src" "${header}")
        get_filename_component(parent "${folder}/${rooted}" DIRECTORY)
        file(MAKE_DIRECTORY "${parent}")
        file(CREATE_LINK "${absolute}" "${folder}/${rooted}" SYMBOLIC)
    endforeach()
endfunction()

function(tavro_module name)
    cmake_parse_arguments(M "HOT" "" "SOURCES;HEADERS;PRIVATE_HEADERS;DEPS" ${ARGN})
    if(NOT M_HEADERS)
        message(FATAL_ERROR "tavro_module(${name}): a module declares the headers it offers")
    endif()
    # The name says where the module lies: its folder under src/ with "/" read as "_", followed by
    # the part's name where a folder holds several modules (src/net: net_cookie_jar...).
    file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
    string(REPLACE "/" "_" folder_name "${folder}")
    if(NOT name STREQUAL folder_name AND NOT name MATCHES "^${folder_name}_")
        message(FATAL_ERROR "tavro_module(${name}): a module in src/${folder} is named "
                            "${folder_name} or ${folder_name}_<part>")
    endif()
    set(target tavro_${name})
    if(M_SOURCES)
        add_library(${target} STATIC ${M_SOURCES})
        set(scope PUBLIC)
        if(TAVRO_OPTIMISED AND NOT M_HOT)
            target_compile_options(${target} PRIVATE -Os)
        endif()
    else()
        add_library(${target} INTERFACE)
        set(scope INTERFACE)
    endif()

    set(folder "${TAVRO_INCLUDE_ROOT}/${name}")
    tavro_link_headers(${name} "${folder}" ${M_HEADERS})
    target_include_directories(${target} ${scope} "${folder}")
    set(private_folder "${TAVRO_PRIVATE_INCLUDE_ROOT}/${name}")
    if(M_PRIVATE_HEADERS)
        if(NOT M_SOURCES)
            message(FATAL_ERROR "tavro_module(${name}): only a module with sources keeps headers")
        endif()
        tavro_link_headers(${name} "${private_folder}" ${M_PRIVATE_HEADERS})
        target_include_directories(${target} PRIVATE "${private_folder}")
    else()
        file(REMOVE_RECURSE "${private_folder}")
    endif()
    if(M_DEPS)
        target_link_libraries(${target} ${scope} ${M_DEPS})
    endif()
    set_property(GLOBAL APPEND PROPERTY TAVRO_MODULES ${name})
    tavro_rooted_paths(sources "tavro_module(${name})" "${PROJECT_SOURCE_DIR}" SKIP_GENERATED ${M_SOURCES})
    tavro_rooted_paths(headers "tavro_module(${name})" "${PROJECT_SOURCE_DIR}/src" ${M_HEADERS})
    tavro_rooted_paths(private_headers "tavro_module(${name})" "${PROJECT_SOURCE_DIR}/src" ${M_PRIVATE_HEADERS})
    tavro_record_module(${name} SOURCES ${sources} HEADERS ${headers}
        PRIVATE_HEADERS ${private_headers} DEPS ${M_DEPS})
endfunction()

# Lets a test program (a fuzz target, a benchmark) see the private headers of the modules named.
#   tavro_module_insides(<target> <module> ...)
function(tavro_module_insides target)
    foreach(module IN LISTS ARGN)
        target_include_directories(${target} PRIVATE "${TAVRO_PRIVATE_INCLUDE_ROOT}/${module}")
    endforeach()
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
