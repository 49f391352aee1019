# Runs at install time (cmake --install, or cpack while it stages a package): writes the desktop
# entry with the program's path under the prefix of this install, installs it, and registers the
# deep-link schemes and the icons with the desktop when the files go straight to their place (a
# package leaves that to the package manager's triggers).
#
# The entry is written in a temporary folder of this install's own, never in the build tree: a build
# is installed by more than one user (`sudo cmake --install` into /usr/local, then its owner into
# ~/.local, then `cpack`), and whatever one install leaves there another may not be able to write
# (keep_install_list.cmake does the same for CMake's own list of the installed files).
#
# Inputs (set by the install(CODE) line before this script): TAVRO_DESKTOP_TEMPLATE, TAVRO_BINDIR,
# TAVRO_DATADIR.

# The install's own directories, made absolute against the prefix of this install.
foreach(dir BINDIR DATADIR)
    if(IS_ABSOLUTE "${TAVRO_${dir}}")
        set(full_${dir} "${TAVRO_${dir}}")
    else()
        set(full_${dir} "${CMAKE_INSTALL_PREFIX}/${TAVRO_${dir}}")
    endif()
endforeach()
set(program "${full_BINDIR}/tavro")

# Exec takes a quoted argument: inside the quotes ", `, $ and \ are escaped with a backslash, then
# every backslash is doubled once more for the desktop file's string syntax, and % is written %%.
string(REPLACE "\\" "\\\\" quoted "${program}")
foreach(reserved "\"" "`" "$")
    string(REPLACE "${reserved}" "\\${reserved}" quoted "${quoted}")
endforeach()
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")
set(TAVRO_DESKTOP_EXEC "\"${quoted}\"")
# TryExec is a plain string: only its backslashes need escaping.
string(REPLACE "\\" "\\\\" TAVRO_DESKTOP_TRY_EXEC "${program}")

# Each install stages the entry in a folder of its own (mktemp: private, under TMPDIR, never one
# that someone else made), removed once the entry is installed.
execute_process(COMMAND mktemp -d -t tavro-install.XXXXXXXX OUTPUT_VARIABLE staging
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
configure_file("${TAVRO_DESKTOP_TEMPLATE}" "${staging}/inc.qorv.tavro.desktop" @ONLY)
file(INSTALL "${staging}/inc.qorv.tavro.desktop" DESTINATION "${full_DATADIR}/applications")
file(REMOVE_RECURSE "${staging}")

if(NOT "$ENV{DESTDIR}" STREQUAL "")
    return()
endif()
# GIO finds a scheme's handler through the applications folder's mimeinfo.cache.
find_program(TAVRO_UPDATE_DESKTOP_DATABASE update-desktop-database)
if(TAVRO_UPDATE_DESKTOP_DATABASE)
    execute_process(COMMAND "${TAVRO_UPDATE_DESKTOP_DATABASE}" -q "${full_DATADIR}/applications")
else()
    message(STATUS "update-desktop-database was not found: run it on ${full_DATADIR}/applications "
                   "(package desktop-file-utils) so that tavro:// links reach Tavro")
endif()
find_program(TAVRO_GTK_UPDATE_ICON_CACHE gtk-update-icon-cache)
if(TAVRO_GTK_UPDATE_ICON_CACHE AND EXISTS "${full_DATADIR}/icons/hicolor/index.theme")
    execute_process(COMMAND "${TAVRO_GTK_UPDATE_ICON_CACHE}" -q -t -f "${full_DATADIR}/icons/hicolor")
endif()
