#include "base/json_depth.h"

#include "base/format.h"

namespace movra {

const Error& ErrJSONTooDeep() {
  static const Error* const kErr = new Error("JSON nesting too deep");
  return *kErr;
}

Status CheckJSONDepth(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote or a backslash among them, never ends the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) {
          return Fail(ErrorBuilder::WithCauses(
              Sprintf("JSON nesting deeper than %d levels at byte %d", max_depth, i + 1),
              {ErrJSONTooDeep()}));
        }
        break;
      case ']':
      case '}':
        // Unbalanced closers are the parser's to report; they never lower the count below 0.
        if (depth > 0) {
          --depth;
        }
        break;
      default:
        break;
    }
  }
  return Ok();
}

}  // namespace movra
