// The runtime of one model family as the generation service drives it. The load step picks the
// family's record from the file's format once; after that the request steps, the token helpers
// and the grammar adapter reach the model only through the record. Adding a family is adding its
// record: a file with its functions and one line in runtime_for.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "expose.h"
#include "service/file_format.h"

namespace lectern::service {

struct RopeChoice;

// Where the token loop stands when it hands a batch over, for runtimes that compute logits only
// where they will be read.
struct LoopPosition {
    bool sampling = false;  // a token has been sampled in this request
    size_t consumed = 0;    // prompt tokens moved into batches so far
    size_t prompt_len = 0;
};

struct ModelRuntime {
    // Load settings, read before the model is. The defaults are the older families' values.
    int token_batch_size = 8;                // the batch while generating
    int default_prompt_batch_size = 8;       // when the load request names none
    bool unlimited_context = false;          // otherwise the context is held to 16384 tokens
    bool rope_from_training_length = false;  // the automatic RoPE base scales with the training length

    // Loads the model and readies the record's functions, or fails leaving nothing behind.
    ModelLoadStatus (*load)(const load_model_inputs & inputs, const RopeChoice & rope, int n_ctx,
                            int n_batch) = nullptr;
    void (*release)() = nullptr;

    // Tokens. The empty text tokenizes to what the family starts a sequence with (its
    // beginning-of-sequence token, or nothing); a prompt cut at the front gets it back.
    std::vector<int> (*tokenize)(const std::string & text) = nullptr;
    std::string (*token_text)(int id) = nullptr;  // a token's bytes; empty for an id without text
    int (*eos)(int n_vocab) = nullptr;

    // Evaluates a batch at positions n_past onward and moves n_past past it.
    bool (*evaluate)(const std::vector<int> & batch, int & n_past, const LoopPosition & at) = nullptr;
    const float * (*logits)() = nullptr;  // of the last evaluated token, one per vocabulary entry

    // Context reuse.
    bool reuse_whole_context_only = false;  // a recurrent state cannot be cut back: all or nothing
    // Context shifting, for a cache whose cells can move: erases the stretch of the cache that the
    // prompt cut away and moves the rest down, the context list along with it. Null for families
    // that cannot shift.
    void (*shift_context)(std::vector<int> & context, const std::vector<int> & prompt, int n_new,
                          int n_ctx) = nullptr;
    // Runs once reuse is decided and the context list is cut to its n_past evaluated tokens;
    // may move tokens between the context and the prompt. False when nothing is left to
    // evaluate. Null when the prompt is taken as it is.
    bool (*prepare_prompt)(std::vector<int> & prompt, std::vector<int> & context, int & n_past) = nullptr;
    // Drops every cached position from n_past on. Null for families without cache cells.
    void (*trim_cache)(int n_past) = nullptr;

    // Prompt batch rule: whether a long prompt goes to the runtime in bulk batches when a BLAS
    // backend is present, and the cap on such a batch (0 for none).
    bool bulk_prompt = true;
    int bulk_batch_cap = 256;
};

// The record of the family that reads format, or none when this build has no runtime for it.
std::optional<ModelRuntime> runtime_for(FileFormat format);

// Each family's record for one of its formats.
ModelRuntime gguf_runtime(FileFormat format);
ModelRuntime llama_v3_runtime(FileFormat format);

// A prepare_prompt for runtimes whose logits are those of the last evaluation: a prompt fully
// covered by the cache still needs one evaluation to give fresh logits, so the last evaluated
// token goes back to the prompt and is evaluated again.
bool reevaluate_last_when_covered(std::vector<int> & prompt, std::vector<int> & context, int & n_past);

}  // namespace lectern::service
