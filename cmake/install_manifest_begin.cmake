# Runs at install time before anything is installed. Notes which of the folders the install
# writes into are not there yet, so that an uninstall removes the folders this install made
# and none the user had. A reinstall keeps the folders an earlier install noted.
# In: CMAKE_INSTALL_PREFIX (and DESTDIR, when staged). Out: QELT_INSTALL_NEW_DIRS.
set(qelt_install_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(QELT_INSTALL_NEW_DIRS)
set(qelt_install_manifest "${qelt_install_root}/lib/qelt/install-manifest.txt")
if(EXISTS "${qelt_install_manifest}")
  file(STRINGS "${qelt_install_manifest}" qelt_install_old REGEX "^dir ")
  foreach(line IN LISTS qelt_install_old)
    string(SUBSTRING "${line}" 4 -1 dir)
    list(APPEND QELT_INSTALL_NEW_DIRS "${dir}")
  endforeach()
endif()
foreach(dir bin lib lib/qelt share share/applications share/icons share/icons/hicolor
            share/icons/hicolor/scalable share/icons/hicolor/scalable/apps)
  if(NOT IS_DIRECTORY "${qelt_install_root}/${dir}")
    list(APPEND QELT_INSTALL_NEW_DIRS "${dir}")
  endif()
endforeach()
