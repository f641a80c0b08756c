/*
 * Maps a file format value to the behaviour of its model family through one constant table, which
 * the lookup functions below search by format range. A load can take its settings, its list of
 * attempts and its messages from here, while runtime_for builds the runtime record and binds the
 * family's end-of-sequence function to it. A format that no row holds still gets usable answers:
 * the older families' settings, a single attempt and the unidentified-model line, but no runtime.
 */
#include "service/family_table.h"

#include "llama_v3.h"

namespace lectern::service {

// Each family's runtime record for one of its formats: the family's own file.
ModelRuntime gguf_runtime(FileFormat format);
ModelRuntime llama_v2_runtime(FileFormat format);
ModelRuntime llama_v3_runtime(FileFormat format);
ModelRuntime rwkv_runtime(FileFormat format);
ModelRuntime mpt_runtime(FileFormat format);
ModelRuntime neox_runtime(FileFormat format);
ModelRuntime gpt2_runtime(FileFormat format);
ModelRuntime gptj_runtime(FileFormat format);

namespace {

// Both llama rows share this rule, so the v2 runtime also gets the id from the v3 library. The
// unused parameter keeps the signature common to the end-of-sequence functions.
int llama_eos(int /*n_vocab*/) { return llama_v3_token_eos(); }
// Id 50256 exists only when the vocabulary has at least 50257 entries, since ids start at 0; a
// vocabulary of 50256 therefore gets 0.
int gpt_text_eos(int n_vocab) { return n_vocab >= 50257 ? 50256 : 0; }
int no_eos(int /*n_vocab*/) { return 0; }

// The older families share most of their load settings; only their layout switch differs.
constexpr LoadSettings older(FormatList unshuffled = {}) {
    LoadSettings s;
    s.unshuffled = unshuffled;
    return s;
}

// Differs from the older families in batch sizes, context limit, RoPE base and device code; the
// unshuffled list stays empty.
constexpr LoadSettings gguf_settings() {
    LoadSettings s;
    s.token_batch_size = 32;
    s.default_prompt_batch_size = 16;
    s.unlimited_context = true;
    s.rope_from_training_length = true;
    s.v3_device = false;
    return s;
}

constexpr LoadSettings rwkv_settings() {
    LoadSettings s;
    s.token_batch_size = 1;  // a recurrent state takes one token per evaluation
    return s;
}

constexpr const char * llama_name = "older llama (GGML/GGMF/GGJT)";

// The llama formats are announced with the unidentified-model line and tried once.
constexpr LoadAnnouncement llama_announcement{};

// The defaults suit a family without retries: the null retrying text and the two empty lists leave
// the detected format as the only attempt.
constexpr LoadAnnouncement announce(const char * identified, const char * retrying = nullptr,
                                    FormatList retries = {}, FileFormat own_first = FF_UNKNOWN,
                                    FormatList own_retries = {}) {
    // The values are matched by position, so this order must follow the field order of
    // LoadAnnouncement.
    return LoadAnnouncement{identified, retrying, retries, own_first, own_retries};
}

// Uncapped bulk batches for the llama formats; the others at most 256 tokens.
constexpr PromptBatchRule llama_batches{{}, 0};
// Formats listed here keep to token batches even when a BLAS backend is present; the cap of 256
// applies to the family's other formats.
constexpr PromptBatchRule capped_batches(FormatList token_batches_only = {}) {
    return PromptBatchRule{token_batches_only, 256};
}

// The ranges do not overlap, so the first row that holds a format is the only one. Both ends are
// inclusive: GPT-J covers 100 to 104, and 105 belongs to no row. Keep a new row's range apart from
// the others, or the earlier row hides it.
const std::vector<FamilyRow> table = {
    {ModelFamily::llama_v2, llama_name, FF_LLAMA_GGML, FF_LLAMA_GGJT_2, llama_v2_runtime, older(formats(FF_LLAMA_GGJT_2)),
     Tokenizer::llama_v2, EndOfSequence::llama, llama_batches, ReuseRule::prefix, llama_announcement},
    {ModelFamily::llama_v3, llama_name, FF_LLAMA_GGJT_3, FF_LLAMA_GGJT_3, llama_v3_runtime, older(),
     Tokenizer::llama_v3, EndOfSequence::llama, llama_batches, ReuseRule::prefix, llama_announcement},
    {ModelFamily::gguf, "GGUF", FF_GGUF, FF_GGUF, gguf_runtime, gguf_settings(), Tokenizer::gguf,
     EndOfSequence::model, llama_batches, ReuseRule::shift,
     announce("\n---\nIdentified as GGUF model: (ver %d)\nAttempting to Load...\n---\n")},
    {ModelFamily::gptj, "GPT-J", FF_GPTJ_100, FF_GPTJ_104, gptj_runtime, older(formats(FF_GPTJ_103)),
     Tokenizer::legacy_vocabulary, EndOfSequence::gpt_text, capped_batches(formats(FF_GPTJ_100, FF_GPTJ_101)),
     ReuseRule::prefix,
     announce("\n---\nIdentified as GPT-J model: (ver %d)\nAttempting to Load...\n---\n",
              "\n---\nRetrying as GPT-J model: (ver %d)\nAttempting to Load...\n---\n",
              formats(FF_GPTJ_102, FF_GPTJ_101), FF_GPTJ_100, formats(FF_GPTJ_103, FF_GPTJ_102, FF_GPTJ_101))},
    {ModelFamily::gpt2, "GPT-2", FF_GPT2_200, FF_GPT2_203, gpt2_runtime, older(formats(FF_GPT2_202)),
     Tokenizer::legacy_vocabulary, EndOfSequence::gpt_text, capped_batches(formats(FF_GPT2_200)), ReuseRule::prefix,
     announce("\n---\nIdentified as GPT-2 model: (ver %d)\nAttempting to Load...\n---\n",
              "\n---\nRetrying as GPT-2 model: (ver %d)\nAttempting to Load...\n---\n",
              formats(FF_GPT2_202, FF_GPT2_201))},
    {ModelFamily::rwkv, "RWKV", FF_RWKV_300, FF_RWKV_301, rwkv_runtime, rwkv_settings(), Tokenizer::legacy_vocabulary,
     EndOfSequence::none, capped_batches(formats(FF_RWKV_300, FF_RWKV_301)), ReuseRule::whole_context,
     announce("\n---\nIdentified as RWKV model: (ver %d)\nAttempting to Load...\n---\n")},
    {ModelFamily::neox, "GPT-NeoX", FF_NEOX_400, FF_NEOX_406, neox_runtime, older(formats(FF_NEOX_403, FF_NEOX_404)),
     Tokenizer::legacy_vocabulary, EndOfSequence::none, capped_batches(), ReuseRule::prefix,
     announce("\n---\nIdentified as GPT-NEO-X model: (ver %d)\nAttempting to Load...\n---\n",
              "\n---\nRetrying as GPT-NEO-X model: (ver %d)\nAttempting to Load...\n---\n",
              formats(FF_NEOX_404, FF_NEOX_400), FF_NEOX_401, formats(FF_NEOX_402, FF_NEOX_400))},
    {ModelFamily::mpt, "MPT", FF_MPT_500, FF_MPT_500, mpt_runtime, older(), Tokenizer::legacy_vocabulary,
     EndOfSequence::none, capped_batches(), ReuseRule::prefix,
     announce("\n---\nIdentified as MPT model: (ver %d)\nAttempting to Load...\n---\n")},
};

}  // namespace

const std::vector<FamilyRow> & family_table() { return table; }

// The returned pointer refers into the constant table, so it stays valid until program exit and
// the caller must not free it.
const FamilyRow * family_row(FileFormat format) {
    for (const FamilyRow & row : table) {
        if (row.holds(format)) return &row;
    }
    return nullptr;
}

ModelFamily family_of(FileFormat format) {
    const FamilyRow * row = family_row(format);
    return row ? row->family : ModelFamily::unknown;
}

LoadSettings load_settings_of(FileFormat format) {
    const FamilyRow * row = family_row(format);
    // For a format without a row this gives token and prompt batches of 8 and a context held to
    // 16384 tokens.
    return row ? row->load : older();
}

int (*eos_function(EndOfSequence rule))(int) {
    switch (rule) {
        case EndOfSequence::llama: return llama_eos;
        case EndOfSequence::gpt_text: return gpt_text_eos;
        case EndOfSequence::none: return no_eos;
        // Leaves the switch for the null return below, which tells runtime_for to keep the
        // function the runtime supplied itself.
        case EndOfSequence::model: break;
    }
    return nullptr;
}

std::optional<ModelRuntime> runtime_for(FileFormat format) {
    const FamilyRow * row = family_row(format);
    // Two cases end the same way: a format without a row, and a row whose runtime pointer is null.
    if (!row || !row->runtime) return std::nullopt;
    ModelRuntime r = row->runtime(format);
    // A fixed rule replaces whatever the runtime put in eos; with the model rule, used by GGUF,
    // the test fails and the runtime's own function stays.
    if (int (*eos)(int) = eos_function(row->eos)) r.eos = eos;
    // Logits are those of the last evaluation unless the runtime says how it refreshes them.
    if (!r.prepare_prompt) r.prepare_prompt = reevaluate_last_when_covered;
    return r;
}

// The given format comes first and the family's retries follow in table order. GPT-J 103 gives
// 103, 102, 101, while GPT-J 100 has its own list and gives 100, 103, 102, 101.
std::vector<FileFormat> load_attempts(FileFormat format) {
    std::vector<FileFormat> attempts = {format};
    const FamilyRow * row = family_row(format);
    if (!row) return attempts;
    const LoadAnnouncement & a = row->announce;
    // Rows without a special first value leave own_first at FF_UNKNOWN, which no row holds, so
    // they take the general list.
    const FormatList & retries = format == a.own_first ? a.own_retries : a.retries;
    // Copies just the first count items; the unused slots of the fixed array hold FF_UNKNOWN and
    // must not become attempts.
    attempts.insert(attempts.end(), retries.items, retries.items + retries.count);
    return attempts;
}

// The fallback line serves unknown formats and also the llama rows, whose announcement has no
// text. Each message contains one %d, to be filled with an integer.
const char * identified_message(FileFormat format) {
    const FamilyRow * row = family_row(format);
    if (row && row->announce.identified) return row->announce.identified;
    return "\n---\nUnidentified Model Encountered: (ver %d)\n---\n";
}

// Null for an unknown format and for families without a retry text, such as GGUF and RWKV, so test
// the result before printing it.
const char * retrying_message(FileFormat format) {
    const FamilyRow * row = family_row(format);
    return row ? row->announce.retrying : nullptr;
}

}  // namespace lectern::service
