# The Windows build: file names of the libraries, the DLLs the programs need copied beside them,
# the install layout, and the two packages (portable zip and NSIS installer).
#
# Installed (setup): <dir>\bin holds the programs and DLLs, <dir>\share\quillmark the help page
# and sample, so the programs count as installed and keep their settings in %APPDATA%\Quillmark.
# Portable (zip): one folder with everything, the help page and sample beside the programs, and
# the settings beside them too.

if(NOT QUILL_WINDEPS_PREFIX)
    message(FATAL_ERROR "QUILL_WINDEPS_PREFIX: the Windows libraries (scripts/build-windows.sh)")
endif()

# The library names the callers and the export table know: Orvel_Core.dll, not libOrvel_Core.dll.
foreach(lib Orvel_Core Orvel_Platform Orvel_Sim)
    if(TARGET ${lib})
        set_target_properties(${lib} PROPERTIES PREFIX "" IMPORT_PREFIX "lib")
    endif()
endforeach()

# The compiler's own runtime, wherever this mingw-w64 keeps it.
set(QUILL_WIN_RUNTIME)
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(path "${path}" REALPATH)
    if(NOT EXISTS "${path}")
        message(FATAL_ERROR "${dll} not found beside ${CMAKE_CXX_COMPILER}")
    endif()
    list(APPEND QUILL_WIN_RUNTIME ${path})
endforeach()
# Loaded at run time: SQLite for the station database, libpq (with OpenSSL) for the line's server.
set(deps_bin ${QUILL_WINDEPS_PREFIX}/bin)
foreach(dll sqlite3.dll libpq.dll libssl-3-x64.dll libcrypto-3-x64.dll)
    if(NOT EXISTS ${deps_bin}/${dll})
        message(FATAL_ERROR "${deps_bin}/${dll} is missing: run scripts/build-windows.sh")
    endif()
    list(APPEND QUILL_WIN_RUNTIME ${deps_bin}/${dll})
endforeach()
# Qt for the windows, with its platform plugin (and the native style) in their subfolders.
set(QUILL_WIN_QT)
set(QUILL_WIN_QT_PLUGINS)
if(TARGET Quillmark)
    foreach(dll Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll)
        list(APPEND QUILL_WIN_QT ${deps_bin}/${dll})
    endforeach()
    list(APPEND QUILL_WIN_QT_PLUGINS platforms/qwindows.dll styles/qwindowsvistastyle.dll)
endif()

# Beside the programs of the build tree, so they start there as they are; without debug
# information (the compiler's libstdc++ has 22 MB of it), which Windows reads at every start and
# Wine too.
set(copies)
set(shipped)
foreach(path ${QUILL_WIN_RUNTIME} ${QUILL_WIN_QT})
    get_filename_component(name ${path} NAME)
    set(dest ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name})
    add_custom_command(OUTPUT ${dest} COMMAND ${CMAKE_STRIP} --strip-debug -o ${dest} ${path}
                       DEPENDS ${path} VERBATIM)
    list(APPEND copies ${dest})
    list(APPEND shipped ${dest})
endforeach()
foreach(plugin ${QUILL_WIN_QT_PLUGINS})
    set(dest ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${plugin})
    add_custom_command(OUTPUT ${dest}
                       COMMAND ${CMAKE_COMMAND} -E copy ${QUILL_WINDEPS_PREFIX}/plugins/${plugin} ${dest}
                       DEPENDS ${QUILL_WINDEPS_PREFIX}/plugins/${plugin} VERBATIM)
    list(APPEND copies ${dest})
endforeach()
# The Qt test library serves the window tests only; it never ships.
if(QUILL_BUILD_TESTS AND TARGET Quillmark)
    set(dest ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/Qt6Test.dll)
    add_custom_command(OUTPUT ${dest} COMMAND ${CMAKE_COMMAND} -E copy ${deps_bin}/Qt6Test.dll ${dest}
                       DEPENDS ${deps_bin}/Qt6Test.dll VERBATIM)
    list(APPEND copies ${dest})
endif()
add_custom_target(quill_windows_runtime ALL DEPENDS ${copies})

# The install: the installer's layout.
set(programs quillmark-cli)
if(TARGET Quillmark)
    list(APPEND programs Quillmark)
    # A window program: no console opens beside it.
    set_target_properties(Quillmark PROPERTIES WIN32_EXECUTABLE ON)
endif()
if(TARGET quillmark-station)
    list(APPEND programs quillmark-station)
    set_target_properties(quillmark-station PROPERTIES WIN32_EXECUTABLE ON)
endif()
install(TARGETS ${programs} RUNTIME DESTINATION bin)
# The library for other callers with its import library; the two behind it are the product's own.
install(TARGETS Orvel_Core RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
foreach(lib Orvel_Platform Orvel_Sim)
    if(TARGET ${lib})
        install(TARGETS ${lib} RUNTIME DESTINATION bin)
    endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/core/include/Orvel_Core.h DESTINATION include)
install(FILES ${shipped} DESTINATION bin)
foreach(plugin ${QUILL_WIN_QT_PLUGINS})
    get_filename_component(folder ${plugin} DIRECTORY)
    install(FILES ${QUILL_WINDEPS_PREFIX}/plugins/${plugin} DESTINATION bin/${folder})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/resources/sample.hex ${PROJECT_SOURCE_DIR}/resources/QL_P.html
        DESTINATION share/quillmark)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION share/doc/quillmark)
# quillmark-VERSION-win64.zip and quillmark-VERSION-setup.exe beside the build.
find_program(QUILL_MAKENSIS makensis)
add_custom_target(windows_packages
    COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DVERSION=${PROJECT_VERSION}
            -DNSIS_SCRIPT=${CMAKE_CURRENT_LIST_DIR}/quillmark.nsi -DMAKENSIS=${QUILL_MAKENSIS}
            -P ${CMAKE_CURRENT_LIST_DIR}/packages.cmake
    USES_TERMINAL)
