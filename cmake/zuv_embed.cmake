# zuv_embed_pages(<target> NAMESPACE <ns> FUNCTION <fn> FILES <file>...)
#
# Embeds page files into the program. At build time the tool zuv-embed (built
# by zuv/shell) generates one C++ source holding every file Brotli-compressed
# under the key "/" + its file name, together with the SHA-256 digest of each
# file over its uncompressed bytes in the policy's hash-source form
# ('sha256-<Base64>'). The static library <target> is built from it; its
# header <target>.hpp declares
#
#   const zuv::shell::PageSet& <ns>::<fn>();
#
# Changing a listed file regenerates the source; nothing is read from disk at
# run time.
function(zuv_embed_pages target)
  cmake_parse_arguments(ARG "" "NAMESPACE;FUNCTION" "FILES" ${ARGN})
  if(NOT ARG_NAMESPACE OR NOT ARG_FUNCTION OR NOT ARG_FILES)
    message(FATAL_ERROR "zuv_embed_pages(${target}): NAMESPACE, FUNCTION and FILES are required")
  endif()
  set(files "")
  foreach(f ${ARG_FILES})
    get_filename_component(abs ${f} ABSOLUTE)
    list(APPEND files ${abs})
  endforeach()
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_embed)
  set(source ${out_dir}/${target}.cpp)
  set(header ${out_dir}/${target}.hpp)
  add_custom_command(
    OUTPUT ${source} ${header}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND zuv-embed ${source} ${header} ${ARG_NAMESPACE} ${ARG_FUNCTION} ${files}
    DEPENDS zuv-embed ${files}
    COMMENT "Embedding page files into ${target}"
    VERBATIM)
  add_library(${target} STATIC ${source} ${header})
  target_include_directories(${target} PUBLIC ${out_dir})
  target_link_libraries(${target} PUBLIC zuv::shell)
endfunction()
