// The GPT-J, GPT-2, GPT-NeoX and MPT records behind the service's runtime interface. The four
// families load and evaluate the same way as far as the service sees them: a loader that answers
// failed, loaded or "try the family's next format", an evaluation over the service's logits list
// and memory-per-token counter, the word tokenizer over the legacy vocabulary, and a warm-up after
// which some eras inspect the logits to tell that the file belongs to another format. Each family
// file describes its eras with a LegacyGptEra and hands it to legacy_gpt_runtime.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "otherarch/llama-util/gpt_vocab.h"
#include "service/file_format.h"
#include "service/model_runtime.h"

namespace lectern::service {

// What a family's loader is given: the model path, the format being tried, the effective context
// length (written into the record's hyper-parameters before the call), the GPU layer count and
// the RoPE settings (GPT-J and GPT-NeoX on the third library).
struct LegacyGptLoad {
    std::string path;
    FileFormat format = FF_UNKNOWN;
    int n_ctx = 0;
    int gpu_layers = 0;
    float rope_freq_base = 10000.0f;
    float rope_freq_scale = 1.0f;
};

// The service's evaluation state, handed to every evaluation: the logits list (the runtime sizes
// it) and the memory-per-token counter (0 until the first pass measures it).
struct LegacyGptEvalState {
    std::vector<float> logits;
    size_t mem_per_token = 0;
};

// One family era's calls.
struct LegacyGptEra {
    // Printed on standard output when the loader answers 2.
    const char * retry_message = nullptr;
    // Loads args.path into the era's record and fills vocab (which the loader clears first).
    // Returns ModelLoadFail, ModelLoadSuccess or ModelLoadRetry; on anything but success the
    // record holds no tensor context.
    ModelLoadStatus (*load)(const LegacyGptLoad & args, gpt_vocab & vocab) = nullptr;
    // The loaded record's vocabulary count.
    int (*n_vocab)() = nullptr;
    // The positions the loaded record's key/value memory holds, when the family may hold fewer
    // than were asked for (requests are then kept within them). Null: as many as asked for.
    int (*n_positions)() = nullptr;
    // Evaluates tokens at positions n_past onward with n_threads threads; the logits of the last
    // token end up first in state.logits. False when the pass could not run.
    bool (*eval)(int n_threads, int n_past, const std::vector<int> & tokens, LegacyGptEvalState & state) = nullptr;
    // Releases the record's tensor context and leaves the record empty.
    void (*release)() = nullptr;
    // Runs after the warm-up of tokens 0 1 2 3, whose logits state holds: ModelLoadSuccess keeps
    // the model, ModelLoadRetry rejects it (after releasing it) so that the family's next format
    // is tried, ModelLoadFail fails the load (released too). Null: no check.
    ModelLoadStatus (*check)(const LegacyGptLoad & args, const gpt_vocab & vocab, LegacyGptEvalState & state,
                             int n_threads) = nullptr;
};

// The runtime record of a GPT-family format, over the era's calls.
ModelRuntime legacy_gpt_runtime(const LegacyGptEra & era);

// The service's legacy vocabulary while a GPT-family model is loaded.
const gpt_vocab & legacy_gpt_vocab();

// The service's load status for a family loader's three-way answer.
ModelLoadStatus legacy_status(int legacy_load_answer);

// Releases a record's tensor context with the generation's free function and empties the record's
// tensor map and layers, so that nothing points into the freed context.
template <class Model, class Free>
void legacy_release_record(Model & m, Free free_ctx) {
    if (m.ctx) free_ctx(m.ctx);
    m.ctx = nullptr;
    m.layers.clear();
    m.tensors.clear();
    m.memory_k = m.memory_v = nullptr;
}

// A NaN as the warm-up checks test for one: every exponent bit set and a mantissa that is not
// zero (infinities are not NaN).
bool legacy_logit_is_nan(float v);

}  // namespace lectern::service
