# Writes OUTPUT, a C++ source holding the files of WEB_DIR as byte arrays behind the functions
# of api/assets.h. Run with cmake -P at build time.
set(assets
  IndexHTML index.html
  AppJS app.js
  StylesCSS styles.css
  FaviconICO favicon.ico
  LogoPNG logo.png)

set(out "// Generated from src/web by src/api/embed_assets.cmake; do not edit.\n")
string(APPEND out "#include \"api/assets.h\"\n\nnamespace movra::api {\nnamespace {\n")
set(functions "")
list(LENGTH assets count)
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET assets ${i} function)
  list(GET assets ${j} file)
  file(READ "${WEB_DIR}/${file}" hex HEX)
  # Sixteen bytes a line; a final zero byte keeps an empty file a valid array.
  string(REGEX REPLACE "(................................)" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND out "\n// ${file}\nconstexpr unsigned char k${function}[] = {\n${bytes}0x00};\n")
  string(APPEND functions "std::string_view ${function}() {\n"
    "  return {reinterpret_cast<const char*>(k${function}), sizeof(k${function}) - 1};\n}\n")
endforeach()
string(APPEND out "\n}  // namespace\n\n${functions}\n}  // namespace movra::api\n")

file(WRITE "${OUTPUT}" "${out}")
