# korvel_add_tests(NAME name SOURCES ... LIBRARIES ...)
# One GoogleTest executable per folder. Linux: each test is its own ctest entry; Windows: the
# executable is one entry run under wine (discovery at build time would start wine for every
# executable).
include(GoogleTest)

function(korvel_add_tests)
    cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBRARIES" ${ARGN})
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBRARIES} korvel::gmock korvel::gtest)
    target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
    # Under wine a build path is reached through drive Z:, whatever drive the test's working
    # directory is on.
    set(drive "")
    if(WIN32 AND CMAKE_CROSSCOMPILING)
        set(drive "Z:")
    endif()
    target_compile_definitions(${ARG_NAME} PRIVATE
        KORVEL_TESTDATA_DIR="${drive}${KORVEL_TESTDATA_DIR}"
        KORVEL_SOURCE_DIR="${drive}${PROJECT_SOURCE_DIR}")
    if(WIN32)
        # Console subsystem so wine shows gtest's output.
        target_link_options(${ARG_NAME} PRIVATE -mconsole)
        add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
        set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT 600)
    else()
        gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    endif()
endfunction()
