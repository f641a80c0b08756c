// Token helpers over the loaded family's record: the debug rendering of a token list and the
// token-count entry.
#pragma once

#include <string>
#include <vector>

namespace lectern::service {

// "'text (id)', " for each id, line feeds shown as backslash and n.
std::string TokenVecToDebugString(const std::vector<int> & tokens);

}  // namespace lectern::service
