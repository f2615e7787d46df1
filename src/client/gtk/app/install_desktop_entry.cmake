# Run at install time, so that the entry names the program where this install puts it
# (the prefix may be chosen only then: cmake --install <tree> --prefix <dir>). Written
# straight into the prefix: an install writes nothing else, not even into the build tree.
# In: QELT_DESKTOP_TEMPLATE; CMAKE_INSTALL_PREFIX (and DESTDIR, when staged).
set(exec "${CMAKE_INSTALL_PREFIX}/bin/qelt")
# The entry's quoting: inside double quotes a backslash goes before ", `, $ and \ (each such
# backslash itself written twice in the file's string syntax), and a literal % is %%.
string(REPLACE "\\" "\\\\\\\\" exec "${exec}")
string(REPLACE "\"" "\\\\\"" exec "${exec}")
string(REPLACE "`" "\\\\`" exec "${exec}")
string(REPLACE "$" "\\\\$" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(QELT_DESKTOP_EXEC "\"${exec}\"")
set(out "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/qelt.desktop")
message(STATUS "Installing: ${out}")
file(READ "${QELT_DESKTOP_TEMPLATE}" entry)
string(CONFIGURE "${entry}" entry @ONLY)
file(WRITE "${out}" "${entry}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${out}")
