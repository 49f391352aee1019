# Runs at install time (cmake --install, or cpack while it stages a package): writes the desktop
# entry with the program's path under the prefix of this install, installs it, and registers the
# deep-link schemes and the icons with the desktop when the files go straight to their place (a
# package leaves that to the package manager's triggers).
#
# Inputs (set by the install(CODE) line before this script): TAVRO_DESKTOP_TEMPLATE,
# TAVRO_DESKTOP_STAGING (a folder in the build tree to write in), TAVRO_BINDIR, TAVRO_DATADIR.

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

# One staged file per destination: two installs of the same build at once write their own.
string(MD5 destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(staged "${TAVRO_DESKTOP_STAGING}/${destination}/inc.qorv.tavro.desktop")
configure_file("${TAVRO_DESKTOP_TEMPLATE}" "${staged}" @ONLY)
file(INSTALL "${staged}" DESTINATION "${full_DATADIR}/applications")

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
