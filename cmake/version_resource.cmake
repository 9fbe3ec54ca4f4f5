# korvel_version_resource(<target> <file name> <description>)
# Adds a Windows version resource (file and product version from the project version, product
# name Korvel, the given file description) to <target>. No effect outside Windows builds.
function(korvel_version_resource target fileName description)
    if(NOT WIN32)
        return()
    endif()
    set(KORVEL_RC_FILE_NAME "${fileName}")
    set(KORVEL_RC_DESCRIPTION "${description}")
    set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc")
    configure_file("${PROJECT_SOURCE_DIR}/cmake/version_info.rc.in" "${rc}" @ONLY)
    target_sources(${target} PRIVATE "${rc}")
endfunction()
