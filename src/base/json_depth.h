// A bound on how deeply a JSON text nests, checked on the raw bytes before any parser sees
// them. Every reader of JSON in the program (control-panel bodies, the configuration file, the
// system DNS state file, the hand-over answer) runs it first: the JSON library parses any depth
// but copies, compares and prints values recursively, so a document of ~90,000 nested arrays
// (180 KB) overflows a thread's stack.
//
// Threading: pure functions, safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace movra {

// The deepest nesting of arrays and objects accepted. The program's own documents nest at most
// 5 levels (configuration: root, "servers", an entry, "bootstrap"); 64 leaves room for any
// hand-edited file while keeping recursion in the JSON library to a few kilobytes of stack.
inline constexpr int kMaxJSONDepth = 64;

// The identity of the error below (err.Is(ErrJSONTooDeep())).
const Error& ErrJSONTooDeep();

// Fails with "JSON nesting deeper than 64 levels at byte N" (N counts from 1, the bracket that
// went too deep) when text opens more than max_depth arrays or objects inside one another.
// Brackets inside strings, escaped quotes included, do not count. Anything else wrong with the
// text is left to the parser: for the prefix a parser accepts, the depth seen here is the depth
// it builds, so a text that passes never nests deeper in the parser's hands.
Status CheckJSONDepth(std::string_view text, int max_depth = kMaxJSONDepth);

}  // namespace movra
