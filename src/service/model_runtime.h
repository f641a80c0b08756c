// The runtime of one model family as the generation service drives it. The load step picks the
// family's record from the file's format once (family_table.h); after that the request steps, the
// token helpers and the grammar adapter reach the model only through the record. A record holds
// what the runtime does; what the service knows about the family stands in the family table.
#pragma once

#include <cstddef>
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
    // Loads the model and readies the record's functions, or fails leaving nothing behind.
    ModelLoadStatus (*load)(const load_model_inputs & inputs, const RopeChoice & rope, int n_ctx,
                            int n_batch) = nullptr;
    void (*release)() = nullptr;

    // Tokens. The empty text tokenizes to what the family starts a sequence with (its
    // beginning-of-sequence token, or nothing); a prompt cut at the front gets it back.
    std::vector<int> (*tokenize)(const std::string & text) = nullptr;
    std::string (*token_text)(int id) = nullptr;  // a token's bytes; empty for an id without text
    // The end-of-sequence id. Bound from the family table's rule; a runtime sets it only for a
    // family whose model file names the id.
    int (*eos)(int n_vocab) = nullptr;

    // Evaluates a batch at positions n_past onward and moves n_past past it.
    bool (*evaluate)(const std::vector<int> & batch, int & n_past, const LoopPosition & at) = nullptr;
    const float * (*logits)() = nullptr;  // of the last evaluated token, one per vocabulary entry

    // Context shifting, for a cache whose cells can move: erases the stretch of the cache that the
    // prompt cut away and moves the rest down, the context list along with it. Needed by a family
    // whose reuse rule is to shift.
    void (*shift_context)(std::vector<int> & context, const std::vector<int> & prompt, int n_new,
                          int n_ctx) = nullptr;
    // Runs once reuse is decided and the context list is cut to its n_past evaluated tokens;
    // may move tokens between the context and the prompt. False when nothing is left to
    // evaluate. Left null, it is reevaluate_last_when_covered.
    bool (*prepare_prompt)(std::vector<int> & prompt, std::vector<int> & context, int & n_past) = nullptr;
    // Drops every cached position from n_past on. Null for families without cache cells.
    void (*trim_cache)(int n_past) = nullptr;
};

// A prepare_prompt for runtimes whose logits are those of the last evaluation: a prompt fully
// covered by the cache still needs one evaluation to give fresh logits, so the last evaluated
// token goes back to the prompt and is evaluated again.
bool reevaluate_last_when_covered(std::vector<int> & prompt, std::vector<int> & context, int & n_past);

}  // namespace lectern::service
