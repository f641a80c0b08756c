// The GGUF model quantizer: rewrites a model file with its weight matrices in a block-quantized
// type, choosing the type per tensor from the file type, the tensor's role and its layer.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/exec/quantize_split.h"
#include "ggml.h"
#include "ggml/file_replace.h"
#include "llama.h"
#include "llama/llama-loader.h"
#include "llama/llama-log.h"
#include "llama/llama-model.h"
#include "llama/llama-names.h"

// Reads a GGUF model, picks a type for each tensor, converts the weight matrices and writes a new
// file. The exported entry point passes its arguments to an internal function that throws on
// failure, and turns the exception into a return code. That function first counts the tensors by
// role, since the type rules depend on a tensor's position among its kind, then handles them one
// by one in file order. Room for the metadata is reserved at the front and filled last, once the
// final types and sizes are known. A tally carries counts and positions between the per-tensor
// decisions.
void llm_read_hparams(llama_model_loader & ml, llama_model & model);

namespace {

constexpr int QK_K = 256;  // values per super-block of the k-set types

// A vector whose growth leaves the new elements uninitialised.
template <typename T>
struct no_init {
    T value;
    // The empty body matters: with "= default", resizing a vector would zero each new element. The
    // value is indeterminate until written, so the buffers must be filled before they are read.
    no_init() {}
};

// The n_ fields for tensor roles are totals from a counting pass before any type is chosen. The i_
// fields are the positions reached so far and move on as tensors of that role are decided. Rules
// such as "the first eighth" compare the two, so tensors must be decided one at a time and in file
// order.
struct quantize_tally {
    int32_t n_attention_wv = 0;
    int32_t n_ffn_down = 0;
    int32_t n_ffn_gate = 0;
    int32_t n_ffn_up = 0;
    int32_t i_attention_wv = 0;
    int32_t i_ffn_down = 0;
    int32_t i_ffn_gate = 0;
    int32_t i_ffn_up = 0;
    // These two count the tensors that got a k-set type and those that had to fall back; they feed
    // only the closing warning.
    int32_t n_k_quantized = 0;
    int32_t n_fallback = 0;
    bool has_imatrix = false;
};

// Takes a plain int because the caller's code may match no enumerator. On false, out is left
// untouched and must not be used. The small, medium and large variants share one base type here
// and differ only in the per-tensor rules of get_k_quant_type.
bool default_type_of(int ftype, ggml_type & out) {
    switch (ftype) {
        case LLAMA_FTYPE_ALL_F32: out = GGML_TYPE_F32; return true;
        case LLAMA_FTYPE_MOSTLY_F16: out = GGML_TYPE_F16; return true;
        case LLAMA_FTYPE_MOSTLY_Q4_0: out = GGML_TYPE_Q4_0; return true;
        case LLAMA_FTYPE_MOSTLY_Q4_1: out = GGML_TYPE_Q4_1; return true;
        case LLAMA_FTYPE_MOSTLY_Q8_0: out = GGML_TYPE_Q8_0; return true;
        case LLAMA_FTYPE_MOSTLY_Q5_0: out = GGML_TYPE_Q5_0; return true;
        case LLAMA_FTYPE_MOSTLY_Q5_1: out = GGML_TYPE_Q5_1; return true;
        case LLAMA_FTYPE_MOSTLY_Q2_K:
        case LLAMA_FTYPE_MOSTLY_Q2_K_S: out = GGML_TYPE_Q2_K; return true;
        case LLAMA_FTYPE_MOSTLY_Q3_K_S:
        case LLAMA_FTYPE_MOSTLY_Q3_K_M:
        case LLAMA_FTYPE_MOSTLY_Q3_K_L:
        case LLAMA_FTYPE_MOSTLY_Q3_K_XS: out = GGML_TYPE_Q3_K; return true;
        case LLAMA_FTYPE_MOSTLY_Q4_K_S:
        case LLAMA_FTYPE_MOSTLY_Q4_K_M: out = GGML_TYPE_Q4_K; return true;
        case LLAMA_FTYPE_MOSTLY_Q5_K_S:
        case LLAMA_FTYPE_MOSTLY_Q5_K_M: out = GGML_TYPE_Q5_K; return true;
        case LLAMA_FTYPE_MOSTLY_Q6_K: out = GGML_TYPE_Q6_K; return true;
        case LLAMA_FTYPE_MOSTLY_IQ2_XXS: out = GGML_TYPE_IQ2_XXS; return true;
        case LLAMA_FTYPE_MOSTLY_IQ2_XS: out = GGML_TYPE_IQ2_XS; return true;
        default: return false;
    }
}

// The IQ2 types count as k-set types too, since they also work on super-blocks of 256 values.
bool in_k_set(ggml_type t) {
    return t == GGML_TYPE_Q2_K || t == GGML_TYPE_Q3_K || t == GGML_TYPE_Q4_K || t == GGML_TYPE_Q5_K ||
           t == GGML_TYPE_Q6_K || t == GGML_TYPE_IQ2_XXS || t == GGML_TYPE_IQ2_XS;
}

// The replacements use blocks of 32 values, so they fit rows that 256 does not divide: 288 values
// are 9 blocks of 32 but no whole number of super-blocks. A type outside the k-set comes back
// unchanged.
ggml_type k_fallback(ggml_type t) {
    switch (t) {
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_IQ2_XXS:
        case GGML_TYPE_IQ2_XS: return GGML_TYPE_Q4_0;
        case GGML_TYPE_Q3_K: return GGML_TYPE_Q4_1;
        case GGML_TYPE_Q4_K: return GGML_TYPE_Q5_0;
        case GGML_TYPE_Q5_K: return GGML_TYPE_Q5_1;
        case GGML_TYPE_Q6_K: return GGML_TYPE_Q8_0;
        default: return t;
    }
}

bool contains(const std::string & s, const char * part) { return s.find(part) != std::string::npos; }

// Picks the first eighth, the last eighth and every third layer between them. For n = 32 these are
// layers 0 to 3, 28 to 31, and 6, 9, 12 and so on up to 27: 16 of the 32. All divisions are
// integral, so for n below 8 the first range is empty.
bool is_sensitive_layer(int i, int n) { return i < n / 8 || i >= 7 * n / 8 || (i - n / 8) % 3 == 2; }

// Finds the layer that a tensor belongs to and the number of layers. Without experts there is one
// tensor of the role per layer, so the running position is the layer.
void resolve_layer_index(int n_expert, int i, int n, const std::string & name, int & layer, int & n_layer) {
    if (n_expert <= 1) {
        layer = i;
        n_layer = n;
        return;
    }
    // With experts there are several tensors per layer and their order in the file need not follow
    // the layers. The total is divided by the expert count, 256 tensors with 8 experts giving 32
    // layers, and the layer is read from the name: "blk.3.ffn_down.2.weight" is layer 3.
    n /= n_expert;
    if (sscanf(name.c_str(), "blk.%d.", &layer) != 1) {
        throw std::runtime_error(llama_format_to_string("Failed to determine layer for tensor %s", name.c_str()));
    }
    // The layer number comes from the file, so it is checked before the rules compare it with the
    // layer count.
    if (layer < 0 || layer >= n) {
        throw std::runtime_error(
            llama_format_to_string("Bad layer %d for tensor %s. Must be in [0, %d)", layer, name.c_str(), n));
    }
    n_layer = n;
}

// The k-set row check: a k-set type on rows that are not whole super-blocks gets its fallback.
ggml_type check_k_rows(quantize_tally & tally, ggml_type t, const ggml_tensor * tensor) {
    // Other types pass through uncounted, so the tally covers only tensors for which a k-set type
    // was wanted.
    if (!in_k_set(t)) return t;
    if (tensor->ne[0] % QK_K != 0) {
        llama_log_warn("\n\n%s : tensor cols %d x %d are not divisible by %d, required for %s", "get_k_quant_type",
                       (int) tensor->ne[0], (int) tensor->ne[1], QK_K, ggml_type_name(t));
        // Rows of 4544 values leave 192 over after 17 super-blocks, so Q4_K becomes Q5_0 here. The
        // warning above has to run first, as it names the type that is being given up.
        t = k_fallback(t);
        llama_log_warn(" - using fallback quantization %s\n", ggml_type_name(t));
        ++tally.n_fallback;
    } else {
        ++tally.n_k_quantized;
    }
    return t;
}

// Chooses the type of one tensor from its name: T is the default type of the file type F, and the
// rules below raise or lower it. It also advances the position counters in the tally, so call it
// exactly once per tensor; a second call would shift the rules for all later tensors of that role.
ggml_type get_k_quant_type(quantize_tally & tally, ggml_type T, const ggml_tensor * tensor, int F,
                           const llama_model & model) {
    const std::string name = ggml_get_name(tensor);
    const llm_arch arch = model.arch;
    const bool falcon = arch == LLM_ARCH_FALCON;
    // A model without key-value heads has no grouping to speak of.
    const uint32_t n_gqa = model.hparams.n_head_kv ? model.hparams.n_head / model.hparams.n_head_kv : 1;
    const int E = (int) model.hparams.n_expert;
    const int E1 = std::max(E, 1);

    // The lookup runs for each tensor, not only for the output matrix. An architecture whose row
    // names no output, such as LLM_ARCH_GPTJ, makes at() throw std::out_of_range and ends the run.
    const std::string output_name = llm_tensor_names.at(arch).at(LLM_TENSOR_OUTPUT) + ".weight";
    if (name == output_name) {
        ggml_type t;
        // The row test is made here because this branch returns without going through
        // check_k_rows. Q8_0 has blocks of 32 values and so copes with widths that are not whole
        // super-blocks.
        if (falcon || tensor->ne[0] % QK_K != 0) {
            t = GGML_TYPE_Q8_0;
        } else if (F == LLAMA_FTYPE_MOSTLY_IQ2_XXS || F == LLAMA_FTYPE_MOSTLY_IQ2_XS) {
            t = GGML_TYPE_Q5_K;
        } else if (T == GGML_TYPE_Q8_0) {
            t = GGML_TYPE_Q8_0;
        } else {
            t = GGML_TYPE_Q6_K;
        }
        // Done by hand for the same reason: the usual counting in check_k_rows is skipped.
        if (t == GGML_TYPE_Q5_K || t == GGML_TYPE_Q6_K) ++tally.n_k_quantized;
        return t;
    }

    ggml_type t = T;
    // The IQ2 file types have their own short rule set and return from it, so none of the later
    // rules touch them. Names without a rule here keep T.
    if (F == LLAMA_FTYPE_MOSTLY_IQ2_XXS || F == LLAMA_FTYPE_MOSTLY_IQ2_XS) {
        if (contains(name, "attn_v.weight")) {
            // 32 heads over 8 key-value heads give a ratio of 4 and so Q4_K. With such sharing the
            // value matrix is a smaller part of the model, so the extra bits cost little.
            t = (n_gqa >= 4 || E >= 4) ? GGML_TYPE_Q4_K : GGML_TYPE_Q2_K;
            ++tally.i_attention_wv;
        } else if (contains(name, "ffn_down")) {
            // With 32 ffn_down tensors the first 4 get Q2_K and the others keep T. The position is
            // the order of visiting, so the counter must move only after the comparison.
            t = tally.i_ffn_down < tally.n_ffn_down / 8 ? GGML_TYPE_Q2_K : T;
            ++tally.i_ffn_down;
        } else if (name == "token_embd.weight") {
            t = GGML_TYPE_Q2_K;
        }
        return check_k_rows(tally, t, tensor);
    }

    // The value matrices get the most detailed rules. The chain tests substrings, and the first
    // match decides which counter moves.
    if (contains(name, "attn_v.weight")) {
        switch (F) {
            case LLAMA_FTYPE_MOSTLY_Q2_K: t = n_gqa >= 4 ? GGML_TYPE_Q4_K : GGML_TYPE_Q3_K; break;
            case LLAMA_FTYPE_MOSTLY_Q2_K_S: t = n_gqa >= 4 ? GGML_TYPE_Q4_K : T; break;
            case LLAMA_FTYPE_MOSTLY_Q3_K_M: t = tally.i_attention_wv < 2 ? GGML_TYPE_Q5_K : GGML_TYPE_Q4_K; break;
            case LLAMA_FTYPE_MOSTLY_Q3_K_L: t = GGML_TYPE_Q5_K; break;
            case LLAMA_FTYPE_MOSTLY_Q4_K_M:
            case LLAMA_FTYPE_MOSTLY_Q5_K_M:
                // For 32 value matrices this raises 16 of them to Q6_K, and the others stay at the
                // default type of the file type.
                t = is_sensitive_layer(tally.i_attention_wv, tally.n_attention_wv) ? GGML_TYPE_Q6_K : T;
                break;
            case LLAMA_FTYPE_MOSTLY_Q4_K_S: t = tally.i_attention_wv < 4 ? GGML_TYPE_Q5_K : T; break;
            default: break;
        }
        // Placed after the switch so that it overrides its result: in a 70B model a value matrix
        // that came out as Q3_K or Q4_K goes up to Q5_K.
        if (model.type == MODEL_70B && (t == GGML_TYPE_Q3_K || t == GGML_TYPE_Q4_K)) t = GGML_TYPE_Q5_K;
        ++tally.i_attention_wv;
        // The return comes after the counter has moved, so positions stay right for later tensors.
        // Q8_0 is outside the k-set, so leaving without the row check skips nothing that would
        // apply.
        if (E == 8) return GGML_TYPE_Q8_0;
    } else if (contains(name, "attn_k.weight")) {
        if (E == 8) return GGML_TYPE_Q8_0;
        if (F == LLAMA_FTYPE_MOSTLY_Q3_K_XS) t = GGML_TYPE_Q2_K;
    } else if (contains(name, "ffn_down")) {
        int i, n;
        // Called before the counter moves, so that without experts i is the zero-based position of
        // this very tensor. It throws when an expert tensor's name carries no valid layer number.
        resolve_layer_index(E1, tally.i_ffn_down, tally.n_ffn_down, name, i, n);
        ++tally.i_ffn_down;
        switch (F) {
            case LLAMA_FTYPE_MOSTLY_Q2_K: t = GGML_TYPE_Q3_K; break;
            case LLAMA_FTYPE_MOSTLY_Q3_K_M:
                // With 32 layers, n / 16 is 2: layers 0 and 1 get Q5_K. The rest get Q4_K, except
                // that Falcon models give it only to the sensitive layers and use Q3_K elsewhere.
                t = i < n / 16 ? GGML_TYPE_Q5_K
                    : (!falcon || is_sensitive_layer(i, n)) ? GGML_TYPE_Q4_K
                                                            : GGML_TYPE_Q3_K;
                break;
            case LLAMA_FTYPE_MOSTLY_Q3_K_L: t = falcon ? GGML_TYPE_Q4_K : GGML_TYPE_Q5_K; break;
            case LLAMA_FTYPE_MOSTLY_Q4_K_M:
                if (falcon) {
                    t = i < n / 16 ? GGML_TYPE_Q6_K : is_sensitive_layer(i, n) ? GGML_TYPE_Q5_K : GGML_TYPE_Q4_K;
                } else {
                    t = is_sensitive_layer(i, n) ? GGML_TYPE_Q6_K : T;
                }
                break;
            case LLAMA_FTYPE_MOSTLY_Q5_K_M: t = is_sensitive_layer(i, n) ? GGML_TYPE_Q6_K : T; break;
            case LLAMA_FTYPE_MOSTLY_Q2_K_S:
            // Only the first eighth is raised, layers 0 to 3 of 32; the remaining layers keep the
            // low-bit default.
            case LLAMA_FTYPE_MOSTLY_Q3_K_XS: t = i < n / 8 ? GGML_TYPE_Q4_K : T; break;
            case LLAMA_FTYPE_MOSTLY_Q4_K_S: t = (!falcon && i < n / 8) ? GGML_TYPE_Q5_K : T; break;
            case LLAMA_FTYPE_MOSTLY_Q4_0:
            case LLAMA_FTYPE_MOSTLY_Q5_0:
                // Asks whether an importance map was given at all, not whether it has an entry for
                // this tensor. The direct return is fine because neither result is a k-set type;
                // the final block-size test in the caller still applies.
                if (tally.has_imatrix && i < n / 8) {
                    return F == LLAMA_FTYPE_MOSTLY_Q4_0 ? GGML_TYPE_Q4_1 : GGML_TYPE_Q5_1;
                }
                break;
            default: break;
        }
    } else if (contains(name, "attn_output.weight")) {
        if (falcon) {
            if (F == LLAMA_FTYPE_MOSTLY_Q3_K_L) t = GGML_TYPE_Q4_K;
        } else if (E == 8) {
            if (F == LLAMA_FTYPE_MOSTLY_Q2_K || F == LLAMA_FTYPE_MOSTLY_Q3_K_S || F == LLAMA_FTYPE_MOSTLY_Q3_K_M ||
                F == LLAMA_FTYPE_MOSTLY_Q4_K_S || F == LLAMA_FTYPE_MOSTLY_Q4_K_M || F == LLAMA_FTYPE_MOSTLY_Q3_K_XS) {
                t = GGML_TYPE_Q5_K;
            }
        } else {
            if (F == LLAMA_FTYPE_MOSTLY_Q2_K) t = GGML_TYPE_Q3_K;
            else if (F == LLAMA_FTYPE_MOSTLY_Q3_K_M) t = GGML_TYPE_Q4_K;
            else if (F == LLAMA_FTYPE_MOSTLY_Q3_K_L) t = GGML_TYPE_Q5_K;
        }
    } else if (contains(name, "attn_qkv.weight")) {
        // The choice for the joined query-key-value matrix depends on the file type alone, so no
        // position is needed.
        if (F == LLAMA_FTYPE_MOSTLY_Q3_K_M || F == LLAMA_FTYPE_MOSTLY_Q3_K_L) t = GGML_TYPE_Q4_K;
        else if (F == LLAMA_FTYPE_MOSTLY_Q4_K_M) t = GGML_TYPE_Q5_K;
        else if (F == LLAMA_FTYPE_MOSTLY_Q5_K_M) t = GGML_TYPE_Q6_K;
    } else if (contains(name, "ffn_gate") || contains(name, "ffn_up")) {
        const bool gate = contains(name, "ffn_gate");
        // A reference, so that the increment below reaches the right field of the tally. Gate and
        // up matrices are counted apart because each has its own position within the layers.
        int32_t & counter = gate ? tally.i_ffn_gate : tally.i_ffn_up;
        int i, n;
        resolve_layer_index(E1, counter, gate ? tally.n_ffn_gate : tally.n_ffn_up, name, i, n);
        // The tiny Q3_K variant drops to Q2_K only outside the sensitive layers; with 32 layers
        // that is layer 4, 5, 7, 8 and so on.
        if (F == LLAMA_FTYPE_MOSTLY_Q3_K_XS && !is_sensitive_layer(i, n)) t = GGML_TYPE_Q2_K;
        ++counter;
    }
    // Comes last because the rules above may have moved a tensor into or out of the k-set; only
    // the final choice may be checked and counted.
    return check_k_rows(tally, t, tensor);
}

void convert_to_float(const ggml_tensor * tensor, std::vector<no_init<float>> & output, int64_t nelements,
                      int nthread) {
    // The buffer is shared by all tensors and only grows. It may be longer than this tensor, so
    // readers must go by nelements and not by its size.
    if ((int64_t) output.size() < nelements) output.resize((size_t) nelements);
    float * f32 = reinterpret_cast<float *>(output.data());
    const ggml_type type = tensor->type;
    ggml_type_traits_t traits{};
    // Accepts quantized types that have a decoder, and F16. F32 is refused with the rest, because
    // the caller uses such data directly and has no need of a copy.
    if (ggml_is_quantized(type)) {
        traits = ggml_internal_get_type_traits(type);
        if (traits.to_float == nullptr) {
            throw std::runtime_error(llama_format_to_string(
                "type %s unsupported for integer quantization: no dequantization available", ggml_type_name(type)));
        }
    } else if (type != GGML_TYPE_F16) {
        throw std::runtime_error(
            llama_format_to_string("cannot dequantize/convert tensor type %s", ggml_type_name(type)));
    }
    auto convert = [&](const uint8_t * in, float * out, int64_t n) {
        if (type == GGML_TYPE_F16) {
            ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t *>(in), out, (int) n);
        } else {
            traits.to_float(in, out, (int) n);
        }
    };
    const uint8_t * src = static_cast<const uint8_t *>(tensor->data);
    if (nthread < 2) {
        convert(src, f32, nelements);
        return;
    }
    // A quantized block can only be decoded whole, so work is divided in blocks; F16 is treated as
    // blocks of one value. For Q4_0 a block is 32 values in 18 bytes, so block 10 starts at byte
    // 180 and at float 320.
    const int64_t block_size = type == GGML_TYPE_F16 ? 1 : ggml_blck_size(type);
    const size_t block_bytes = type == GGML_TYPE_F16 ? sizeof(ggml_fp16_t) : ggml_type_size(type);
    // A remainder would be lost in the division below, leaving floats at the end of the buffer
    // unset.
    GGML_ASSERT(nelements % block_size == 0);
    // Each call writes only the floats of its own blocks, so the ranges of different calls do not
    // overlap as long as their blocks do not.
    lectern::quantize_split::by_blocks(nelements / block_size, nthread, [&](int64_t first, int64_t blocks) {
        convert(src + first * (int64_t) block_bytes, f32 + first * block_size, blocks * block_size);
    });
}

// Writes, each checked: a stream that cannot take the bytes fails the run.
void write_checked(FILE * out, const void * data, size_t n, const std::string & fname) {
    // A short count from fwrite means an error such as a full disk. Nothing is written for n = 0,
    // which spares callers with empty padding a test of their own.
    if (n != 0 && fwrite(data, 1, n, out) != n) {
        throw std::runtime_error(llama_format_to_string("failed to write %s", fname.c_str()));
    }
}

void write_zeros(FILE * out, size_t n, const std::string & fname) {
    // Works from a fixed piece, so a large gap needs no large allocation: 10000 bytes go out as
    // 4096, 4096 and 1808.
    static const char zeros[4096] = {};
    while (n > 0) {
        const size_t k = std::min(n, sizeof zeros);
        write_checked(out, zeros, k, fname);
        n -= k;
    }
}

// Runs the whole conversion and reports failure by exception. The order is fixed: read the header,
// copy the metadata, count roles, reserve the metadata space, write the tensors in turn, then
// return to the start for the final metadata.
void llama_model_quantize_internal(const std::string & fname_inp, const std::string & fname_out,
                                   const llama_model_quantize_params * params) {
    ggml_type default_type;
    // The caller's code may be any 32-bit value: it is read as a number and checked before it
    // is used as a file type.
    int32_t ftype;
    static_assert(sizeof(params->ftype) == sizeof(ftype), "a file type is a 32-bit code");
    memcpy(&ftype, &params->ftype, sizeof(ftype));
    // Tested before any file is opened. It also applies when copy_only is set, although the code
    // is then replaced by the source's own, so the caller must pass a valid one in that case too.
    if (!default_type_of(ftype, default_type)) {
        throw std::runtime_error(llama_format_to_string("invalid output file type %d\n", ftype));
    }
    int nthread = params->thread_count;
    // hardware_concurrency may return 0 when the count is unknown; the maximum with 1 keeps at
    // least one thread.
    if (nthread <= 0) nthread = (int) std::max(1u, std::thread::hardware_concurrency());

    llama_model_loader ml(fname_inp, /*use_mmap*/ true, nullptr);
    ml.init_mapping(false);
    // Used only for facts from the header: the architecture, hyper-parameters, size class and file
    // type that the type rules ask for.
    llama_model model;
    llm_load_arch(ml, model);
    llm_read_hparams(ml, model);

    if (params->copy_only) {
        // The file type is stored in the output's metadata, so a plain copy must carry that of the
        // source and not the one requested.
        ftype = model.ftype;
        // The default type only matters to tensors that are quantized, and none is.
    }
    using imatrix_map = std::unordered_map<std::string, std::vector<float>>;
    // The pointer arrives without a type, so nothing can check it: it must name exactly this kind
    // of map, from tensor names to one float per column. The map is used in place and has to
    // outlive the call.
    const imatrix_map * imatrix_data = static_cast<const imatrix_map *>(params->imatrix);
    quantize_tally tally;
    if (imatrix_data) {
        llama_log_info("================================ Have weights data with %d entries\n",
                       (int) imatrix_data->size());
        tally.has_imatrix = true;
    }

    struct gguf_context * ctx_out = gguf_init_empty();
    // Frees the output metadata on each way out, including the many throws below.
    struct out_guard {
        gguf_context * ctx;
        ~out_guard() { gguf_free(ctx); }
    } guard{ctx_out};
    // The source's pairs are copied first and then overridden. In the other order, the source's
    // old file type would replace the new one.
    gguf_set_kv(ctx_out, ml.ctx_gguf);
    gguf_set_val_u32(ctx_out, "general.quantization_version", 2);
    gguf_set_val_u32(ctx_out, "general.file_type", (uint32_t) ftype);
    // The data are laid out at 32 bytes; the file must say so.
    {
        const int idx = gguf_find_key(ctx_out, "general.alignment");
        // A file without this key has the GGUF default of 32, so only a key with another type or
        // value has to be replaced.
        if (idx >= 0 && (gguf_get_kv_type(ctx_out, idx) != GGUF_TYPE_UINT32 || gguf_get_val_u32(ctx_out, idx) != 32)) {
            gguf_set_val_u32(ctx_out, "general.alignment", 32);
        }
    }

    const int n_tensors = ml.n_tensors;
    for (int i = 0; i < n_tensors; ++i) {
        const std::string name = gguf_get_tensor_name(ml.ctx_gguf, i);
        // The totals must be complete before the first type is chosen, since a rule like n / 8
        // would otherwise see only part of the model. A joined query-key-value matrix counts as a
        // value matrix here.
        if (contains(name, "attn_v.weight") || contains(name, "attn_qkv.weight")) {
            ++tally.n_attention_wv;
        } else if (contains(name, "ffn_down")) {
            ++tally.n_ffn_down;
        } else if (contains(name, "ffn_gate")) {
            ++tally.n_ffn_gate;
        } else if (contains(name, "ffn_up")) {
            ++tally.n_ffn_up;
        }
    }
    // Only a warning, since unusual layouts can still be converted. A model with 32 layers and 8
    // experts triggers it, with 32 value matrices against 256 ffn_down tensors.
    if (tally.n_attention_wv != tally.n_ffn_down || (uint32_t) tally.n_attention_wv != model.hparams.n_layer) {
        llama_log_warn("%s ============ Strange model: n_attention_wv = %d, n_ffn_down = %d, hparams.n_layer = %d\n",
                       "llama_model_quantize_internal", tally.n_attention_wv, tally.n_ffn_down,
                       (int) model.hparams.n_layer);
    }

    for (int i = 0; i < n_tensors; ++i) {
        // All tensors are registered before the metadata size is taken, because their names and
        // descriptions are part of it. Later changes of type, size and offset overwrite
        // fixed-width fields and leave that size as it is.
        gguf_add_tensor(ctx_out, ml.get_tensor_meta(gguf_get_tensor_name(ml.ctx_gguf, i)));
    }

    // The output takes the name only when it is complete: a failed run keeps the file that was
    // there, and an output that is the input itself (also through a link) is read to the end
    // from the old file, which stays mapped while the new one is written beside it.
    lectern::files::replacement out_file;
    if (!out_file.open(fname_out.c_str())) {
        throw std::runtime_error(llama_format_to_string("failed to open %s for writing", fname_out.c_str()));
    }
    FILE * fout = out_file.stream();
    const size_t meta_size = gguf_get_meta_size(ctx_out);
    llama_log_info("%s: meta size = %zu bytes\n", "llama_model_quantize_internal", meta_size);
    // Holds the place of the metadata with zeros, so the tensor data can be written straight after
    // it at their final position.
    write_zeros(fout, meta_size, fname_out);

    size_t total_size_org = 0, total_size_new = 0;
    std::vector<int64_t> hist_all(16, 0);
    // Declared outside the loop so that the memory is reused from tensor to tensor; each buffer
    // grows to the largest need so far.
    std::vector<no_init<uint8_t>> read_data;
    std::vector<no_init<uint8_t>> work;
    std::vector<no_init<float>> f32_conv_buf;
    std::mutex mutex;

    for (int idx = 0; idx < n_tensors; ++idx) {
        ggml_tensor * tensor = ml.get_tensor_meta(gguf_get_tensor_name(ml.ctx_gguf, idx));
        const std::string name = ggml_get_name(tensor);
        // Without a mapping the tensor needs memory of its own to be read into. The next tensor
        // reuses the same bytes, so this one must be written out before the loop moves on.
        if (!ml.use_mmap || !ml.mapping) {
            if (read_data.size() < ggml_nbytes(tensor)) read_data.resize(ggml_nbytes(tensor));
            tensor->data = read_data.data();
        }
        ml.load_data_for(tensor);

        llama_log_info("[%4d/%4d] %36s - [%5" PRId64 ", %5" PRId64 ", %5" PRId64 ", %5" PRId64 "], type = %6s, ",
                       idx + 1, n_tensors, name.c_str(), tensor->ne[0], tensor->ne[1], tensor->ne[2], tensor->ne[3],
                       ggml_type_name(tensor->type));

        // The conditions narrow down step by step what may be converted. Names must end in
        // "weight", which leaves out biases; the length test keeps the subtraction from wrapping
        // on short names.
        bool quantize = name.size() >= 6 && name.compare(name.size() - 6, 6, "weight") == 0;
        // One-dimensional weights, such as those of the norms, are copied as they are.
        quantize = quantize && ggml_n_dims(tensor) == 2;
        quantize = quantize && (params->quantize_output || name != "output.weight");
        quantize = quantize && !params->copy_only;
        // The matrix that routes between experts keeps its type whatever was asked for.
        quantize = quantize && !contains(name, "ffn_gate_inp.weight");

        ggml_type new_type = tensor->type;
        if (quantize) {
            if (params->single_type) {
                // Skips the rules by role and layer, but still applies the super-block check, so
                // odd rows can end up in a fallback type here as well.
                new_type = check_k_rows(tally, default_type, tensor);
            } else {
                new_type = get_k_quant_type(tally, default_type, tensor, ftype, model);
            }
            // Rows that are not whole blocks of the chosen type cannot be quantized.
            if (tensor->ne[0] % ggml_blck_size(new_type) != 0) {
                throw std::runtime_error(llama_format_to_string(
                    "tensor %s has rows of %" PRId64 " values, not a multiple of the %s block size %d", name.c_str(),
                    tensor->ne[0], ggml_type_name(new_type), ggml_blck_size(new_type)));
            }
            // A tensor that already has the chosen type is copied byte for byte, which avoids a
            // needless loss from decoding and encoding it again.
            quantize = new_type != tensor->type;
        }

        const void * new_data;
        size_t new_size;
        if (!quantize) {
            new_type = tensor->type;
            new_data = tensor->data;
            new_size = ggml_nbytes(tensor);
            llama_log_info("size = %8.3f MB\n", ggml_nbytes(tensor) / 1024.0 / 1024.0);
        } else {
            const int64_t nelements = ggml_nelements(tensor);
            const float * imatrix = nullptr;
            if (imatrix_data) {
                // A missing entry is reported and the tensor goes on without importance data;
                // whether that is acceptable is decided below.
                auto it = imatrix_data->find(name);
                if (it == imatrix_data->end()) {
                    llama_log_info("\n====== %s: did not find weights for %s\n", "llama_model_quantize_internal",
                                   name.c_str());
                } else if ((int64_t) it->second.size() == tensor->ne[0]) {
                    imatrix = it->second.data();
                } else {
                    llama_log_info("\n====== %s: imatrix size %d is different from tensor size %d for %s\n",
                                   "llama_model_quantize_internal", (int) it->second.size(), (int) tensor->ne[0],
                                   name.c_str());
                }
            }
            // These types rely on importance data to keep usable quality, so their absence ends
            // the run. The token embedding is exempt under the small Q2_K file type, and Q2_K
            // under other file types is allowed without the data.
            if ((new_type == GGML_TYPE_IQ2_XXS || new_type == GGML_TYPE_IQ2_XS ||
                 (new_type == GGML_TYPE_Q2_K && ftype == LLAMA_FTYPE_MOSTLY_Q2_K_S && name != "token_embd.weight")) &&
                !imatrix) {
                llama_log_error("\n\n============================================================\n");
                llama_log_error("Missing importance matrix for tensor %s in a very low-bit quantization\n", name.c_str());
                llama_log_error("The result will be garbage, so bailing out\n");
                llama_log_error("============================================================\n\n");
                throw std::runtime_error(llama_format_to_string(
                    "Missing importance matrix for tensor %s in a very low-bit quantization", name.c_str()));
            }

            const float * f32_data;
            // F32 data are read where they lie, in the mapping or the read buffer, without a copy.
            if (tensor->type == GGML_TYPE_F32) {
                f32_data = static_cast<const float *>(tensor->data);
            } else if (ggml_is_quantized(tensor->type) && !params->requantize) {
                throw std::runtime_error(
                    llama_format_to_string("requantizing from type %s is disabled", ggml_type_name(tensor->type)));
            } else {
                convert_to_float(tensor, f32_conv_buf, nelements, nthread);
                f32_data = reinterpret_cast<const float *>(f32_conv_buf.data());
            }

            llama_log_info("quantizing to %s .. ", ggml_type_name(new_type));
            fflush(stdout);

            // Four bytes per value is the size of the F32 form, enough for the target types: Q8_0,
            // for instance, takes 34 bytes for 32 values.
            if (work.size() < (size_t) nelements * 4) work.resize((size_t) nelements * 4);
            uint8_t * out = reinterpret_cast<uint8_t *>(work.data());
            std::vector<int64_t> hist_cur(16, 0);

            const int64_t n_per_row = tensor->ne[0];
            const int64_t nrows = nelements / n_per_row;
            // Bytes of one output row, used to find where a chunk's result starts: 4096 values in
            // Q4_0 are 128 blocks of 18 bytes, or 2304.
            const size_t row_size = ggml_row_size(new_type, n_per_row);
            constexpr int64_t min_chunk_size = 16384;
            // Rounds up to whole rows of at least 16384 values together: rows of 4096 give 4 rows
            // per chunk, and rows of 5000 also give 4. Longer rows go one at a time, as a row is
            // not split.
            const int64_t chunk_rows = n_per_row >= min_chunk_size ? 1 : (min_chunk_size + n_per_row - 1) / n_per_row;
            const int64_t chunk_size = chunk_rows * n_per_row;
            const int64_t nchunk = (nelements + chunk_size - 1) / chunk_size;
            // No more threads than chunks, so a small tensor of a single chunk takes the simple
            // loop below.
            const int64_t nthread_use = std::min<int64_t>(nthread, nchunk);

            // Each call gets its rows' source and destination directly, start 0: no 32-bit
            // element offsets, whatever the tensor's size.
            auto quantize_rows = [&](int64_t first, int64_t rows, int64_t * hist) {
                return ggml_quantize_chunk(new_type, f32_data + first * n_per_row, out + first * (int64_t) row_size,
                                           0, (int) rows, (int) n_per_row, hist, imatrix);
            };
            new_size = 0;
            if (nthread_use < 2) {
                for (int64_t first = 0; first < nrows; first += chunk_rows) {
                    // The last chunk may have fewer rows: with 10 rows in chunks of 4, the calls
                    // get 4, 4 and 2. The returned byte counts add up to the size of the output.
                    new_size += quantize_rows(first, std::min(chunk_rows, nrows - first), hist_cur.data());
                }
            } else {
                // Forms the same chunks from the same row count and lambda, but spreads them over
                // threads; the histogram and size are shared totals, which is why the mutex goes
                // along.
                lectern::quantize_split::by_chunks(nrows, chunk_rows, nthread_use, mutex, hist_cur.data(), new_size,
                                                   quantize_rows);
            }
            new_data = out;

            llama_log_info("size = %8.2f MiB -> %8.2f MiB", ggml_nbytes(tensor) / 1024.0 / 1024.0,
                           new_size / 1024.0 / 1024.0);
            int64_t tot_count = 0;
            for (int j = 0; j < 16; ++j) {
                hist_all[j] += hist_cur[j];
                tot_count += hist_cur[j];
            }
            // A type that fills no histogram leaves the count at zero, and the line is then left
            // out.
            if (tot_count > 0) {
                llama_log_info(" | hist: ");
                for (int j = 0; j < 16; ++j) llama_log_info("%5.3f ", hist_cur[j] / (float) nelements);
            }
            llama_log_info("\n");
        }
        total_size_org += ggml_nbytes(tensor);
        total_size_new += new_size;

        // Records the final type and size before the data go out, so the metadata written at the
        // end describe what is really in the file. The pointer may lead into a reused buffer, so
        // the bytes must be written in this same pass.
        gguf_set_tensor_type(ctx_out, name.c_str(), new_type);
        gguf_set_tensor_data(ctx_out, name.c_str(), new_data, new_size);
        write_checked(fout, new_data, new_size, fname_out);
        // Pads each tensor to a multiple of 32 so the next one starts aligned: 50 bytes are
        // followed by 14 zeros, and 64 bytes by none.
        write_zeros(fout, GGML_PAD(new_size, 32) - new_size, fname_out);
    }

    // Returns to the reserved space now that types, sizes and offsets are settled. The real
    // metadata must fill exactly the bytes set aside earlier, or they would overwrite the first
    // tensor.
    if (fseeko(fout, 0, SEEK_SET) != 0) {
        throw std::runtime_error(llama_format_to_string("failed to seek in %s", fname_out.c_str()));
    }
    std::vector<uint8_t> meta(gguf_get_meta_size(ctx_out));
    gguf_get_meta_data(ctx_out, meta.data());
    write_checked(fout, meta.data(), meta.size(), fname_out);
    if (!out_file.commit()) throw std::runtime_error(llama_format_to_string("failed to close %s", fname_out.c_str()));

    llama_log_info("%s: model size  = %8.2f MB\n", "llama_model_quantize_internal", total_size_org / 1024.0 / 1024.0);
    llama_log_info("%s: quant size  = %8.2f MB\n", "llama_model_quantize_internal", total_size_new / 1024.0 / 1024.0);
    int64_t sum_all = 0;
    for (int64_t h : hist_all) sum_all += h;
    if (sum_all > 0) {
        llama_log_info("%s: hist: ", "llama_model_quantize_internal");
        // Shares of the counted values, so tensors that were merely copied do not dilute them. The
        // test above also prevents a division by zero.
        for (int64_t h : hist_all) llama_log_info("%5.3f ", h / (float) sum_all);
        llama_log_info("\n");
    }
    if (tally.n_fallback > 0) {
        // With 3 fallbacks and 197 k-set tensors this reads "3 of 200"; tensors for which no k-set
        // type was wanted are not in the total.
        llama_log_warn("%s: WARNING: %d of %d tensor(s) incompatible with k-quants and required fallback quantization\n",
                       "llama_model_quantize_internal", tally.n_fallback, tally.n_fallback + tally.n_k_quantized);
    }
}

}  // namespace

extern "C" LLAMA_API struct llama_model_quantize_params llama_model_quantize_default_params(void) {
    // Not zeroed, so a field added to the struct holds an indeterminate value until it gets a line
    // here.
    llama_model_quantize_params result;
    // Zero asks for one thread per hardware thread, worked out when the run starts.
    result.thread_count = 0;
    result.ftype = LLAMA_FTYPE_MOSTLY_Q5_1;
    result.requantize = false;
    result.quantize_output = true;
    result.copy_only = false;
    result.single_type = false;
    result.imatrix = nullptr;
    return result;
}

// An exception must not cross the C interface, so it is caught here, logged and turned into 1;
// success gives 0.
extern "C" LLAMA_API uint32_t llama_model_quantize(const char * fname_inp, const char * fname_out,
                                                   const llama_model_quantize_params * params) {
    try {
        // Thrown inside the try block, so a null argument takes the same path of log message and
        // return code as other failures.
        if (!fname_inp || !fname_out || !params) throw std::runtime_error("null argument");
        llama_model_quantize_internal(fname_inp, fname_out, params);
        return 0;
    } catch (const std::exception & err) {
        llama_log_error("%s: failed to quantize: %s\n", "llama_model_quantize", err.what());
        return 1;
    }
}
