# Writes OUT: a C++ source that defines uiHTML and uiI18N from the page and the translation table.
# Run at build time, so an edit of either file rebuilds the program without reconfiguring.
file(READ "${HTML}" html)
file(READ "${I18N}" i18n)
foreach(text html i18n)
  string(FIND "${${text}}" ")orvembed\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "embed: ${text} holds the raw string's end marker")
  endif()
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from src/ui/web by embed.cmake.\n#include \"ui/i18n.h\"\n\nnamespace orv {\n\n"
  "namespace {\n"
  "constexpr char html[] = R\"orvembed(${html})orvembed\";\n"
  "constexpr char i18n[] = R\"orvembed(${i18n})orvembed\";\n"
  "} // namespace\n\n"
  "std::string_view uiHTML() { return {html, sizeof html - 1}; }\n"
  "std::string_view uiI18N() { return {i18n, sizeof i18n - 1}; }\n\n"
  "} // namespace orv\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
