# cmake -DBUILD=... -DVERSION=... -DNSIS_SCRIPT=... -DMAKENSIS=... -P packages.cmake
# Installs the Windows build (stripped) into a staging folder and makes of it the portable zip and
# the installer. The installer's uninstaller removes the files it installed by name, then the
# folders it made if they are empty: a folder chosen for the install that held other files keeps
# them.
foreach(var BUILD VERSION NSIS_SCRIPT)
    if(NOT ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()
if(NOT MAKENSIS)
    message(FATAL_ERROR "makensis is needed for the installer (apt-get install nsis)")
endif()

set(stage ${BUILD}/package-stage)
set(tree ${stage}/tree)
file(REMOVE_RECURSE ${stage})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${tree} --strip
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/*)
list(SORT files)

# The zip: one folder, the programs with their help page and sample beside them (portable).
set(zipname quillmark-${VERSION}-win64)
set(root ${stage}/${zipname})
foreach(f ${files})
    if(f MATCHES "^bin/(.*)$")
        set(dest ${CMAKE_MATCH_1})
    elseif(f MATCHES "^share/quillmark/(.*)$")
        set(dest ${CMAKE_MATCH_1})
    elseif(f MATCHES "^share/doc/quillmark/(.*)$")
        set(dest ${CMAKE_MATCH_1})
    else()
        set(dest ${f})
    endif()
    get_filename_component(dir ${root}/${dest} DIRECTORY)
    file(COPY ${tree}/${f} DESTINATION ${dir})
endforeach()
set(zip ${BUILD}/${zipname}.zip)
file(REMOVE ${zip})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip ${zipname}
                WORKING_DIRECTORY ${stage} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "making ${zip} failed")
endif()

# The installer's file lists, in NSIS's own words.
set(install_list "")
set(uninstall_list "")
set(dirs "")
set(current "")
foreach(f ${files})
    get_filename_component(dir ${f} DIRECTORY)
    string(REPLACE "/" "\\" windir "${dir}")
    string(REPLACE "/" "\\" winfile "${f}")
    if(NOT dir STREQUAL current)
        string(APPEND install_list "  SetOutPath \"$INSTDIR\\${windir}\"\n")
        set(current ${dir})
    endif()
    string(APPEND install_list "  File \"${tree}/${f}\"\n")
    string(APPEND uninstall_list "  Delete \"$INSTDIR\\${winfile}\"\n")
    # Every folder on the way, so the deepest can be removed first.
    while(dir)
        list(APPEND dirs ${dir})
        get_filename_component(dir ${dir} DIRECTORY)
    endwhile()
endforeach()
list(REMOVE_DUPLICATES dirs)
list(SORT dirs)
list(REVERSE dirs)
foreach(dir ${dirs})
    string(REPLACE "/" "\\" windir "${dir}")
    string(APPEND uninstall_list "  RMDir \"$INSTDIR\\${windir}\"\n")
endforeach()
file(WRITE ${stage}/install-files.nsh "${install_list}")
file(WRITE ${stage}/uninstall-files.nsh "${uninstall_list}")

set(setup ${BUILD}/quillmark-${VERSION}-setup.exe)
file(REMOVE ${setup})
execute_process(COMMAND ${MAKENSIS} -V2 -NOCD -DVERSION=${VERSION} -DOUTFILE=${setup}
                        -DINSTALL_FILES=${stage}/install-files.nsh
                        -DUNINSTALL_FILES=${stage}/uninstall-files.nsh
                        -DLICENSE_FILE=${tree}/share/doc/quillmark/copyright
                        ${NSIS_SCRIPT}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "makensis failed")
endif()
message(STATUS "Packages: ${zip}, ${setup}")
