#pragma once

#include <string>

namespace lectern_tools {

// Writes a small llama-architecture GGUF model with seeded random weights and a tiny vocabulary.
// Its text is random: it exists so the program can be tried on a machine without a real model.
bool write_demo_model(const std::string & path);

}  // namespace lectern_tools
