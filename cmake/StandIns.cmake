# The programs that link the HTTP client, and the check that each exports the nghttp2 stand-ins
# through which libcurl's HTTP/2 streams are heard (src/net/stream_watch.h).
#
#   tavro_check_stand_ins(<list file>)
#
# Called once every target is declared. Finds every executable of the build that links
# tavro_net_http_client, directly or through other libraries; after each links, the build reads its
# dynamic symbols (cmake/check_stand_ins.sh) and fails without both stand-ins, in every preset. The
# programs' paths also go to <list file>, one a line, for the build test that runs the same check
# beside a twin linked the way that lost them (tests/build).

# Sets <result> to TRUE when <target> links <wanted>: itself, or any target among its link
# libraries and theirs. What is not a target (a library file, a flag, a generator expression other
# than $<LINK_ONLY:...>) links nothing of ours.
function(tavro_links_target target wanted result)
    set(memo "TAVRO_LINKS_${wanted}_${target}")
    get_property(known GLOBAL PROPERTY "${memo}" SET)
    if(known)
        get_property(value GLOBAL PROPERTY "${memo}")
        set(${result} ${value} PARENT_SCOPE)
        return()
    endif()
    # Marked before the walk, so that a cycle of static libraries ends.
    set_property(GLOBAL PROPERTY "${memo}" FALSE)
    set(found FALSE)
    if(target STREQUAL wanted)
        set(found TRUE)
    else()
        set(links "")
        get_target_property(type ${target} TYPE)
        if(NOT type STREQUAL "INTERFACE_LIBRARY")
            get_target_property(direct ${target} LINK_LIBRARIES)
            if(direct)
                list(APPEND links ${direct})
            endif()
        endif()
        get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
        if(interface)
            list(APPEND links ${interface})
        endif()
        foreach(link IN LISTS links)
            if(link MATCHES "^\\$<LINK_ONLY:([^>]+)>$")
                set(link "${CMAKE_MATCH_1}")
            endif()
            if(NOT TARGET "${link}")
                continue()
            endif()
            tavro_links_target("${link}" ${wanted} links_it)
            if(links_it)
                set(found TRUE)
                break()
            endif()
        endforeach()
    endif()
    set_property(GLOBAL PROPERTY "${memo}" ${found})
    set(${result} ${found} PARENT_SCOPE)
endfunction()

# Sets <out> to every target declared in <directory> and below it.
function(tavro_targets_below directory out)
    get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
    get_property(below DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
    foreach(folder IN LISTS below)
        tavro_targets_below("${folder}" more)
        list(APPEND targets ${more})
    endforeach()
    set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(tavro_check_stand_ins list_file)
    tavro_targets_below("${PROJECT_SOURCE_DIR}" targets)
    set(check "${PROJECT_SOURCE_DIR}/cmake/check_stand_ins.sh")
    set(stamps "")
    set(paths "")
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(NOT type STREQUAL "EXECUTABLE")
            continue()
        endif()
        tavro_links_target(${target} tavro_net_http_client links_client)
        if(NOT links_client)
            continue()
        endif()
        set(stamp "${CMAKE_BINARY_DIR}/stand-ins/${target}.exported")
        add_custom_command(OUTPUT "${stamp}"
            COMMAND "${check}" "$<TARGET_FILE:${target}>"
            COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
            DEPENDS ${target} "${check}"
            COMMENT "Checking that ${target} exports the nghttp2 stand-ins"
            VERBATIM)
        list(APPEND stamps "${stamp}")
        string(APPEND paths "$<TARGET_FILE:${target}>\n")
    endforeach()
    add_custom_target(tavro_stand_ins_exported ALL DEPENDS ${stamps})
    file(GENERATE OUTPUT "${list_file}" CONTENT "${paths}")
endfunction()
