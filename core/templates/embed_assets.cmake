# Writes a C++ source holding the given files as byte arrays, so the built-in
# templates need no files at run time.
#
#   cmake -DOUTPUT=<file.cpp> -DASSETS=<file|file|...> -P embed_assets.cmake
string(REPLACE "|" ";" assets "${ASSETS}")
set(arrays "")
set(entries "")
set(index 0)
foreach(asset IN LISTS assets)
  get_filename_component(file_name "${asset}" NAME)
  file(READ "${asset}" content HEX)
  string(LENGTH "${content}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
  string(APPEND arrays "constexpr char kAsset${index}[] = {${bytes}'\\0'};\n")
  string(APPEND entries "    {\"${file_name}\", std::string_view(kAsset${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from core/templates/assets by embed_assets.cmake; do not edit.\n"
  "#include \"core/templates/embedded_assets.hpp\"\n\n"
  "namespace ombrel::templates {\n\nnamespace {\n\n${arrays}\n}  // namespace\n\n"
  "const EmbeddedAsset kEmbeddedAssets[] = {\n${entries}};\n"
  "const std::size_t kEmbeddedAssetCount = ${index};\n\n"
  "}  // namespace ombrel::templates\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
