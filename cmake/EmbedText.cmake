# embed_text(<target> <header name> NAME file NAME file ...): generates
# <build>/embedded/<header name> with one string_view per file and adds it to
# the target's include path.
function(embed_text target header)
  set(names)
  set(files)
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name file)
    list(APPEND names ${name})
    list(APPEND files ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endwhile()
  set(output ${CMAKE_BINARY_DIR}/embedded/${header})
  # Lists travel as "|"-joined text: a ";" would split the command line.
  list(JOIN names "|" names)
  list(JOIN files "|" fileText)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${output}" "-DNAMES=${names}" "-DFILES=${fileText}"
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    COMMENT "Embedding ${header}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/embedded)
endfunction()
