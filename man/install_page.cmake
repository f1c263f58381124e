# Installs the page SOURCE as NAME.1.gz under the prefix being installed to,
# with the footer naming the package and VERSION, and the probes' folder as it
# is under that prefix (PROBES, relative to it).  A tarball has no prefix of
# its own and gets CONFIGURED_PREFIX.  Also set: MANDIR, GZIP.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix MATCHES "/_CPack_Packages/")
    set(prefix "${CONFIGURED_PREFIX}")
endif()
file(READ "${SOURCE}" text)
string(REPLACE "/usr/libexec/runbound" "${prefix}/${PROBES}" text "${text}")
string(REGEX REPLACE "\n\\.Os\n" "\n.Os runbound ${VERSION}\n" text "${text}")
set(page "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${MANDIR}/man1/${NAME}.1")
message(STATUS "Installing: ${page}.gz")
file(WRITE "${page}" "${text}")
execute_process(COMMAND "${GZIP}" -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
