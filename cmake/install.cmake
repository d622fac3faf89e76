# Installed as a desktop program: the executable sits in a folder of its own beside the skin
# engine it loads by full path, because an installed program's folder is usually one the user
# cannot write to, and the program could not put the engine there itself. On Linux that folder is
# lib/zelvo-converter and bin/ holds a symlink to the program; Qt resolves the link, so the
# program still finds its own folder and the engine in it. On Windows both go into bin/.
if(WIN32)
    set(ZELVO_PROGRAM_DIR bin)
else()
    set(ZELVO_PROGRAM_DIR lib/zelvo-converter)
endif()

install(TARGETS zelvo-converter RUNTIME DESTINATION ${ZELVO_PROGRAM_DIR})
# With the permissions the program gives the engine when it writes it itself.
install(TARGETS SkinH_EL
    LIBRARY DESTINATION ${ZELVO_PROGRAM_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                    WORLD_READ WORLD_EXECUTE
    RUNTIME DESTINATION ${ZELVO_PROGRAM_DIR})

if(UNIX AND NOT APPLE)
    install(CODE [[
        set(zelvo_link "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/zelvo-converter")
        message(STATUS "Installing: ${zelvo_link}")
        file(MAKE_DIRECTORY "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin")
        file(REMOVE "${zelvo_link}")
        file(CREATE_LINK ../lib/zelvo-converter/zelvo-converter "${zelvo_link}" SYMBOLIC)
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${zelvo_link}")
    ]])

    install(FILES ${PROJECT_SOURCE_DIR}/packaging/zelvo-converter.desktop
        DESTINATION share/applications)
    # The window icon at its one size, as a PNG (made from assets/icon.ico).
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/zelvo-converter.png
        DESTINATION share/icons/hicolor/72x72/apps)

    if(ZELVO_BUILD_TESTS)
        add_test(NAME install_layout
            COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/check_install.sh ${CMAKE_BINARY_DIR}
                    $<TARGET_FILE:SkinH_EL>)
    endif()
endif()

# Not installed: measures the start-up of the window that is (scripts/startup_time.sh). It reads
# the process start time from /proc.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    add_subdirectory(${PROJECT_SOURCE_DIR}/tools/startup ${CMAKE_BINARY_DIR}/tools/startup)
endif()
