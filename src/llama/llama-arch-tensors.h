// The per-architecture tensor sets of GGUF models.
#pragma once

#include "llama/llama-loader.h"

#include <vector>

struct llama_model;

// Creates every weight of the model's architecture through the loader, in the runtime's order:
// model-wide tensors, then each layer complete. Throws "unknown architecture" for an architecture
// without a set, and the loader's errors for missing or misshapen tensors.
void llm_create_arch_tensors(llama_model_loader & ml, llama_model & model, struct ggml_context * ctx_input,
                             struct ggml_context * ctx_output, struct ggml_context * ctx_output_split,
                             const std::vector<struct ggml_context *> & ctx_layer,
                             const std::vector<struct ggml_context *> & ctx_split);
