# Runs at install time after everything is installed: writes what this install put under
# the prefix into lib/qelt/install-manifest.txt, paths relative to the prefix, which
# cmake/uninstall.cmake reads. The list lives in the prefix, not in the build tree, so a
# later install of the same tree elsewhere (scripts/run's stage) does not change what an
# uninstall of this prefix removes.
# In: CMAKE_INSTALL_PREFIX, DESTDIR, CMAKE_INSTALL_MANIFEST_FILES, QELT_INSTALL_NEW_DIRS.
set(qelt_install_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(qelt_install_manifest "${qelt_install_root}/lib/qelt/install-manifest.txt")
set(qelt_install_files)
foreach(path IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  file(RELATIVE_PATH rel "${qelt_install_root}" "${path}")
  list(APPEND qelt_install_files "${rel}")
endforeach()
# Files of an earlier install that this one did not write again are still its own.
if(EXISTS "${qelt_install_manifest}")
  file(STRINGS "${qelt_install_manifest}" qelt_install_old REGEX "^file ")
  foreach(line IN LISTS qelt_install_old)
    string(SUBSTRING "${line}" 5 -1 rel)
    if(EXISTS "${qelt_install_root}/${rel}")
      list(APPEND qelt_install_files "${rel}")
    endif()
  endforeach()
endif()
list(REMOVE_DUPLICATES qelt_install_files)
list(REMOVE_DUPLICATES QELT_INSTALL_NEW_DIRS)
set(text "# What the install of qelt put under this prefix; its uninstall removes these.\n")
foreach(rel IN LISTS qelt_install_files)
  string(APPEND text "file ${rel}\n")
endforeach()
foreach(dir IN LISTS QELT_INSTALL_NEW_DIRS)
  string(APPEND text "dir ${dir}\n")
endforeach()
message(STATUS "Installing: ${qelt_install_manifest}")
file(WRITE "${qelt_install_manifest}" "${text}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${qelt_install_manifest}")
