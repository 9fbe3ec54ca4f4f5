# Third-party libraries: Debian's packages on Linux; on Windows Debian's source packages of
# imgui and glfw3 (unpacked by scripts/setup.sh) and googletest, cross-compiled into the build.
set(KORVEL_DEPS_DIR "/usr/local/src/korvel-deps" CACHE PATH "Unpacked imgui and glfw3 sources (Windows build)")

if(WIN32)
    # GLFW
    set(GLFW_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
    set(GLFW_BUILD_TESTS OFF CACHE BOOL "" FORCE)
    set(GLFW_BUILD_DOCS OFF CACHE BOOL "" FORCE)
    set(GLFW_INSTALL OFF CACHE BOOL "" FORCE)
    add_subdirectory(${KORVEL_DEPS_DIR}/glfw3 ${CMAKE_BINARY_DIR}/_deps/glfw EXCLUDE_FROM_ALL SYSTEM)

    # Dear ImGui with the GLFW and OpenGL 3 backends
    set(IMGUI_DIR ${KORVEL_DEPS_DIR}/imgui)
    add_library(imgui_gui STATIC
        ${IMGUI_DIR}/imgui.cpp ${IMGUI_DIR}/imgui_draw.cpp ${IMGUI_DIR}/imgui_tables.cpp
        ${IMGUI_DIR}/imgui_widgets.cpp ${IMGUI_DIR}/imgui_demo.cpp
        ${IMGUI_DIR}/backends/imgui_impl_glfw.cpp ${IMGUI_DIR}/backends/imgui_impl_opengl3.cpp)
    target_include_directories(imgui_gui SYSTEM PUBLIC ${IMGUI_DIR} ${IMGUI_DIR}/backends)
    target_link_libraries(imgui_gui PUBLIC glfw opengl32 imm32)
    add_library(korvel::gui ALIAS imgui_gui)
    # Headless ImGui (tests of drawing code): the core without a window.
    add_library(korvel::imgui_core ALIAS imgui_gui)

    # zlib from libz-mingw-w64-dev
    find_library(KORVEL_ZLIB NAMES libz.a z REQUIRED)
    find_path(KORVEL_ZLIB_INCLUDE zlib.h REQUIRED)
    add_library(korvel_zlib INTERFACE)
    target_link_libraries(korvel_zlib INTERFACE ${KORVEL_ZLIB})
    target_include_directories(korvel_zlib INTERFACE ${KORVEL_ZLIB_INCLUDE})
    add_library(korvel::zlib ALIAS korvel_zlib)

    # GoogleTest from Debian's sources
    if(KORVEL_BUILD_TESTS)
        set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
        set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
        add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL SYSTEM)
        add_library(korvel::gtest ALIAS gtest_main)
        add_library(korvel::gmock ALIAS gmock)
    endif()
else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(GLFW3 REQUIRED IMPORTED_TARGET glfw3)
    find_package(OpenGL REQUIRED)
    set(IMGUI_BACKENDS /usr/share/doc/libimgui-dev/examples/backends)
    # Debian's libimgui.a carries backend objects of its own: ours are linked first.
    add_library(imgui_gui STATIC
        ${IMGUI_BACKENDS}/imgui_impl_glfw.cpp ${IMGUI_BACKENDS}/imgui_impl_opengl3.cpp)
    target_include_directories(imgui_gui SYSTEM PUBLIC /usr/include/imgui /usr/include/imgui/backends)
    target_link_libraries(imgui_gui PUBLIC imgui stb PkgConfig::GLFW3 OpenGL::GL ${CMAKE_DL_LIBS})
    add_library(korvel::gui ALIAS imgui_gui)
    add_library(imgui_core INTERFACE)
    target_include_directories(imgui_core SYSTEM INTERFACE /usr/include/imgui)
    target_link_libraries(imgui_core INTERFACE imgui stb)
    add_library(korvel::imgui_core ALIAS imgui_core)

    find_package(ZLIB REQUIRED)
    add_library(korvel::zlib ALIAS ZLIB::ZLIB)
    find_package(CURL REQUIRED)
    add_library(korvel::curl ALIAS CURL::libcurl)

    if(KORVEL_BUILD_TESTS)
        find_package(GTest REQUIRED)
        add_library(korvel::gtest ALIAS GTest::gtest_main)
        add_library(korvel::gmock ALIAS GTest::gmock)
    endif()
    find_package(benchmark QUIET)
endif()
