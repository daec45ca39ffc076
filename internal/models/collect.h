// The configuration reader's collecting mode, for the operator's dry run: it
// reads on past a wrong-typed value instead of failing the document there.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"

namespace models {

// Every error ParseConfig would report if the ones before it were fixed: each
// tag, command, settings record and scalar field of the walk read on its own,
// with the same key paths and texts. A record reports only its first error; a
// document that is not JSON gives the parse error alone. Empty when ParseConfig
// accepts the document.
std::vector<base::Error> ConfigErrors(std::string_view bytes);

}  // namespace models
