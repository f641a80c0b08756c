/*
 * Writes a tiny llama model with random weights to a GGUF file. The vocabulary is built first,
 * because its size sets the shape of the embedding and output matrices; the tensor list then
 * drives both the memory estimate and the creation loop. Metadata and tensors are gathered in a
 * gguf context and written in one call. Fixed seeds make repeated runs of the same build produce
 * the same weights.
 */
#include "tools/lectern/demo_model.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"

namespace lectern_tools {

namespace {

// The demo model's shape: a llama of two layers with grouped-query attention and q8_0 matrices.
constexpr int64_t n_embd = 64, n_head = 4, n_head_kv = 2, n_layer = 2, n_ff = 128, n_ctx_train = 2048;
constexpr uint64_t seed = 42;
constexpr uint32_t file_type_mostly_q8_0 = 7;

// A SentencePiece-style vocabulary: the three control tokens, the 256 byte tokens and a few pieces
// with falling scores.
struct demo_vocab {
    // Three parallel arrays: a token's id is its index, so each push to one needs a push to the
    // others.
    std::vector<std::string> tokens;
    std::vector<float> scores;
    std::vector<int32_t> types;
};

demo_vocab make_vocab() {
    demo_vocab v;
    // The order matters: write_demo_model stores 0, 1 and 2 as the unknown, start and end ids.
    v.tokens = {"<unk>", "<s>", "</s>"};
    v.types = {2, 3, 3};
    v.scores = {0.0f, 0.0f, 0.0f};
    for (int b = 0; b < 256; b++) {
        char buf[8];
        // Byte b gets id 3 + b, so "<0x61>" (97) is id 100. The text takes six characters and a
        // terminator, which fits in buf.
        snprintf(buf, sizeof buf, "<0x%02X>", b);
        v.tokens.push_back(buf);
        v.types.push_back(6);
        v.scores.push_back(0.0f);
    }
    // The bytes e2 96 81 encode U+2581, the SentencePiece mark for a space. In the piece with "a"
    // the literal is split, since a hex escape would otherwise swallow the a as another digit. The
    // 16 pieces bring the vocabulary to 3 + 256 + 16 = 275.
    const char * pieces[] = {"\xe2\x96\x81", "a", "b", "c", "e", "h", "l", "o", "t",
                             "\xe2\x96\x81t", "he", "\xe2\x96\x81the", "ll", "\xe2\x96\x81" "a", "lo", "hello"};
    float score = -1.0f;
    for (const char * p : pieces) {
        v.tokens.push_back(p);
        v.types.push_back(1);
        v.scores.push_back(score);
        score -= 0.5f;
    }
    return v;
}

struct demo_tensor {
    std::string name;
    int64_t ne0, ne1;  // ne1 = 1 for vectors
    // Chooses q8_0 storage when true and F32 when false.
    bool matrix;
};

// Every tensor in the order the runtime creates them.
std::vector<demo_tensor> tensor_list(int64_t n_vocab) {
    // The width of the key and value projections: 64 / 4 = 16 per head, times 2 key-value heads,
    // gives 32.
    const int64_t E = n_embd, G = n_embd / n_head * n_head_kv;
    std::vector<demo_tensor> t = {{"token_embd.weight", E, n_vocab, true},
                                  {"output_norm.weight", E, 1, false},
                                  {"output.weight", E, n_vocab, true}};
    for (int64_t i = 0; i < n_layer; i++) {
        const std::string blk = "blk." + std::to_string(i) + ".";
        t.push_back({blk + "attn_norm.weight", E, 1, false});
        t.push_back({blk + "attn_q.weight", E, E, true});
        t.push_back({blk + "attn_k.weight", E, G, true});
        t.push_back({blk + "attn_v.weight", E, G, true});
        t.push_back({blk + "attn_output.weight", E, E, true});
        t.push_back({blk + "ffn_norm.weight", E, 1, false});
        t.push_back({blk + "ffn_gate.weight", E, n_ff, true});
        // Goes back from the feed-forward width to the embedding width, so its dimensions are the
        // reverse of the gate and up matrices.
        t.push_back({blk + "ffn_down.weight", n_ff, E, true});
        t.push_back({blk + "ffn_up.weight", E, n_ff, true});
    }
    return t;
}

// Seeded random contents: matrices as valid q8_0 blocks (a small positive scale and random codes),
// norm weights near 1, everything else small, so the model stays numerically tame.
void fill(ggml_tensor * t, bool matrix, bool norm, uint64_t tensor_seed) {
    const float scale = norm ? 0.1f : 0.5f;
    std::mt19937_64 rng(tensor_seed);
    const int64_t n = ggml_nelements(t);
    uint8_t * out = (uint8_t *) t->data;
    if (!matrix) {
        std::uniform_real_distribution<float> val(-scale, scale);
        for (int64_t i = 0; i < n; i++) {
            float f = val(rng);
            // Shifts the range from -0.1..0.1 to 0.9..1.1, so a norm weight hardly changes what it
            // scales.
            if (norm) f += 1.0f;
            std::memcpy(out + 4 * i, &f, 4);
        }
        return;
    }
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_real_distribution<float> d(scale / 16, scale / 4);
    // A q8_0 block holds 32 values in 34 bytes: a half-precision scale, then 32 one-byte codes.
    // Row lengths must therefore be multiples of 32, as 64 and 128 are.
    for (int64_t b = 0; b < n / 32; b++) {
        // With scale 0.5 the draw lies in 0.03125..0.125, and dividing by 16 gives at most about
        // 0.0078. Codes are read as signed bytes, so a weight stays within about 0.0078 * 128 = 1
        // in size.
        const ggml_fp16_t h = ggml_fp32_to_fp16(d(rng) / 16);
        std::memcpy(out, &h, 2);
        out += 2;
        for (int i = 0; i < 32; i++) *out++ = (uint8_t) byte(rng);
    }
}

}  // namespace

bool write_demo_model(const std::string & path) {
    const demo_vocab v = make_vocab();
    const int64_t n_vocab = (int64_t) v.tokens.size();
    const std::vector<demo_tensor> list = tensor_list(n_vocab);

    size_t mem = 0;
    for (const demo_tensor & d : list) {
        // Counts a header and the data for each tensor, because the context created below holds
        // the data too.
        mem += ggml_tensor_overhead() + ggml_row_size(d.matrix ? GGML_TYPE_Q8_0 : GGML_TYPE_F32, d.ne0) * d.ne1;
    }
    ggml_context * ctx = ggml_init({mem, nullptr, false});
    gguf_context * g = gguf_init_empty();
    // Either allocation may have failed alone, so each is freed only if it exists.
    if (ctx == nullptr || g == nullptr) {
        fprintf(stderr, "error: out of memory\n");
        if (ctx) ggml_free(ctx);
        if (g) gguf_free(g);
        return false;
    }

    gguf_set_val_str(g, "general.architecture", "llama");
    gguf_set_val_str(g, "general.name", "tiny-llama");
    gguf_set_val_u32(g, "general.file_type", file_type_mostly_q8_0);
    gguf_set_val_u32(g, "llama.context_length", n_ctx_train);
    gguf_set_val_u32(g, "llama.embedding_length", n_embd);
    gguf_set_val_u32(g, "llama.feed_forward_length", n_ff);
    gguf_set_val_u32(g, "llama.attention.head_count", n_head);
    gguf_set_val_u32(g, "llama.attention.head_count_kv", n_head_kv);
    gguf_set_val_u32(g, "llama.block_count", n_layer);
    gguf_set_val_f32(g, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
    gguf_set_val_str(g, "tokenizer.ggml.model", "llama");
    std::vector<const char *> texts;
    // These pointers borrow from v.tokens, which must stay alive and unchanged until the array has
    // been handed over.
    for (const std::string & s : v.tokens) texts.push_back(s.c_str());
    gguf_set_arr_str(g, "tokenizer.ggml.tokens", texts.data(), (int) texts.size());
    gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, v.scores.data(), (int) v.scores.size());
    gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, v.types.data(), (int) v.types.size());
    gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", 1);
    gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", 2);
    gguf_set_val_u32(g, "tokenizer.ggml.unknown_token_id", 0);

    // Each tensor takes the next seed, so inserting one into the list changes the contents of all
    // that follow it.
    uint64_t tensor_seed = seed * 1000003u;
    for (const demo_tensor & d : list) {
        ggml_tensor * t = d.ne1 == 1 && !d.matrix ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d.ne0)
                                                  : ggml_new_tensor_2d(ctx, d.matrix ? GGML_TYPE_Q8_0 : GGML_TYPE_F32,
                                                                       d.ne0, d.ne1);
        ggml_set_name(t, d.name.c_str());
        const bool norm = d.name.find("norm") != std::string::npos;
        fill(t, d.matrix, norm, tensor_seed++);
        gguf_add_tensor(g, t);
    }

    // The false asks for tensor data as well as metadata. The data still lives in ctx, so ctx may
    // be freed only after this call.
    const bool ok = gguf_write_to_file(g, path.c_str(), false);
    gguf_free(g);
    ggml_free(ctx);
    if (!ok) {
        fprintf(stderr, "error: cannot write '%s'\n", path.c_str());
        return false;
    }
    fprintf(stderr, "wrote a random-weight demo model to '%s' (its output is random text)\n", path.c_str());
    return true;
}

}  // namespace lectern_tools
