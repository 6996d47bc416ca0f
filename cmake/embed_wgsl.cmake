# Writes a C++ source holding one WGSL file as a string constant.
file(READ "${IN}" content)
string(FIND "${content}" ")wgsl\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw-string delimiter")
endif()
file(WRITE "${OUT}" "#include <string_view>\nextern const std::string_view wgsl_${IDENT};\nconst std::string_view wgsl_${IDENT} = R\"wgsl(${content})wgsl\";\n")
