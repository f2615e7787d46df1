# Removes what an install of qelt put under a prefix, and nothing else:
#   cmake -DQELT_PREFIX=<prefix> -P cmake/uninstall.cmake
# (`cmake --build <tree> --target uninstall` runs it on the tree's configured prefix).
# It reads the prefix's lib/qelt/install-manifest.txt: each file listed, then the folders
# below lib/qelt, then each folder the install made, when nothing else lies in it. The
# user's data and settings ($XDG_DATA_HOME/qelt/, $XDG_CONFIG_HOME/qelt/) are never listed:
# they stay, also when they lie under the prefix (~/.local/share/qelt/ under ~/.local).
if(NOT QELT_PREFIX)
  message(FATAL_ERROR "uninstall: say which prefix: cmake -DQELT_PREFIX=<prefix> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
set(root "$ENV{DESTDIR}${QELT_PREFIX}")
set(manifest "${root}/lib/qelt/install-manifest.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "uninstall: no install of qelt in ${root} (${manifest} is not there)")
endif()

# A path from the list stays inside the prefix.
function(qelt_inside rel out)
  if(IS_ABSOLUTE "${rel}" OR rel MATCHES "(^|/)\\.\\.(/|$)" OR rel STREQUAL "")
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

function(qelt_remove_if_empty dir)
  if(NOT IS_DIRECTORY "${dir}" OR IS_SYMLINK "${dir}")
    return()
  endif()
  file(GLOB entries LIST_DIRECTORIES true "${dir}/*" "${dir}/.*")
  if(entries STREQUAL "")
    message(STATUS "Removing: ${dir}/")
    file(REMOVE_RECURSE "${dir}")
  endif()
endfunction()

file(STRINGS "${manifest}" lines)
set(dirs)
foreach(line IN LISTS lines)
  if(line MATCHES "^file (.+)$")
    set(rel "${CMAKE_MATCH_1}")
    qelt_inside("${rel}" ok)
    if(NOT ok)
      message(WARNING "uninstall: passing over ${rel}, which is not a path inside the prefix")
    elseif(IS_SYMLINK "${root}/${rel}" OR (EXISTS "${root}/${rel}" AND NOT IS_DIRECTORY "${root}/${rel}"))
      message(STATUS "Removing: ${root}/${rel}")
      file(REMOVE "${root}/${rel}")
    endif()
  elseif(line MATCHES "^dir (.+)$")
    qelt_inside("${CMAKE_MATCH_1}" ok)
    if(ok)
      list(APPEND dirs "${CMAKE_MATCH_1}")
    endif()
  endif()
endforeach()
file(REMOVE "${manifest}")

# lib/qelt is the install's own folder: its empty folders go, deepest first.
file(GLOB_RECURSE own LIST_DIRECTORIES true "${root}/lib/qelt/*")
set(own_dirs)
foreach(path IN LISTS own)
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    list(APPEND own_dirs "${path}")
  endif()
endforeach()
list(SORT own_dirs ORDER DESCENDING)
foreach(dir IN LISTS own_dirs)
  qelt_remove_if_empty("${dir}")
endforeach()
qelt_remove_if_empty("${root}/lib/qelt")

# Then the folders the install made, deepest first, each only when it is empty.
list(SORT dirs ORDER DESCENDING)
foreach(dir IN LISTS dirs)
  qelt_remove_if_empty("${root}/${dir}")
endforeach()
