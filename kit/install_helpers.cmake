# Installs the helpers' library, LIBRARY, into LIBRARY_DIR under the prefix
# being installed to, stripped on request as Debian strips a static library
# (its debugging sections, the compilers' .comment and .note), and beside it
# pkgconfig/memkit-helpers.pc, which names that prefix, as the man pages do; a
# tarball has no prefix of its own and gets CONFIGURED_PREFIX.  Also set:
# INCLUDE_DIR, VERSION, STRIP.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix MATCHES "/_CPack_Packages/")
    set(prefix "${CONFIGURED_PREFIX}")
endif()
# file(INSTALL) puts DESTDIR in front itself.
file(INSTALL "${LIBRARY}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${LIBRARY_DIR}")
set(folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${LIBRARY_DIR}")
get_filename_component(name "${LIBRARY}" NAME)
if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND "${STRIP}" --strip-debug --remove-section=.comment
        --remove-section=.note --enable-deterministic-archives "${folder}/${name}"
        COMMAND_ERROR_IS_FATAL ANY)
endif()
set(pc "${folder}/pkgconfig/memkit-helpers.pc")
message(STATUS "Installing: ${pc}")
file(WRITE "${pc}" "prefix=${prefix}
includedir=\${prefix}/${INCLUDE_DIR}
libdir=\${prefix}/${LIBRARY_DIR}

Name: memkit-helpers
Description: The memory kit's helpers: pauses for inspection and blocks of memory
Version: ${VERSION}
Cflags: -I\${includedir}/memkit
Libs: -L\${libdir} -lmemkit-helpers
")
