# cmake -DOUT=<file> -DIN="<a>;<b>;..." -P zuv_join.cmake
#
# Joins the page's script sources, in the listed order, into one file. Each
# source is followed by a line feed so that no two sources share a line.
if(NOT OUT OR NOT IN)
  message(FATAL_ERROR "zuv_join.cmake: OUT and IN are required")
endif()
set(joined "")
foreach(f ${IN})
  file(READ ${f} text)
  string(APPEND joined "${text}")
  if(NOT text MATCHES "\n$")
    string(APPEND joined "\n")
  endif()
endforeach()
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
# Written only when it changed, so an unchanged join embeds nothing anew.
set(tmp ${OUT}.tmp)
file(WRITE ${tmp} "${joined}")
file(COPY_FILE ${tmp} ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${tmp})
