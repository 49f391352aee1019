# Compiles config/ into the program at configure time (re-run automatically when a file there changes):
#   - ${out_dir}/config/service_hosts.h: the host constants and the sign-in finish label, from
#     config/services.json;
#   - ${out_dir}/embedded_config.cpp: the text of every configuration file as a raw string literal,
#     with the @placeholders@ of tavro.conf.json filled in (host names, the front-end build folder),
#     and the bytes of the default window icon (a PNG) as a byte array.
# Nothing is parsed here beyond the host names: the program reads the texts with its strict JSON
# reader and decodes the icon when it builds its start-up context, so a malformed file fails the same
# way in every build.
#   tavro_embed_config(<config_dir> <out_dir> <frontend_dist> <window_icon>)

set(TAVRO_HOST_KEYS webHost apiHost identityHost mediaHost mediatorHost)

function(tavro_read_service_hosts config_dir)
    file(READ "${config_dir}/services.json" services)
    foreach(key IN LISTS TAVRO_HOST_KEYS)
        string(JSON host ERROR_VARIABLE error GET "${services}" ${key})
        if(error)
            message(FATAL_ERROR "config/services.json: ${key}: ${error}")
        endif()
        if(NOT host MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
            message(FATAL_ERROR "config/services.json: ${key} \"${host}\" is not a lowercase host name")
        endif()
        # Transport errors are classified by these words; a host holding one would misclassify.
        if(host MATCHES "tls|ssl|certificate")
            message(FATAL_ERROR "config/services.json: ${key} \"${host}\" contains tls, ssl or certificate")
        endif()
        set(${key} "${host}" PARENT_SCOPE)
    endforeach()
    # The identity service verifies a native sign-in's finish signature over this label: 39 bytes of
    # printable ASCII, the same text on both sides.
    string(JSON label ERROR_VARIABLE error GET "${services}" signInFinishLabel)
    if(error)
        message(FATAL_ERROR "config/services.json: signInFinishLabel: ${error}")
    endif()
    string(LENGTH "${label}" label_length)
    if(NOT label_length EQUAL 39 OR NOT label MATCHES "^[ -~]+$" OR label MATCHES "[\"\\\\]")
        message(FATAL_ERROR "config/services.json: signInFinishLabel must be 39 printable ASCII characters without quotes or backslashes")
    endif()
    set(signInFinishLabel "${label}" PARENT_SCOPE)
endfunction()

# Appends one `{name, R"(...)"}` line; refuses a text that would end the raw literal early.
function(tavro_append_literal out_var name text)
    set(delimiter "tavro_cfg")
    string(FIND "${text}" ")${delimiter}\"" clash)
    if(NOT clash EQUAL -1)
        message(FATAL_ERROR "config/${name} holds the text )${delimiter}\" and cannot be embedded")
    endif()
    set(${out_var} "${${out_var}}    {\"${name}\", R\"${delimiter}(${text})${delimiter}\"},\n" PARENT_SCOPE)
endfunction()

# Sets out_var to the bytes of `path` as C++ array elements, sixteen to a line.
function(tavro_byte_elements out_var path)
    file(READ "${path}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REPEAT "0x..," 16 line)
    string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
    set(${out_var} "    ${bytes}" PARENT_SCOPE)
endfunction()

function(tavro_embed_config config_dir out_dir frontend_dist window_icon)
    tavro_read_service_hosts("${config_dir}")
    configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/service_hosts.h.in"
                   "${out_dir}/config/service_hosts.h" @ONLY)

    if(frontend_dist MATCHES "[\"\\\\]")
        message(FATAL_ERROR "the front-end folder path must not hold quotes or backslashes: ${frontend_dist}")
    endif()

    file(READ "${config_dir}/tavro.conf.json" app_config)
    foreach(key IN LISTS TAVRO_HOST_KEYS)
        string(REPLACE "@${key}@" "${${key}}" app_config "${app_config}")
    endforeach()
    string(REPLACE "@frontendDist@" "${frontend_dist}" app_config "${app_config}")
    if(app_config MATCHES "@[A-Za-z]+@")
        message(FATAL_ERROR "config/tavro.conf.json: unknown placeholder ${CMAKE_MATCH_0}")
    endif()

    file(READ "${config_dir}/framework-permissions.json" framework_permissions)
    file(GLOB capability_files CONFIGURE_DEPENDS "${config_dir}/capabilities/*.json")
    list(SORT capability_files)

    set(files "")
    tavro_append_literal(files "tavro.conf.json" "${app_config}")
    tavro_append_literal(files "framework-permissions.json" "${framework_permissions}")
    set(capabilities "")
    foreach(path IN LISTS capability_files)
        file(RELATIVE_PATH name "${config_dir}" "${path}")
        file(READ "${path}" text)
        tavro_append_literal(capabilities "${name}" "${text}")
    endforeach()
    list(LENGTH capability_files capability_count)

    if(NOT EXISTS "${window_icon}")
        message(FATAL_ERROR "the default window icon ${window_icon} is missing")
    endif()
    file(RELATIVE_PATH icon_name "${PROJECT_SOURCE_DIR}" "${window_icon}")
    tavro_byte_elements(icon_bytes "${window_icon}")

    set(source "// Generated from config/ and ${icon_name} by src/config/embed_config.cmake; edit the files there.\n")
    string(APPEND source "#include <array>\n#include <cstdint>\n\n#include \"config/embedded_config.h\"\n\n")
    string(APPEND source "namespace tavro::config {\nnamespace {\n\n")
    string(APPEND source "// clang-format off\n")
    string(APPEND source "constexpr std::array<EmbeddedFile, 2> kMainFiles{{\n${files}}};\n\n")
    string(APPEND source "constexpr std::array<EmbeddedFile, ${capability_count}> kCapabilities{{\n${capabilities}}};\n\n")
    string(APPEND source "constexpr std::uint8_t kWindowIcon[] = {\n${icon_bytes}\n};\n")
    string(APPEND source "// clang-format on\n\n}  // namespace\n\n")
    string(APPEND source "const EmbeddedConfig& embedded_config() {\n")
    string(APPEND source "    static constexpr EmbeddedConfig config{kMainFiles[0], kMainFiles[1], kCapabilities,\n")
    string(APPEND source "                                           {\"${icon_name}\", kWindowIcon}};\n")
    string(APPEND source "    return config;\n}\n\n}  // namespace tavro::config\n")

    # Written through a copy so that an unchanged configuration does not rebuild anything.
    file(WRITE "${out_dir}/embedded_config.cpp.tmp" "${source}")
    configure_file("${out_dir}/embedded_config.cpp.tmp" "${out_dir}/embedded_config.cpp" COPYONLY)

    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
        "${config_dir}/services.json" "${config_dir}/tavro.conf.json"
        "${config_dir}/framework-permissions.json" ${capability_files} "${window_icon}")
endfunction()
