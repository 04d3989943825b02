# Writes a C++ source that defines FUNCTION (declared in HEADER) returning the
# bytes of INPUT as a std::string_view. The bytes go in as a hexadecimal
# array, so no content can end the literal early, followed by a NUL that is
# not part of the view, so data() can be handed to C interfaces as it is.
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DHEADER=dir/header.h -DFUNCTION=ns::name -P embed_text.cmake
foreach(var INPUT OUTPUT HEADER FUNCTION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_text.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Twenty bytes a line (CMake's expressions have no counted repetition).
string(REPEAT "0x..," 20 line)
string(REGEX REPLACE "(${line})" "\\1\n  " bytes "${bytes}")

file(WRITE "${OUTPUT}.tmp" "// Generated at build time from ${INPUT}; edit that file instead.
#include \"${HEADER}\"

namespace {
constexpr unsigned char kBytes[] = {
  ${bytes}0x00};
}  // namespace

std::string_view ${FUNCTION}() {
  return {reinterpret_cast<const char*>(kBytes), ${size}};
}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
