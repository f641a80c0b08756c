// Writes the seed corpora of the fuzz targets with the project's own writers: model files of a
// few architectures, eras and weight types (the fixture writer), sessions saved from the small
// model of fuzz_support.h, adapters for that model, exported graphs and grammar texts; and the
// same for the legacy llama runtime and the v3 library (GGJT models of every container, sessions
// and state blobs, adapters with and without a base, v3 graphs).
//
//   make_seeds <folder>   writes <folder>/corpus-{model,session,lora,graph,grammar}/... and
//                         <folder>/corpus-v3-{model,session,lora,graph}/...
//
// Built by tests/fuzz/build.sh; the seeds it wrote are kept in tests/fuzz.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fixtures/lora_adapter_writer.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_support_v3.h"
#include "ggml.h"
#include "ggml_v3.h"

namespace {

using namespace lectern_fixture;

// Binary mode keeps zero bytes and line ends as given, and an existing file is replaced. If the
// folder is missing the open fails, the write does nothing and the result is false.
bool put_file(const std::string & path, const std::string & bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(f);
}

// Each spec starts as a copy of the small target model and changes only what its seed is about:
// architecture, container version, weight type or head layout. A failed write is reported and the
// remaining files are still written.
void model_seeds(const std::string & dir) {
    struct seed {
        const char * name;
        model_spec spec;
    };
    std::vector<seed> seeds;
    seeds.push_back({"llama-f32-v3.gguf", lectern_fuzz::target_model_spec()});
    model_spec gpt2 = lectern_fuzz::target_model_spec();
    gpt2.arch = "gpt2";
    gpt2.weight_type = FT_F16;
    gpt2.gguf_version = 2;
    seeds.push_back({"gpt2-f16-v2.gguf", gpt2});
    model_spec q8 = lectern_fuzz::target_model_spec();
    // q8_0 packs values in blocks of 32, so both widths grow to 32 to make rows of whole blocks;
    // the target's width of 8 would not fill one.
    q8.n_embd = 32;
    q8.n_ff = 32;
    q8.weight_type = FT_Q8_0;
    q8.gguf_version = 1;
    seeds.push_back({"llama-q8_0-v1.gguf", q8});
    model_spec falcon = lectern_fuzz::target_model_spec();
    falcon.arch = "falcon";
    // One key/value head serves both attention heads, so the key and value parts are narrower than
    // the query part.
    falcon.n_head_kv = 1;
    seeds.push_back({"falcon-gqa-v3.gguf", falcon});
    for (const seed & s : seeds) {
        if (!build_model(s.spec).write(dir + "/" + s.name)) fprintf(stderr, "failed to write %s\n", s.name);
    }
}

// The sessions are saved from the same model and context parameters that the session target
// restores them with; a context of another size or another model would not match the saved state.
void session_seeds(const std::string & dir) {
    llama_model_params mp = llama_model_default_params();
    mp.progress_callback = [](float, void *) { return true; };
    llama_model * model = llama_load_model_from_file(lectern_fuzz::target_model_path().c_str(), mp);
    if (!model) return;
    // Zero tokens gives a session with an empty cache, five gives one with filled cells. Each
    // round has its own context, so nothing carries over from the round before.
    for (int n : {0, 5}) {
        llama_context * ctx = llama_new_context_with_model(model, lectern_fuzz::target_context_params());
        std::vector<llama_token> tokens;
        // For n = 5 the ids are 3, 10, 17, 24 and 31, which fit well within the context of 16
        // positions.
        for (int i = 0; i < n; ++i) tokens.push_back(llama_token(3 + 7 * i));
        // An empty batch is never decoded. Otherwise the tokens go in as sequence 0 from position
        // 0.
        if (n > 0) llama_decode(ctx, llama_batch_get_one(tokens.data(), n, 0, 0));
        const std::string path = dir + "/tokens-" + std::to_string(n) + ".session";
        if (!llama_save_session_file(ctx, path.c_str(), tokens.data(), tokens.size())) {
            fprintf(stderr, "failed to write %s\n", path.c_str());
        }
        llama_free(ctx);
    }
    // The model goes last because the contexts made from it refer to it while they live.
    llama_free_model(model);
}

// A "ggla" adapter: records of two dimensions, data aligned to 32 bytes.
struct adapter_record {
    // The name of the model's tensor followed by ".loraA" or ".loraB", which ties the two halves
    // of a pair together.
    std::string name;
    // The first dimension is the rank in both halves; the second is the input width for A and the
    // output width for B.
    int32_t ne0, ne1;
    uint32_t type;  // 0 f32, 1 f16
};

// Builds the whole file in memory: four header words, then for each record its own header, name,
// padding and data. Alpha is the fourth word and so starts at byte 12, where the adapter target
// looks to decide on a base.
std::string adapter(int32_t rank, int32_t alpha, const std::vector<adapter_record> & recs) {
    std::string b;
    // Appends the word in the machine's own byte order. On a little-endian machine this puts the
    // low byte of alpha first, which is the byte tested for being odd.
    auto u32 = [&](uint32_t v) { b.append(reinterpret_cast<const char *>(&v), 4); };
    u32(0x67676c61u);
    u32(1);
    u32(uint32_t(rank));
    u32(uint32_t(alpha));
    // The counter runs on across records, so the A and B halves do not simply repeat the same
    // values.
    uint32_t k = 1;
    for (const auto & r : recs) {
        // A record header is the number of dimensions, the name length, the type and the two
        // sizes, 20 bytes in all. The name follows without a terminator, so its length has to be
        // exact.
        u32(2);
        u32(uint32_t(r.name.size()));
        u32(r.type);
        u32(uint32_t(r.ne0));
        u32(uint32_t(r.ne1));
        b += r.name;
        // Alignment counts from the start of the file. The first "blk.0.attn_q.weight.loraA"
        // record ends its name at 16 + 20 + 25 = 61, so 3 zeros bring the data to 64. The outer
        // remainder turns a padding of 32 into 0 when the position is already aligned.
        b.append((32 - b.size() % 32) % 32, '\0');
        for (int32_t i = 0; i < r.ne0 * r.ne1; ++i) {
            // Values run from -8/64 to 8/64 in steps of 1/64, starting at -7/64 for k = 1. Such
            // steps are exact in half precision too, so f16 records lose nothing.
            const float v = float(int32_t(k++ % 17) - 8) / 64.0f;
            if (r.type == 1) {
                const ggml_fp16_t h = ggml_fp32_to_fp16(v);
                b.append(reinterpret_cast<const char *>(&h), sizeof h);
            } else {
                b.append(reinterpret_cast<const char *>(&v), sizeof v);
            }
        }
    }
    return b;
}

void lora_seeds(const std::string & dir) {
    // With e = 8 and f = 16, the query and key pairs are 2 x 8 on both sides. The feed-forward
    // "down" weight goes from 16 to 8, so its A half is 1 x 16 and its B half 1 x 8.
    const int32_t e = int32_t(lectern_fuzz::target_model_spec().n_embd), f = int32_t(lectern_fuzz::target_model_spec().n_ff);
    put_file(dir + "/q-f32.lora", adapter(2, 4, {{"blk.0.attn_q.weight.loraA", 2, e, 0}, {"blk.0.attn_q.weight.loraB", 2, e, 0}}));
    put_file(dir + "/qk-f16.lora", adapter(2, 2, {{"blk.0.attn_q.weight.loraA", 2, e, 1}, {"blk.0.attn_q.weight.loraB", 2, e, 1},
                                                 {"blk.0.attn_k.weight.loraA", 2, e, 1}, {"blk.0.attn_k.weight.loraB", 2, e, 1}}));
    // An odd alpha names the model file as the base too.
    put_file(dir + "/down-base.lora", adapter(1, 1, {{"blk.0.ffn_down.weight.loraA", 1, f, 0}, {"blk.0.ffn_down.weight.loraB", 1, e, 0}}));
}

void graph_seeds(const std::string & dir) {
    // One pool of 16 MiB serves all three graphs. Allocation is left on, so tensors have memory
    // and the leaf values set below are there to be exported. The graphs are exported without
    // being computed.
    ggml_init_params ip = {16 * 1024 * 1024, nullptr, false};
    ggml_context * ctx = ggml_init(ip);
    {
        ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
        ggml_set_f32(x, 1.5f);
        ggml_cgraph * g = ggml_new_graph(ctx);
        // The smallest useful graph: one leaf and one operation.
        ggml_build_forward_expand(g, ggml_sqr(ctx, x));
        ggml_graph_export(g, (dir + "/sqr.ggml").c_str());
    }
    {
        ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 6);
        ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 5);
        ggml_set_f32(a, 0.25f);
        ggml_set_f32(b, -0.5f);
        // Both operands share the first size 4, as the product requires, and give a 6 x 5 result.
        // The transpose only swaps strides, so it is followed by a copy that lays the 5 x 6 result
        // out in order.
        ggml_tensor * m = ggml_mul_mat(ctx, a, b);
        ggml_tensor * t = ggml_cont(ctx, ggml_transpose(ctx, m));
        // A window of 3 columns and 4 rows that starts at row 1, column 2. Rows are 20 bytes
        // apart, so the offset is 20 + 8 = 28 and the last value ends at byte 100 of 120.
        ggml_tensor * v = ggml_view_2d(ctx, t, 3, 4, t->nb[1], t->nb[1] + 2 * sizeof(float));
        // The window has gaps between its rows, so it must be copied before it can be reshaped;
        // its 12 values then become 2 x 3 x 2.
        ggml_tensor * r = ggml_reshape_3d(ctx, ggml_cont(ctx, v), 2, 3, 2);
        ggml_tensor * p = ggml_cont(ctx, ggml_permute(ctx, r, 1, 0, 2, 3));
        ggml_tensor * s = ggml_soft_max(ctx, ggml_scale(ctx, p, 0.5f));
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, s);
        ggml_graph_export(g, (dir + "/views.ggml").c_str());
    }
    {
        ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 8, 4);
        ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
        ggml_set_f32(w, 0.125f);
        ggml_set_f32(x, 2.0f);
        // Each row gives 8 * 0.125 * 2 = 2, and the single 1.0 is broadcast over the four results
        // to make 3. This seed covers half-precision weights and a scalar operand.
        ggml_tensor * y = ggml_add(ctx, ggml_mul_mat(ctx, w, x), ggml_new_f32(ctx, 1.0f));
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, ggml_gelu(ctx, y));
        ggml_graph_export(g, (dir + "/f16-matvec.ggml").c_str());
    }
    ggml_free(ctx);
}

void grammar_seeds(const std::string & dir) {
    put_file(dir + "/json.gbnf",
             "root   ::= object\n"
             "value  ::= object | array | string | number | (\"true\" | \"false\" | \"null\") ws\n"
             "object ::= \"{\" ws ( string \":\" ws value (\",\" ws string \":\" ws value)* )? \"}\" ws\n"
             "array  ::= \"[\" ws ( value (\",\" ws value)* )? \"]\" ws\n"
             "string ::= \"\\\"\" ( [^\"\\\\] | \"\\\\\" ([\"\\\\/bfnrt] | \"u\" [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F]) )* \"\\\"\" ws\n"
             "number ::= (\"-\"? ([0-9] | [1-9] [0-9]*)) (\".\" [0-9]+)? ([eE] [-+]? [0-9]+)? ws\n"
             "ws     ::= ([ \\t\\n] ws)?\n");
    // Recursion with a terminal in front: expr is reached again only after an opening parenthesis,
    // and factor only after a minus sign, so no rule can start with itself.
    put_file(dir + "/arithmetic.gbnf",
             "root ::= expr\n"
             "expr ::= term ((\"+\" | \"-\") term)*\n"
             "term ::= factor ((\"*\" | \"/\") factor)*\n"
             "factor ::= [0-9]+ | \"(\" expr \")\" | \"-\" factor\n");
    // Repeats the optional mark on the same item, then adds a negated class that mixes a range
    // with a code point beyond ASCII.
    put_file(dir + "/optional-items.gbnf", "root ::= \"x\"??? \"x\"??? \"ab\"* [^a-c\\u00e9]?\n");
    // After an "a" both alternatives are still open, and the closing "b" or "z" decides between
    // them. Each nesting level keeps its own choice, so the matcher has to carry several stacks at
    // once.
    put_file(dir + "/ambiguous.gbnf", "root ::= s\ns ::= \"a\" s \"b\" | \"a\" s \"z\" | \"x\"\n");
    // The hexadecimal range \x41-\x5A names the capital letters a second time, which tests escapes
    // as range ends.
    put_file(dir + "/classes.gbnf", "root ::= [a-zA-Z_] [a-zA-Z0-9_\\x41-\\x5A]* (\" \" | \"\\n\")+ [^\\n]\n");
}

// Covers the container variants and several weight types from one small spec, serialized in
// memory. The width of 32 suits the block types as it stands, so only type, container and
// vocabulary form change.
void v3_model_seeds(const std::string & dir) {
    struct seed {
        const char * name;
        lectern_fixture::ggjt_spec spec;
    };
    std::vector<seed> seeds;
    seeds.push_back({"ggjt3-f32.bin", lectern_fuzz::v3_target_spec()});
    seeds.push_back({"ggjt3-q4_0.bin", lectern_fuzz::v3_target_spec(FT_Q4_0)});
    lectern_fixture::ggjt_spec f16 = lectern_fuzz::v3_target_spec(FT_F16);
    f16.container = lectern_fixture::ggjt_container::ggjt1;
    seeds.push_back({"ggjt1-f16.bin", f16});
    lectern_fixture::ggjt_spec ggml = lectern_fuzz::v3_target_spec();
    ggml.container = lectern_fixture::ggjt_container::ggml;
    ggml.plain_text_vocab = true;
    seeds.push_back({"ggml-f32.bin", ggml});
    lectern_fixture::ggjt_spec ggmf = lectern_fuzz::v3_target_spec(FT_Q8_0);
    ggmf.container = lectern_fixture::ggjt_container::ggmf;
    seeds.push_back({"ggmf-q8_0.bin", ggmf});
    for (const seed & s : seeds) {
        const std::vector<uint8_t> b = lectern_fixture::serialize_ggjt(s.spec);
        put_file(dir + "/" + s.name, std::string(b.begin(), b.end()));
    }
    // Headers that once got past the loader: a width that is not a multiple of the heads (the
    // first evaluation stopped in a reshape) and a file type no enumerator names.
    struct patch {
        // The "crash-" prefix matters: it makes the replay run the file without expecting the
        // loader to accept it.
        const char * name;
        std::vector<std::pair<size_t, uint32_t>> words;  // header word index, value
    };
    // Words are four bytes, counted from the start of the file, so 5, 7 and 8 lie at bytes 20, 28
    // and 32. The first patch sets 3 heads for a width of 32, which leaves 2 over. The second
    // changes only the file type.
    const patch patches[] = {{"crash-width-not-whole-heads.bin", {{5, 3}, {7, 10}}}, {"crash-ftype-12345.bin", {{8, 12345}}}};
    for (const patch & p : patches) {
        std::vector<uint8_t> b = lectern_fixture::serialize_ggjt(lectern_fuzz::v3_target_spec());
        // Overwrites words in place, so the length and everything after the header remain those of
        // a valid model, and a reader that does not stop at the header goes on into good data.
        for (const auto & w : p.words) memcpy(b.data() + 4 * w.first, &w.second, 4);
        put_file(dir + "/" + p.name, std::string(b.begin(), b.end()));
    }
}

void v3_session_seeds(const std::string & dir) {
    llama_v3_context_params p = lectern_fuzz::v3_target_context_params();
    // Each round loads the model into a new context and saves it in two forms, a session file and
    // a bare state blob, before freeing it. Both forms go into one folder because the target's
    // inputs may be either.
    for (int n : {0, 5}) {
        llama_v3_context * ctx = llama_v3_init_from_file(lectern_fuzz::v3_target_model_path().c_str(), p);
        if (!ctx) return;
        std::vector<llama_v3_token> tokens;
        for (int i = 0; i < n; ++i) tokens.push_back(llama_v3_token(3 + 7 * i));
        // The tokens are evaluated from an empty past on one thread; with n = 0 the state is saved
        // untouched.
        if (n > 0) llama_v3_eval(ctx, tokens.data(), n, 0, 1);
        const std::string path = dir + "/tokens-" + std::to_string(n) + ".session";
        if (!llama_v3_save_session_file(ctx, path.c_str(), tokens.data(), tokens.size())) {
            fprintf(stderr, "failed to write %s\n", path.c_str());
        }
        std::vector<uint8_t> state(llama_v3_get_state_size(ctx));
        // The size asked for first is an upper bound. The copy returns how many bytes it really
        // wrote, and the blob is cut to that, so no unused tail ends up in the seed.
        state.resize(llama_v3_copy_state_data(ctx, state.data()));
        put_file(dir + "/state-" + std::to_string(n) + ".bin", std::string(state.begin(), state.end()));
        llama_v3_free(ctx);
    }
}

void v3_lora_seeds(const std::string & dir) {
    const int e = int(lectern_fuzz::v3_target_spec().model.n_embd);
    // The feed-forward width is computed from the model width and the multiple in the spec, so the
    // w2 adapter keeps fitting if the target spec changes.
    const int f = int(lectern_fixture::ggjt_n_ff(uint32_t(e), lectern_fuzz::v3_target_spec().n_mult));
    struct seed {
        const char * name;
        int32_t alpha;  // its low byte picks the base: even none, 1 mod 4 the model, 3 mod 4 its q4_0 copy
        std::vector<std::pair<lectern_fixture::lora_record, lectern_fixture::lora_record>> pairs;
    };
    // The remainders of alpha by 4 are 0, 1, 1 and 3 in this order, so the seeds cover no base,
    // the model itself and the q4_0 copy. Changing an alpha changes which base the adapter is run
    // with.
    const seed seeds[] = {
        {"wq-nobase.lora", 8, {lectern_fixture::lora_pair_for("layers.0.attention.wq.weight", e, e, 4, 3)}},
        {"wq-w2-base.lora", 9,
         {lectern_fixture::lora_pair_for("layers.0.attention.wq.weight", e, e, 2, 5),
          lectern_fixture::lora_pair_for("layers.0.feed_forward.w2.weight", f, e, 2, 7)}},
        {"wv-base.lora", 13, {lectern_fixture::lora_pair_for("layers.0.attention.wv.weight", e, e, 2, 9)}},
        // The q4_0 copy as the base of the f32 model: refused (once it stopped the process in
        // the merge), so kept as an input that failed rather than as a seed.
        {"crash-q4_0-base-over-f32.lora", 11, {lectern_fixture::lora_pair_for("layers.0.attention.wv.weight", e, e, 2, 9)}},
    };
    for (const seed & s : seeds) {
        lectern_fixture::lora_adapter a;
        // The rank field is the same in all files; alpha is the only header field that varies.
        a.r = 4;
        a.alpha = s.alpha;
        for (const auto & p : s.pairs) {
            // The two halves of a pair are written next to each other, in the order they were
            // made.
            a.recs.push_back(p.first);
            a.recs.push_back(p.second);
        }
        const std::vector<uint8_t> b = a.bytes();
        put_file(dir + "/" + s.name, std::string(b.begin(), b.end()));
    }
}

void v3_graph_seeds(const std::string & dir) {
    ggml_v3_context * ctx = ggml_v3_init({16 * 1024 * 1024, nullptr, false});
    // Values climb from -0.5 to 0.5 in steps of 0.125 and start over after nine. Neighbours
    // differ, so rows and columns are not alike as they would be in a constant tensor.
    auto filled = [&](int64_t n0, int64_t n1) {
        ggml_v3_tensor * t = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, n0, n1);
        for (int64_t i = 0; i < n0 * n1; ++i) ggml_v3_set_f32_1d(t, int(i), 0.125f * float(i % 9) - 0.5f);
        return t;
    };
    // Several outputs can go into one graph. A tensor that two of them depend on is added once,
    // because expanding skips what the graph already holds.
    auto save = [&](std::vector<ggml_v3_tensor *> outs, const char * name) {
        ggml_v3_cgraph * g = ggml_v3_new_graph(ctx);
        for (ggml_v3_tensor * out : outs) ggml_v3_build_forward_expand(g, out);
        ggml_v3_graph_export(g, (dir + "/" + name).c_str());
    };
    {
        // The shapes follow the views graph of the current library: a 6 x 5 product, its
        // transpose, a 3 x 4 window and a 2 x 3 x 2 reshape. Here the operands vary from value to
        // value.
        ggml_v3_tensor * m = ggml_v3_mul_mat(ctx, filled(4, 6), filled(4, 5));
        ggml_v3_tensor * t = ggml_v3_cont(ctx, ggml_v3_transpose(ctx, m));
        ggml_v3_tensor * v = ggml_v3_view_2d(ctx, t, 3, 4, t->nb[1], t->nb[1] + 2 * sizeof(float));
        ggml_v3_tensor * r = ggml_v3_reshape_3d(ctx, ggml_v3_cont(ctx, v), 2, 3, 2);
        ggml_v3_tensor * p = ggml_v3_cont(ctx, ggml_v3_permute(ctx, r, 1, 0, 2, 3));
        save({ggml_v3_soft_max(ctx, ggml_v3_scale(ctx, p, 0.5f))}, "views.ggml");
    }
    {
        // A small attention step: rows of a table, a norm, a rotation, masked scores, a copy into a
        // strided view of a cache.
        ggml_v3_tensor * table = filled(8, 5);
        ggml_v3_tensor * ids = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I32, 3);
        // Picks rows 0, 2 and 4; the remainder by 5 keeps every index inside the five-row table.
        for (int i = 0; i < 3; ++i) ggml_v3_set_i32_1d(ids, i, (i * 2) % 5);
        // The lookup gives three rows of 8, and the single row on the right is broadcast over
        // them.
        ggml_v3_tensor * x = ggml_v3_mul(ctx, ggml_v3_rms_norm(ctx, ggml_v3_get_rows(ctx, table, ids), 1e-5f), filled(8, 1));
        ggml_v3_tensor * pos = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I32, 3);
        for (int i = 0; i < 3; ++i) ggml_v3_set_i32_1d(pos, i, i);
        // Each row of 8 is split into 2 heads of 4 for 3 positions. The rotation needs one entry
        // in pos for each step of the third dimension, hence 0, 1 and 2.
        ggml_v3_tensor * q = ggml_v3_rope(ctx, ggml_v3_reshape_3d(ctx, x, 4, 2, 3), pos, 4, 0, 0);
        // Swapping the middle dimensions puts positions before heads, so the product gives one 3 x
        // 3 score table per head.
        ggml_v3_tensor * kq = ggml_v3_mul_mat(ctx, ggml_v3_cont(ctx, ggml_v3_permute(ctx, q, 0, 2, 1, 3)),
                                              ggml_v3_cont(ctx, ggml_v3_permute(ctx, q, 0, 2, 1, 3)));
        // Scores for later positions become minus infinity, which the softmax turns into zero
        // weight. This has to happen before the softmax, so that each row still sums to 1.
        ggml_v3_tensor * s = ggml_v3_soft_max(ctx, ggml_v3_diag_mask_inf(ctx, ggml_v3_scale(ctx, kq, 0.5f), 0));
        ggml_v3_tensor * cache = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F16, 6, 6);
        // The cache is a leaf whose contents are exported, so it is given defined values first.
        ggml_v3_set_f32(cache, 0.0f);
        // Three columns of a six-column table: rows are 12 bytes apart but only 6 are used, so the
        // copy has to honour the stride of its destination.
        ggml_v3_tensor * view = ggml_v3_view_2d(ctx, cache, 3, 3, cache->nb[1], 0);
        // Takes the scores of the first head only, and the copy converts them from f32 to f16 on
        // the way into the cache.
        ggml_v3_tensor * c = ggml_v3_cpy(ctx, ggml_v3_reshape_2d(ctx, ggml_v3_cont(ctx, ggml_v3_view_3d(ctx, s, 3, 3, 1, s->nb[1], s->nb[2], 0)), 3, 3), view);
        // Two outputs share the softmax. Its rows each sum to 1, so the row sums are about 1 and
        // the full sum, over 3 rows in 2 heads, is about 6; that one value is broadcast in the
        // addition.
        save({c, ggml_v3_add(ctx, ggml_v3_silu(ctx, ggml_v3_sum_rows(ctx, s)), ggml_v3_sum(ctx, s))}, "attention.ggml");
    }
    {
        // Each row is exactly one block of 32, and 4 rows make the 128 values prepared below.
        ggml_v3_tensor * w = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_Q8_0, 32, 4);
        std::vector<float> src(128);
        for (size_t i = 0; i < src.size(); ++i) src[i] = 0.01f * float(int(i % 13) - 6);
        std::vector<int64_t> hist(16, 0);
        // Writes the packed form straight into the tensor's memory. The call also fills a
        // histogram of 16 counts, which is needed as an argument but not read here.
        ggml_v3_quantize_chunk(GGML_V3_TYPE_Q8_0, src.data(), w->data, 0, 128, hist.data());
        save({ggml_v3_gelu(ctx, ggml_v3_add(ctx, ggml_v3_mul_mat(ctx, w, filled(32, 2)), filled(4, 1)))}, "q8_0-matvec.ggml");
    }
    {
        // A unary node whose strides read its rows as columns: computing it stopped in the
        // kernel's contiguity assertion before import checked the node.
        const std::string name = dir + "/crash-unary-transposed-strides.ggml";
        // A valid one-node graph is exported first and then read back and patched, so everything
        // except the two strides is what the library itself writes.
        save({ggml_v3_gelu(ctx, filled(4, 3))}, "crash-unary-transposed-strides.ggml");
        std::ifstream in(name, std::ios::binary);
        std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The only node is the last record of the file and takes its final 240 bytes. Its strides
        // are 8 bytes wide, the first at 16 and the second at 32 within the record; a change of
        // the export format would move these places.
        const size_t node = b.size() - 240;
        // A 4 x 3 table of floats normally has strides 4 and 16. With 12 and 4 the last value
        // starts at 3 * 12 + 2 * 4 = 44 and ends at 48, still inside the tensor's 48 bytes, so a
        // check of bounds alone would not catch it.
        const uint64_t nb0 = 12, nb1 = 4;
        memcpy(&b[node + 16], &nb0, 8);
        memcpy(&b[node + 32], &nb1, 8);
        put_file(name, b);
    }
    ggml_v3_free(ctx);
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    lectern_fuzz::quiet_log();
    const std::string root = argv[1];
    lectern_fuzz::quiet_v3_log();
    const char * kinds[] = {"model", "session", "lora", "graph", "grammar", "v3-model", "v3-session", "v3-lora", "v3-graph"};
    // The given folder must exist already, since only one level is made. The result is not looked
    // at, so folders from an earlier run are used again and their files overwritten. This has to
    // come before the writers, which do not create folders.
    for (const char * k : kinds) mkdir((root + "/corpus-" + k).c_str(), 0755);
    model_seeds(root + "/corpus-model");
    session_seeds(root + "/corpus-session");
    lora_seeds(root + "/corpus-lora");
    graph_seeds(root + "/corpus-graph");
    grammar_seeds(root + "/corpus-grammar");
    v3_model_seeds(root + "/corpus-v3-model");
    v3_session_seeds(root + "/corpus-v3-session");
    v3_lora_seeds(root + "/corpus-v3-lora");
    v3_graph_seeds(root + "/corpus-v3-graph");
    return 0;
}
