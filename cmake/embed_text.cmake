# Turns text files into a header of string constants, so that page scripts stay
# .js files in the tree and still ship inside the binary.
# Usage: cmake -DOUTPUT=<header> -DNAMES=<name;...> -DFILES=<file;...> -P embed_text.cmake
string(REPLACE "|" ";" FILES "${FILES}")
string(REPLACE "|" ";" NAMES "${NAMES}")
set(content "#pragma once\n\n#include <string_view>\n\nnamespace kiv::embedded {\n")
list(LENGTH FILES count)
math(EXPR last "${count} - 1")
foreach(index RANGE ${last})
  list(GET FILES ${index} file)
  list(GET NAMES ${index} name)
  file(READ "${file}" text)
  string(APPEND content "\ninline constexpr std::string_view ${name} = R\"__kiv(${text})__kiv\";\n")
endforeach()
string(APPEND content "\n}  // namespace kiv::embedded\n")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
