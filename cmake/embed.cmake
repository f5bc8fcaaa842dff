# Turns text files into string constants of one C++ source file, so the
# program carries its page templates and never reads them from disk.
# Usage: cmake -DOUT=<file.cc> -DNAMESPACE=<ns> -DINPUTS="name=path;..." -P embed.cmake
set(body "// Generated from the template files at build time; do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n")
foreach(pair ${INPUTS})
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR len "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "static const char ${name}Bytes[] = {${bytes} 0};\n")
  string(APPEND body "extern const std::string_view ${name}{${name}Bytes, ${len}};\n")
endforeach()
string(APPEND body "}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
