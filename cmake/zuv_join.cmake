# cmake -DOUT=<file> -DIN="<a>;<b>;..." [-DWRAP=ON] -P zuv_join.cmake
#
# Joins the page's script sources, in the listed order, into one file. Each
# source is followed by a line feed so that no two sources share a line. With
# WRAP the joined text is the body of one strict function that runs at once,
# so the sources share one scope and leave no global name behind but what
# they set on purpose.
if(NOT OUT OR NOT IN)
  message(FATAL_ERROR "zuv_join.cmake: OUT and IN are required")
endif()
set(joined "")
if(WRAP)
  string(APPEND joined "(function () {\n'use strict';\n")
endif()
foreach(f ${IN})
  file(READ ${f} text)
  string(APPEND joined "${text}")
  if(NOT text MATCHES "\n$")
    string(APPEND joined "\n")
  endif()
endforeach()
if(WRAP)
  string(APPEND joined "})();\n")
endif()
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
# Written only when it changed, so an unchanged join embeds nothing anew.
set(tmp ${OUT}.tmp)
file(WRITE ${tmp} "${joined}")
file(COPY_FILE ${tmp} ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${tmp})
