// Hyper-parameters, size class and metadata text map of a model, read from its GGUF metadata.
#include "llama/llama-loader.h"
#include "llama/llama-log.h"
#include "llama/llama-model.h"

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <stdexcept>

// Turns the scalar values of a GGUF file into text and its typed keys into the hyper-parameters
// every later stage sizes itself by. llm_read_hparams first fills the text map through
// gguf_value_to_text, then reads counts, rotary settings and head widths, then lets the
// architecture pick its norm epsilon and size class, and last checks the combinations the graph
// builders depend on. The order matters: defaults are set before the optional key that may replace
// them, and divisors are checked before they divide. A value that cannot work is reported by
// throwing std::runtime_error.
std::string gguf_value_to_text(enum gguf_type type, const void * data, int i) {
    switch (type) {
        case GGUF_TYPE_UINT8: return std::to_string(((const uint8_t *) data)[i]);
        case GGUF_TYPE_INT8: return std::to_string(((const int8_t *) data)[i]);
        case GGUF_TYPE_UINT16: return std::to_string(((const uint16_t *) data)[i]);
        case GGUF_TYPE_INT16: return std::to_string(((const int16_t *) data)[i]);
        case GGUF_TYPE_UINT32: return std::to_string(((const uint32_t *) data)[i]);
        case GGUF_TYPE_INT32: return std::to_string(((const int32_t *) data)[i]);
        case GGUF_TYPE_UINT64: return std::to_string(((const uint64_t *) data)[i]);
        case GGUF_TYPE_INT64: return std::to_string(((const int64_t *) data)[i]);
        // The fixed %f form keeps six decimals, so an epsilon of 0.00001 is stored as "0.000010".
        case GGUF_TYPE_FLOAT32: return llama_format_to_string("%f", ((const float *) data)[i]);
        case GGUF_TYPE_FLOAT64: return llama_format_to_string("%f", ((const double *) data)[i]);
        case GGUF_TYPE_BOOL: return ((const bool *) data)[i] ? "true" : "false";
        // Strings and arrays would land here too, but llm_read_hparams deals with both before it
        // calls this function.
        default: return llama_format_to_string("unknown type %d", (int) type);
    }
}

// Fills model.hparams, model.type, model.name, model.gguf_kv and model.ftype as it goes, not at
// the end. A throw therefore leaves the model partly filled, and it must not be used after one.
// Keys read with a trailing false are optional: when they are absent, the value assigned
// beforehand stands.
void llm_read_hparams(llama_model_loader & ml, llama_model & model) {
    auto & hparams = model.hparams;
    const gguf_context * ctx = ml.ctx_gguf;

    // Metadata as text; arrays (token lists, scores, merges) are left out.
    for (int i = 0; i < gguf_get_n_kv(ctx); i++) {
        const enum gguf_type type = gguf_get_kv_type(ctx, i);
        if (type == GGUF_TYPE_ARRAY) {
            continue;
        }
        const std::string name = gguf_get_key(ctx, i);
        // A string has its own accessor. Any other scalar is read through the raw data pointer as
        // an array of one, hence index 0.
        const std::string value = type == GGUF_TYPE_STRING ? std::string(gguf_get_val_str(ctx, i))
                                                           : gguf_value_to_text(type, gguf_get_val_data(ctx, i), 0);
        // emplace does not overwrite, so if a key occurs twice the map keeps the first value.
        model.gguf_kv.emplace(name, value);
    }

    ml.get_key(LLM_KV_GENERAL_NAME, model.name, false);

    // The vocabulary size is the length of the token array, not a key of its own.
    ml.get_arr_n(LLM_KV_TOKENIZER_GGML_TOKENS, hparams.n_vocab);
    ml.get_key(LLM_KV_CONTEXT_LENGTH, hparams.n_ctx_train);
    ml.get_key(LLM_KV_EMBEDDING_LENGTH, hparams.n_embd);
    ml.get_key(LLM_KV_FEED_FORWARD_LENGTH, hparams.n_ff);
    ml.get_key(LLM_KV_ATTENTION_HEAD_COUNT, hparams.n_head);
    ml.get_key(LLM_KV_BLOCK_COUNT, hparams.n_layer);
    // Per-layer records are sized by this count before any tensor is looked at. Every layer has
    // tensors of its own, each described by a record of at least 25 bytes in the metadata: a
    // count the metadata could not describe is refused first. (A vocabulary-only load sizes
    // nothing by it.)
    if (!hparams.vocab_only) {
        constexpr uint64_t min_tensor_record = 25;
        const uint64_t meta_bytes = gguf_get_data_offset(ml.ctx_gguf);
        // The data offset is where the metadata ends, so it bounds how many records can exist.
        // With 2500 bytes of metadata the limit is 2500 / 25 = 100 layers: 100 passes and 101 is
        // refused.
        if (hparams.n_layer > meta_bytes / min_tensor_record) {
            throw std::runtime_error(llama_format_to_string(
                "n_layer = %u is more than %" PRIu64 " bytes of metadata can describe", hparams.n_layer, meta_bytes));
        }
    }
    ml.get_key(LLM_KV_EXPERT_COUNT, hparams.n_expert, false);
    ml.get_key(LLM_KV_EXPERT_USED_COUNT, hparams.n_expert_used, false);

    // Expert slots are fixed in number, and the used count must fit what exists.
    if (hparams.n_expert > LLAMA_MAX_EXPERTS) {
        throw std::runtime_error(llama_format_to_string("n_expert = %u exceeds the maximum of %d experts",
                                                        hparams.n_expert, LLAMA_MAX_EXPERTS));
    }
    if (hparams.n_expert_used > hparams.n_expert) {
        throw std::runtime_error(llama_format_to_string("n_expert_used = %u exceeds n_expert = %u",
                                                        hparams.n_expert_used, hparams.n_expert));
    }
    // A model without experts has 0 and 0 and passes all three checks; 8 experts with 2 used pass
    // as well. 8 experts with none used would leave a layer nothing to select, so that is refused.
    if (hparams.n_expert > 0 && hparams.n_expert_used == 0) {
        throw std::runtime_error(llama_format_to_string("n_expert = %u but n_expert_used = 0", hparams.n_expert));
    }

    // Without the key, every query head has its own key/value head. A file with grouped attention
    // lowers the count through the optional key.
    hparams.n_head_kv = hparams.n_head;
    ml.get_key(LLM_KV_ATTENTION_HEAD_COUNT_KV, hparams.n_head_kv, false);

    // The head counts divide widths below and in every graph: refuse values that cannot work.
    if (hparams.n_head == 0) {
        throw std::runtime_error("invalid n_head: 0");
    }
    if (hparams.n_head_kv == 0) {
        throw std::runtime_error("invalid n_head_kv: 0");
    }
    // Each key/value head serves a whole number of query heads: 32 heads over 8 make groups of 4.
    // The test also refuses more key/value heads than heads, since 8 % 16 is 8.
    if (hparams.n_head % hparams.n_head_kv != 0) {
        throw std::runtime_error(llama_format_to_string("n_head = %u is not a multiple of n_head_kv = %u",
                                                        hparams.n_head, hparams.n_head_kv));
    }

    bool rope_finetuned = false;
    ml.get_key(LLM_KV_ROPE_SCALING_FINETUNED, rope_finetuned, false);
    hparams.rope_finetuned = rope_finetuned;

    // The context length before any extension is taken to be the training length unless the file
    // states another. n_ctx_train must already be read here.
    hparams.n_yarn_orig_ctx = hparams.n_ctx_train;
    ml.get_key(LLM_KV_ROPE_SCALING_ORIGINAL_CONTEXT_LENGTH, hparams.n_yarn_orig_ctx, false);

    hparams.rope_freq_base_train = 10000.0f;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE, hparams.rope_freq_base_train, false);

    // A missing key means linear scaling. A name that is present but not recognised is an error
    // instead of falling back to linear, because the wrong scaling would give wrong positions
    // without any sign of it.
    std::string rope_scaling("linear");
    ml.get_key(LLM_KV_ROPE_SCALING_TYPE, rope_scaling, false);
    hparams.rope_scaling_type_train = llama_rope_scaling_type_from_name(rope_scaling);
    if (hparams.rope_scaling_type_train == LLAMA_ROPE_SCALING_UNSPECIFIED) {
        throw std::runtime_error(llama_format_to_string("unknown rope scaling type: '%s'", rope_scaling.c_str()));
    }

    // Zero stands for "no factor given". The linear scale key is consulted only when the general
    // factor key is absent, so the general one wins if a file has both.
    float ropescale = 0.0f;
    if (!ml.get_key(LLM_KV_ROPE_SCALING_FACTOR, ropescale, false)) {
        ml.get_key(LLM_KV_ROPE_SCALE_LINEAR, ropescale, false);
    }
    // The file gives a stretch factor while the rotation wants its reciprocal: a factor of 4
    // becomes a frequency scale of 0.25. An absent or zero factor becomes 1, which means no
    // scaling and avoids dividing by zero.
    hparams.rope_freq_scale_train = ropescale == 0.0f ? 1.0f : 1.0f / ropescale;

    // The default is to rotate the whole head: 4096 / 32 gives 128 dimensions. Architectures with
    // partial rotation state a smaller number in the file.
    hparams.n_rot = hparams.n_embd / hparams.n_head;
    ml.get_key(LLM_KV_ROPE_DIMENSION_COUNT, hparams.n_rot, false);
    // These two must rotate exactly n_embd / n_head dimensions. The later check compares n_rot
    // with the head width, which the file can override, so together they also pin the head width
    // of these two to that quotient.
    if (model.arch == LLM_ARCH_LLAMA || model.arch == LLM_ARCH_FALCON) {
        if (hparams.n_rot != hparams.n_embd / hparams.n_head) {
            throw std::runtime_error(llama_format_to_string("invalid n_rot: %u, expected %u", hparams.n_rot,
                                                            hparams.n_embd / hparams.n_head));
        }
    }

    // Key and value head widths follow from the embedding unless the file states them, which
    // allows heads whose total width differs from n_embd.
    hparams.n_embd_head_k = hparams.n_embd / hparams.n_head;
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH, hparams.n_embd_head_k, false);
    hparams.n_embd_head_v = hparams.n_embd / hparams.n_head;
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH, hparams.n_embd_head_v, false);

    // Each case reads the epsilon of the norm its architecture uses, RMS or mean/variance, and
    // then derives the size class. The class is deduced from the layer count because no key for it
    // is read. MODEL_UNKNOWN is an accepted result here; only Baichuan is refused for it, further
    // down.
    switch (model.arch) {
        case LLM_ARCH_LLAMA:
            ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
            switch (hparams.n_layer) {
                case 22: model.type = MODEL_1B; break;
                case 26: model.type = MODEL_3B; break;
                case 32: model.type = MODEL_7B; break;
                case 40: model.type = MODEL_13B; break;
                case 48: model.type = MODEL_34B; break;
                case 60: model.type = MODEL_30B; break;
                // Two sizes share 80 layers and are told apart by grouped attention: 64 heads with
                // 64 key/value heads give 65B, 64 with 8 give 70B.
                case 80: model.type = hparams.n_head == hparams.n_head_kv ? MODEL_65B : MODEL_70B; break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        case LLM_ARCH_FALCON:
            ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
            switch (hparams.n_layer) {
                case 32: model.type = MODEL_7B; break;
                case 60: model.type = MODEL_40B; break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        case LLM_ARCH_BAICHUAN:
        case LLM_ARCH_QWEN:
            ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
            switch (hparams.n_layer) {
                case 32: model.type = MODEL_7B; break;
                case 40: model.type = MODEL_13B; break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        case LLM_ARCH_GPT2:
            ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
            switch (hparams.n_layer) {
                case 12: model.type = MODEL_0_1B; break;
                case 24: model.type = MODEL_0_4B; break;
                case 36: model.type = MODEL_0_8B; break;
                case 48: model.type = MODEL_1_5B; break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        // These two read no keys of their own, so their epsilon and model.type stay as they were
        // on entry.
        case LLM_ARCH_GPTJ:
        case LLM_ARCH_GPTNEOX:
            break;
        case LLM_ARCH_MPT:
            ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
            // Zero is set first because the clamp key is optional, unlike the ALiBi bias read
            // after it.
            hparams.f_clamp_kqv = 0.0f;
            ml.get_key(LLM_KV_ATTENTION_CLAMP_KQV, hparams.f_clamp_kqv, false);
            ml.get_key(LLM_KV_ATTENTION_MAX_ALIBI_BIAS, hparams.f_max_alibi_bias);
            switch (hparams.n_layer) {
                case 32: model.type = MODEL_7B; break;
                case 48: model.type = MODEL_30B; break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        case LLM_ARCH_STARCODER:
            ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
            // The classes do not rise with the layer count: 40 layers are 15B and 42 are 7B. Match
            // exact counts here, not ranges.
            switch (hparams.n_layer) {
                case 24: model.type = MODEL_1B; break;
                case 36: model.type = MODEL_3B; break;
                case 40: model.type = MODEL_15B; break;
                case 42: model.type = MODEL_7B; break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        case LLM_ARCH_PERSIMMON:
            ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
            switch (hparams.n_layer) {
                case 36: model.type = MODEL_8B; break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        case LLM_ARCH_REFACT:
            ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
            switch (hparams.n_layer) {
                case 32: model.type = MODEL_1B; break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        case LLM_ARCH_BLOOM:
            ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
            switch (hparams.n_layer) {
                case 24: model.type = MODEL_1B; break;
                // Layer count alone is ambiguous at 30, so the embedding width decides: 2560 gives
                // 3B and 4096 gives 7B.
                case 30:
                    switch (hparams.n_embd) {
                        case 2560: model.type = MODEL_3B; break;
                        case 4096: model.type = MODEL_7B; break;
                    }
                    break;
            }
            break;
        case LLM_ARCH_STABLELM:
        case LLM_ARCH_PHI2:
            ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
            switch (hparams.n_layer) {
                case 24: model.type = MODEL_1B; break;
                case 32: model.type = MODEL_3B; break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        case LLM_ARCH_QWEN2:
            ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
            switch (hparams.n_layer) {
                // Width separates the two 24-layer sizes, just as the head count separates the two
                // 40-layer sizes below.
                case 24: model.type = hparams.n_embd == 1024 ? MODEL_0_5B : MODEL_1B; break;
                case 32: model.type = MODEL_7B; break;
                case 40: model.type = hparams.n_head == 20 ? MODEL_4B : MODEL_13B; break;
                case 80: model.type = MODEL_70B; break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        case LLM_ARCH_PLAMO:
            ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
            switch (hparams.n_layer) {
                case 40: model.type = MODEL_13B; break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        case LLM_ARCH_CODESHELL:
            ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
            switch (hparams.n_layer) {
                case 42: model.type = MODEL_0_1B; break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        default:
            break;
    }

    // The graph builders assert these; a file that breaks them is refused here, as a failed load,
    // instead of ending the process when a context is made.
    const uint32_t n_embd_head = hparams.n_embd_head_v;
    // The value width stands in for the head width in the checks that follow, which is only valid
    // once the key width is known to equal it.
    if (n_embd_head != hparams.n_embd_head_k) {
        throw std::runtime_error(llama_format_to_string("n_embd_head == hparams.n_embd_head_k does not hold (%u, %u)",
                                                        n_embd_head, hparams.n_embd_head_k));
    }
    // How much of a head may be rotated depends on the architecture: all of it in this first
    // group, half of it for Persimmon, and a bounded even part for the last group. The others are
    // not checked.
    switch (model.arch) {
        case LLM_ARCH_LLAMA: case LLM_ARCH_BAICHUAN: case LLM_ARCH_FALCON: case LLM_ARCH_QWEN2:
        case LLM_ARCH_PLAMO: case LLM_ARCH_CODESHELL:
            if (n_embd_head != hparams.n_rot) {
                throw std::runtime_error(llama_format_to_string("n_embd_head == hparams.n_rot does not hold (%u, %u)",
                                                                n_embd_head, hparams.n_rot));
            }
            break;
        case LLM_ARCH_PERSIMMON:
            // With a head of 64 the rotated part must be exactly 32.
            if (n_embd_head / 2 != hparams.n_rot) {
                throw std::runtime_error(llama_format_to_string("n_embd_head/2 == hparams.n_rot does not hold (%u, %u)",
                                                                n_embd_head, hparams.n_rot));
            }
            if (hparams.n_head_kv != hparams.n_head) {
                throw std::runtime_error(llama_format_to_string("n_head_kv == n_head does not hold (%u, %u)",
                                                                hparams.n_head_kv, hparams.n_head));
            }
            break;
        case LLM_ARCH_STABLELM: case LLM_ARCH_QWEN: case LLM_ARCH_PHI2:
            // Partial rotation: the rotated part must fit the head and come in pairs.
            if (hparams.n_rot > n_embd_head || hparams.n_rot % 2 != 0) {
                // For a head of 80, an n_rot of 20 passes, while 21 is odd and 96 is wider than
                // the head.
                throw std::runtime_error(llama_format_to_string("invalid n_rot: %u for a head size of %u",
                                                                hparams.n_rot, n_embd_head));
            }
            break;
        default:
            break;
    }
    // For this architecture the size class is a requirement, not just a label: only 32 or 40
    // layers yield one of the two accepted classes.
    if (model.arch == LLM_ARCH_BAICHUAN && model.type != MODEL_7B && model.type != MODEL_13B) {
        throw std::runtime_error(llama_format_to_string("unsupported baichuan model of %u layers", hparams.n_layer));
    }
    if (hparams.n_embd_k_gqa() != hparams.n_embd_v_gqa()) {
        throw std::runtime_error(llama_format_to_string("n_embd_gqa == n_embd_k_gqa does not hold (%u, %u)",
                                                        hparams.n_embd_v_gqa(), hparams.n_embd_k_gqa()));
    }

    // The file type is copied last, so it is set only when every check has passed.
    model.ftype = ml.ftype;
}
