# Runs at install time, in every install component (cmake --install, or cpack while it stages a
# package): CMake ends each install by writing the list of the files it installed into the build
# tree (install_manifest.txt, or install_manifest_<component>.txt), and fails, every file already in
# place, when it may not write there. A build is installed by more than one user (`sudo cmake
# --install` into /usr/local, then its owner's own install into ~/.local or `cpack`), so a list
# another user owns is moved aside first, to `<list>.<that user>`: the install goes through, and
# neither install's list is lost.
#
# Input (set by the install(CODE) line before this script): TAVRO_BUILD_DIR.

# The list this install ends with, named as cmake_install.cmake names it.
if(CMAKE_INSTALL_COMPONENT)
    set(manifest "${TAVRO_BUILD_DIR}/install_manifest_${CMAKE_INSTALL_COMPONENT}.txt")
else()
    set(manifest "${TAVRO_BUILD_DIR}/install_manifest.txt")
endif()
if(EXISTS "${manifest}")
    execute_process(COMMAND stat -c "%u %U" "${manifest}" OUTPUT_VARIABLE owner
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
    string(REPLACE " " ";" owner "${owner}")
    list(GET owner 0 owner_uid)
    list(GET owner 1 owner_name)
    if(NOT owner_uid STREQUAL uid)
        message(STATUS "Keeping the install list of ${owner_name} as ${manifest}.${owner_name}")
        file(RENAME "${manifest}" "${manifest}.${owner_name}")
    endif()
endif()
