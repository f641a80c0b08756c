// What the service knows about each family of model files, one row per family: the formats it
// reads, the runtime that loads them, the settings its load takes, its tokenizer, its
// end-of-sequence id, how its prompts are batched and how its context is reused. Every decision
// the service makes by family reads this table; a new family is its runtime file and its row.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "service/file_format.h"
#include "service/model_runtime.h"

namespace lectern::service {

enum class ModelFamily { unknown, llama_v2, llama_v3, gguf, gptj, gpt2, rwkv, neox, mpt };

// A few format values of one family.
struct FormatList {
    FileFormat items[4] = {};
    int count = 0;
    constexpr bool has(FileFormat f) const {
        for (int i = 0; i < count; ++i) {
            if (items[i] == f) return true;
        }
        return false;
    }
};

template <class... F>
constexpr FormatList formats(F... f) {
    static_assert(sizeof...(F) <= 4, "a format list holds at most four values");
    return FormatList{{f...}, int(sizeof...(F))};
}

// Settings the load step takes from the family before the model is read.
struct LoadSettings {
    int token_batch_size = 8;                // the batch while generating
    int default_prompt_batch_size = 8;       // when the load request names none
    bool unlimited_context = false;          // otherwise the context is held to 16384 tokens
    bool rope_from_training_length = false;  // the automatic RoPE base scales with the training length
    bool v3_device = true;                   // its device code is the v3 library's, whose main device is set at load
    FormatList unshuffled;                   // formats read with the second library's unshuffled block layouts
};

// Which tokenizer turns the family's text into tokens and back.
enum class Tokenizer {
    llama_v2,          // the llama v2 runtime's (its legacy one for unversioned files); BOS in front
    llama_v3,          // the llama v3 runtime's; BOS in front
    gguf,              // the model's own vocabulary, special tokens recognised; BOS in front when it has one
    legacy_vocabulary, // the word tokenizer over the service's legacy vocabulary; nothing in front
};

// Where the end-of-sequence id comes from.
enum class EndOfSequence {
    llama,      // the llama runtimes' fixed id
    model,      // named by the model file: the runtime record's eos
    gpt_text,   // 50256 when the vocabulary holds it (GPT-2's byte-level vocabulary), else 0
    none,       // 0
};

// How a long prompt goes to the runtime when a BLAS backend is present.
struct PromptBatchRule {
    FormatList token_batches_only;  // formats whose prompts always go in token batches
    int bulk_cap = 256;             // the most tokens of a bulk batch; 0 for the prompt batch size uncapped
    constexpr bool allows_bulk(FileFormat f) const { return !token_batches_only.has(f); }
};

// How a request reuses what the model already holds.
enum class ReuseRule {
    prefix,         // the longest evaluated prefix, smart context as switched at load
    whole_context,  // a recurrent state cannot be cut back: all of the evaluated context or none, no smart context
    shift,          // cache cells can move: the context is shifted when switched at load, else as prefix
};

// How the load request announces the family and which format values it tries.
struct LoadAnnouncement {
    const char * identified = nullptr;  // with the first value; none: the unidentified-model line
    const char * retrying = nullptr;    // before each further value
    FormatList retries;                 // tried after the first value while the load asks to retry
    FileFormat own_first = FF_UNKNOWN;  // a first value with retries of its own
    FormatList own_retries;
};

struct FamilyRow {
    ModelFamily family;
    const char * name;  // as refusals name it
    FileFormat first, last;
    ModelRuntime (*runtime)(FileFormat);  // none: the family is recognised but this build cannot load it
    LoadSettings load;
    Tokenizer tokenizer;
    EndOfSequence eos;
    PromptBatchRule batch;
    ReuseRule reuse;
    LoadAnnouncement announce;

    constexpr bool holds(FileFormat f) const { return f >= first && f <= last; }
};

// Every row, in format order.
const std::vector<FamilyRow> & family_table();

// The row holding format; none for a value no family has.
const FamilyRow * family_row(FileFormat format);
ModelFamily family_of(FileFormat format);

// The load settings of format: its family's, or the older families' for a value no family has.
LoadSettings load_settings_of(FileFormat format);

// The record of format's runtime with the family's end-of-sequence rule bound; none when this
// build has no runtime for it.
std::optional<ModelRuntime> runtime_for(FileFormat format);

// The end-of-sequence function of a rule; none for the rule that leaves it to the runtime.
int (*eos_function(EndOfSequence rule))(int n_vocab);

// The load request's attempts for a detected (or forced) format, in order, and its messages.
std::vector<FileFormat> load_attempts(FileFormat format);
const char * identified_message(FileFormat format);
const char * retrying_message(FileFormat format);

}  // namespace lectern::service
