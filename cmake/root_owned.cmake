# cpack runs this after it makes the packages (CPACK_POST_BUILD_SCRIPTS).
# Its tarballs carry the builder's uid and gid, and so differ from one builder
# to another; each is made again with every entry owned by uid and gid 0, by
# number, as the Debian package's are.  The entries, in their order, their
# modes and their time stamps stay as cpack made them.
find_program(TAR tar REQUIRED)
find_program(GZIP gzip REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.tar\\.gz$")
        continue()
    endif()
    set(unpacked ${package}.unpacked)
    file(REMOVE_RECURSE ${unpacked})
    file(MAKE_DIRECTORY ${unpacked})
    execute_process(COMMAND ${TAR} -xpzf ${package} -C ${unpacked} COMMAND_ERROR_IS_FATAL ANY)
    # The entries as cpack wrote them, in its order, and no others.
    execute_process(COMMAND ${TAR} -tzf ${package} OUTPUT_FILE ${package}.entries
        COMMAND_ERROR_IS_FATAL ANY)
    execute_process(
        COMMAND ${TAR} --create --format=gnu --owner=0 --group=0 --numeric-owner --no-recursion
            -C ${unpacked} --verbatim-files-from --files-from=${package}.entries -f -
        COMMAND ${GZIP} -9n
        OUTPUT_FILE ${package}.root COMMAND_ERROR_IS_FATAL ANY)
    file(RENAME ${package}.root ${package})
    file(REMOVE_RECURSE ${unpacked} ${package}.entries)
endforeach()
