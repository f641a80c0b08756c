// The weight tensors each architecture expects: names, shapes, optional ones and their contexts.
#include "llama/llama-arch-tensors.h"

#include "ggml.h"
#include "llama/llama-log.h"
#include "llama/llama-model.h"

#include <stdexcept>

// Asks the loader for every weight tensor the model's architecture expects, by name and shape, and
// stores the resulting pointers in the model and its layers. Small lambdas create the pieces that
// architectures share, and the switch combines them and adds what is particular to each. Large
// projections go to the split contexts, while norms, biases and the expert router go to the plain
// ones. A tensor requested with a final false may be absent and then leaves a null pointer, which
// later code has to test. The hyperparameters, the architecture and the layer list must be in
// place before the call.
void llm_create_arch_tensors(llama_model_loader & ml, llama_model & model, struct ggml_context * ctx_input,
                             struct ggml_context * ctx_output, struct ggml_context * ctx_output_split,
                             const std::vector<struct ggml_context *> & ctx_layer,
                             const std::vector<struct ggml_context *> & ctx_split) {
    const auto & hparams = model.hparams;
    // Builds the full tensor name for this architecture from a kind, a suffix and, for layer
    // tensors, the layer index, giving names such as blk.3.attn_norm.weight.
    const auto tn = LLM_TN(model.arch);

    const int64_t n_embd = hparams.n_embd;
    // Width of the key and value projections, which is smaller than n_embd when several query
    // heads share one key-value head.
    const int64_t n_embd_gqa = hparams.n_embd_v_gqa();
    const int64_t n_vocab = hparams.n_vocab;
    const int64_t n_ff = hparams.n_ff;
    const int n_layer = (int) hparams.n_layer;

    // Router and experts must agree with the expert counts of the metadata.
    auto check_experts = [&](const llama_layer & layer, int i) {
        // Without a router both counts must be zero, and with one both must be non-zero: a router
        // with n_expert = 8 and n_expert_used = 0 throws. The check reads the layer's pointer, so
        // it has to run after the attempt to create the router.
        if (layer.ffn_gate_inp == nullptr) {
            if (hparams.n_expert != 0 || hparams.n_expert_used != 0) {
                throw std::runtime_error(llama_format_to_string(
                    "layer %d has no expert router but n_expert = %u, n_expert_used = %u", i, hparams.n_expert,
                    hparams.n_expert_used));
            }
        } else if (hparams.n_expert == 0 || hparams.n_expert_used == 0) {
            throw std::runtime_error(llama_format_to_string(
                "layer %d has an expert router but n_expert = %u, n_expert_used = %u", i, hparams.n_expert,
                hparams.n_expert_used));
        }
    };

    // Pieces that several architectures share; each architecture calls them in its own order.
    auto for_each_layer = [&](auto && make) {
        // The index is used on all three lists, so model.layers, ctx_layer and ctx_split each need
        // at least n_layer entries.
        for (int i = 0; i < n_layer; ++i) {
            make(model.layers[i], ctx_layer[i], ctx_split[i], i);
        }
    };
    auto make_tok_embd = [&]() {
        // Shapes are given with the row length first, so each of the n_vocab rows is the
        // n_embd-long vector of one token.
        model.tok_embd = ml.create_tensor(ctx_input, tn(LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab});
    };
    auto make_output_norm = [&]() {
        model.output_norm = ml.create_tensor(ctx_output, tn(LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd});
    };
    auto make_output_norm_b = [&]() {
        model.output_norm_b = ml.create_tensor(ctx_output, tn(LLM_TENSOR_OUTPUT_NORM, "bias"), {n_embd});
    };
    auto make_output = [&]() {
        // Goes to the split output context, unlike the output norm. Its shape equals that of the
        // token embedding, which is what lets one stand in for the other.
        model.output = ml.create_tensor(ctx_output_split, tn(LLM_TENSOR_OUTPUT, "weight"), {n_embd, n_vocab});
    };
    // with_bias makes the bias mandatory, not optional: a file that lacks it fails to load.
    // Without it the bias pointer is left untouched.
    auto make_attn_norm = [&](llama_layer & layer, struct ggml_context * ctx_l, int i, bool with_bias) {
        layer.attn_norm = ml.create_tensor(ctx_l, tn(LLM_TENSOR_ATTN_NORM, "weight", i), {n_embd});
        if (with_bias) {
            layer.attn_norm_b = ml.create_tensor(ctx_l, tn(LLM_TENSOR_ATTN_NORM, "bias", i), {n_embd});
        }
    };
    auto make_ffn_norm = [&](llama_layer & layer, struct ggml_context * ctx_l, int i, bool with_bias) {
        layer.ffn_norm = ml.create_tensor(ctx_l, tn(LLM_TENSOR_FFN_NORM, "weight", i), {n_embd});
        if (with_bias) {
            layer.ffn_norm_b = ml.create_tensor(ctx_l, tn(LLM_TENSOR_FFN_NORM, "bias", i), {n_embd});
        }
    };
    // Separate query, key, value and output projections.
    auto make_attn_qkvo = [&](llama_layer & layer, struct ggml_context * ctx_s, int i) {
        // The first number is the input width and the second the output width. Query and output
        // keep n_embd, while key and value narrow to n_embd_gqa.
        layer.wq = ml.create_tensor(ctx_s, tn(LLM_TENSOR_ATTN_Q, "weight", i), {n_embd, n_embd});
        layer.wk = ml.create_tensor(ctx_s, tn(LLM_TENSOR_ATTN_K, "weight", i), {n_embd, n_embd_gqa});
        layer.wv = ml.create_tensor(ctx_s, tn(LLM_TENSOR_ATTN_V, "weight", i), {n_embd, n_embd_gqa});
        layer.wo = ml.create_tensor(ctx_s, tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), {n_embd, n_embd});
    };
    // Each bias is as long as its projection's output, so the query bias has n_embd values and the
    // other two n_embd_gqa. With required false, a bias missing from the file leaves its pointer
    // null.
    auto make_attn_qkv_bias = [&](llama_layer & layer, struct ggml_context * ctx_l, int i, bool required) {
        layer.bq = ml.create_tensor(ctx_l, tn(LLM_TENSOR_ATTN_Q, "bias", i), {n_embd}, required);
        layer.bk = ml.create_tensor(ctx_l, tn(LLM_TENSOR_ATTN_K, "bias", i), {n_embd_gqa}, required);
        layer.bv = ml.create_tensor(ctx_l, tn(LLM_TENSOR_ATTN_V, "bias", i), {n_embd_gqa}, required);
    };
    // The gated feed-forward block of width ff.
    auto make_ffn_gated = [&](llama_layer & layer, struct ggml_context * ctx_s, int i, int64_t ff) {
        // Gate and up both widen from n_embd to ff, so their results can be multiplied element by
        // element; down has the sizes swapped and returns to n_embd. The width is a parameter
        // because one architecture does not use n_ff as it stands.
        layer.ffn_gate = ml.create_tensor(ctx_s, tn(LLM_TENSOR_FFN_GATE, "weight", i), {n_embd, ff});
        layer.ffn_down = ml.create_tensor(ctx_s, tn(LLM_TENSOR_FFN_DOWN, "weight", i), {ff, n_embd});
        layer.ffn_up = ml.create_tensor(ctx_s, tn(LLM_TENSOR_FFN_UP, "weight", i), {n_embd, ff});
    };
    // The ungated feed-forward block with biases on both projections.
    auto make_ffn_biased = [&](llama_layer & layer, struct ggml_context * ctx_l, struct ggml_context * ctx_s, int i) {
        // The biases follow the output side of each projection: n_embd values after down, n_ff
        // after up. Only the two matrices go to the split context.
        layer.ffn_down = ml.create_tensor(ctx_s, tn(LLM_TENSOR_FFN_DOWN, "weight", i), {n_ff, n_embd});
        layer.ffn_down_b = ml.create_tensor(ctx_l, tn(LLM_TENSOR_FFN_DOWN, "bias", i), {n_embd});
        layer.ffn_up = ml.create_tensor(ctx_s, tn(LLM_TENSOR_FFN_UP, "weight", i), {n_embd, n_ff});
        layer.ffn_up_b = ml.create_tensor(ctx_l, tn(LLM_TENSOR_FFN_UP, "bias", i), {n_ff});
    };
    // The fused query-key-value projection and the output projection, each with its bias.
    auto make_attn_fused_biased = [&](llama_layer & layer, struct ggml_context * ctx_l, struct ggml_context * ctx_s,
                                      int i) {
        // Query, key and value lie side by side in the output, so the widths add up: n_embd = 4096
        // with n_embd_gqa = 1024 gives 4096 + 2 * 1024 = 6144. The graph has to cut the result at
        // the same widths.
        layer.wqkv = ml.create_tensor(ctx_s, tn(LLM_TENSOR_ATTN_QKV, "weight", i), {n_embd, n_embd + 2 * n_embd_gqa});
        layer.bqkv = ml.create_tensor(ctx_l, tn(LLM_TENSOR_ATTN_QKV, "bias", i), {n_embd + 2 * n_embd_gqa});
        layer.wo = ml.create_tensor(ctx_s, tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), {n_embd, n_embd});
        layer.bo = ml.create_tensor(ctx_l, tn(LLM_TENSOR_ATTN_OUTPUT, "bias", i), {n_embd});
    };

    // The order of calls in a case is also the order of the tensors inside each context.
    switch (model.arch) {
        case LLM_ARCH_LLAMA:
        case LLM_ARCH_REFACT: {
            make_tok_embd();
            make_output_norm();
            make_output();

            for_each_layer([&](llama_layer & layer, struct ggml_context * ctx_l, struct ggml_context * ctx_s, int i) {
                make_attn_norm(layer, ctx_l, i, false);
                make_attn_qkvo(layer, ctx_s, i);

                // These three biases and the output bias after them are optional, since models of
                // these architectures come with and without them.
                make_attn_qkv_bias(layer, ctx_l, i, false);
                layer.bo = ml.create_tensor(ctx_l, tn(LLM_TENSOR_ATTN_OUTPUT, "bias", i), {n_embd}, false);

                make_ffn_norm(layer, ctx_l, i, false);

                // For the other architecture here the router is not looked up, so its pointer
                // stays null and check_experts rejects metadata that announces experts.
                if (model.arch == LLM_ARCH_LLAMA) {
                    // The router's full shape is checked: one column per expert.
                    layer.ffn_gate_inp = ml.create_tensor(ctx_l, tn(LLM_TENSOR_FFN_GATE_INP, "weight", i),
                                                          {n_embd, (int64_t) hparams.n_expert}, false);
                }
                // Has to come after the router lookup and before the branch below, which then can
                // rely on n_expert being non-zero whenever a router exists.
                check_experts(layer, i);

                if (layer.ffn_gate_inp == nullptr) {
                    make_ffn_gated(layer, ctx_s, i, n_ff);
                } else {
                    // Each expert is a complete gated block of width n_ff, named by layer and
                    // expert index. The layer's single ffn_gate, ffn_down and ffn_up are not set
                    // in this branch.
                    for (uint32_t x = 0; x < hparams.n_expert; ++x) {
                        layer.ffn_gate_exp[x] = ml.create_tensor(ctx_s, tn(LLM_TENSOR_FFN_GATE_EXPERT, "weight", i, x), {n_embd, n_ff});
                        layer.ffn_down_exp[x] = ml.create_tensor(ctx_s, tn(LLM_TENSOR_FFN_DOWN_EXPERT, "weight", i, x), {n_ff, n_embd});
                        layer.ffn_up_exp[x] = ml.create_tensor(ctx_s, tn(LLM_TENSOR_FFN_UP_EXPERT, "weight", i, x), {n_embd, n_ff});
                    }
                }
            });
        } break;
        case LLM_ARCH_BAICHUAN:
        case LLM_ARCH_PLAMO:
        case LLM_ARCH_QWEN2: {
            make_tok_embd();
            make_output_norm();
            make_output();

            for_each_layer([&](llama_layer & layer, struct ggml_context * ctx_l, struct ggml_context * ctx_s, int i) {
                make_attn_norm(layer, ctx_l, i, false);
                make_attn_qkvo(layer, ctx_s, i);

                // Here the query, key and value biases are part of the architecture, so a missing
                // one is a load error. The other two architectures of this case do not request
                // them.
                if (model.arch == LLM_ARCH_QWEN2) {
                    make_attn_qkv_bias(layer, ctx_l, i, true);
                }
                // This architecture has a single norm per layer, so ffn_norm is not set and its
                // graph must not use it.
                if (model.arch != LLM_ARCH_PLAMO) {
                    make_ffn_norm(layer, ctx_l, i, false);
                }
                make_ffn_gated(layer, ctx_s, i, n_ff);
            });
        } break;
        case LLM_ARCH_QWEN: {
            make_tok_embd();
            make_output_norm();
            make_output();

            for_each_layer([&](llama_layer & layer, struct ggml_context * ctx_l, struct ggml_context * ctx_s, int i) {
                make_attn_norm(layer, ctx_l, i, false);
                // Three times n_embd leaves no room for narrower keys and values: all three parts
                // have full width, and n_embd_gqa plays no role. The output projection has no
                // bias.
                layer.wqkv = ml.create_tensor(ctx_s, tn(LLM_TENSOR_ATTN_QKV, "weight", i), {n_embd, n_embd * 3});
                layer.bqkv = ml.create_tensor(ctx_l, tn(LLM_TENSOR_ATTN_QKV, "bias", i), {n_embd * 3});
                layer.wo = ml.create_tensor(ctx_s, tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), {n_embd, n_embd});
                make_ffn_norm(layer, ctx_l, i, false);
                // The metadata value is twice the width of the tensors: n_ff = 22016 asks for
                // matrices 11008 wide. Passing n_ff unchanged would request shapes the file does
                // not have.
                make_ffn_gated(layer, ctx_s, i, n_ff / 2);
            });
        } break;
        case LLM_ARCH_STABLELM: {
            make_tok_embd();
            // The bias is made before the weight, the reverse of the other cases that have both,
            // so it comes first in ctx_output.
            make_output_norm_b();
            make_output_norm();
            make_output();

            for_each_layer([&](llama_layer & layer, struct ggml_context * ctx_l, struct ggml_context * ctx_s, int i) {
                make_attn_norm(layer, ctx_l, i, true);
                make_attn_qkvo(layer, ctx_s, i);

                // The norms above must have biases, but the projection biases may be absent; no
                // bias is requested for the output projection.
                make_attn_qkv_bias(layer, ctx_l, i, false);

                make_ffn_norm(layer, ctx_l, i, true);
                make_ffn_gated(layer, ctx_s, i, n_ff);
            });
        } break;
        case LLM_ARCH_FALCON: {
            make_tok_embd();
            make_output_norm();
            make_output_norm_b();

            // The lookup gives a negative index when the name is absent. It comes first because
            // make_output treats the tensor as required and would fail on a file without one.
            if (gguf_find_tensor(ml.ctx_gguf, tn(LLM_TENSOR_OUTPUT, "weight").c_str()) >= 0) {
                make_output();
            } else {
                // No output projection: the token embedding serves as one; the file tensor is
                // counted once although two tensors are made from it.
                model.output = ml.create_tensor(ctx_output_split, tn(LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab});
                // Each creation raises n_created, so using the embedding twice would leave the
                // count one above the number of tensors in the file and upset a comparison of the
                // two.
                ml.n_created--;
            }

            for_each_layer([&](llama_layer & layer, struct ggml_context * ctx_l, struct ggml_context * ctx_s, int i) {
                make_attn_norm(layer, ctx_l, i, true);

                // The weight alone decides whether the second norm exists; once it is found, its
                // bias is required. Otherwise both pointers stay unset, and the graph tells the
                // two layouts apart by that.
                if (gguf_find_tensor(ml.ctx_gguf, tn(LLM_TENSOR_ATTN_NORM_2, "weight", i).c_str()) >= 0) {
                    layer.attn_norm_2 = ml.create_tensor(ctx_l, tn(LLM_TENSOR_ATTN_NORM_2, "weight", i), {n_embd});
                    layer.attn_norm_2_b = ml.create_tensor(ctx_l, tn(LLM_TENSOR_ATTN_NORM_2, "bias", i), {n_embd});
                }

                // None of the four projections in this layer has a bias, and no ffn_norm is made.
                layer.wqkv = ml.create_tensor(ctx_s, tn(LLM_TENSOR_ATTN_QKV, "weight", i), {n_embd, n_embd + 2 * n_embd_gqa});
                layer.wo = ml.create_tensor(ctx_s, tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), {n_embd, n_embd});
                layer.ffn_down = ml.create_tensor(ctx_s, tn(LLM_TENSOR_FFN_DOWN, "weight", i), {n_ff, n_embd});
                layer.ffn_up = ml.create_tensor(ctx_s, tn(LLM_TENSOR_FFN_UP, "weight", i), {n_embd, n_ff});
            });
        } break;
        case LLM_ARCH_GPT2:
        case LLM_ARCH_STARCODER:
        case LLM_ARCH_CODESHELL:
        case LLM_ARCH_BLOOM: {
            make_tok_embd();
            // Learned positions: the table has one row for each of the n_ctx_train positions, so a
            // position at or beyond that count has no row. The remaining two architectures of this
            // case get no such table.
            if (model.arch == LLM_ARCH_GPT2 || model.arch == LLM_ARCH_STARCODER) {
                model.pos_embd = ml.create_tensor(ctx_input, tn(LLM_TENSOR_POSITION_EMBD, "weight"),
                                                  {n_embd, (int64_t) hparams.n_ctx_train});
            }
            // A norm applied to the token embeddings before the first layer, which is why it is
            // placed in the input context with them.
            if (model.arch == LLM_ARCH_BLOOM) {
                model.tok_norm = ml.create_tensor(ctx_input, tn(LLM_TENSOR_TOKEN_EMBD_NORM, "weight"), {n_embd});
                model.tok_norm_b = ml.create_tensor(ctx_input, tn(LLM_TENSOR_TOKEN_EMBD_NORM, "bias"), {n_embd});
            }
            make_output_norm();
            make_output_norm_b();
            make_output();

            for_each_layer([&](llama_layer & layer, struct ggml_context * ctx_l, struct ggml_context * ctx_s, int i) {
                make_attn_norm(layer, ctx_l, i, true);
                make_attn_fused_biased(layer, ctx_l, ctx_s, i);
                make_ffn_norm(layer, ctx_l, i, true);
                make_ffn_biased(layer, ctx_l, ctx_s, i);
            });
        } break;
        case LLM_ARCH_PERSIMMON: {
            make_tok_embd();
            make_output_norm();
            make_output_norm_b();
            make_output();

            for_each_layer([&](llama_layer & layer, struct ggml_context * ctx_l, struct ggml_context * ctx_s, int i) {
                make_attn_norm(layer, ctx_l, i, true);
                make_attn_fused_biased(layer, ctx_l, ctx_s, i);
                make_ffn_biased(layer, ctx_l, ctx_s, i);
                make_ffn_norm(layer, ctx_l, i, true);
                // Query and key get norms of their own, value does not. The length 64 is a literal
                // and does not follow the hyperparameters, so a file with another length does not
                // fit the requested shape.
                layer.attn_q_norm = ml.create_tensor(ctx_l, tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), {64});
                layer.attn_q_norm_b = ml.create_tensor(ctx_l, tn(LLM_TENSOR_ATTN_Q_NORM, "bias", i), {64});
                layer.attn_k_norm = ml.create_tensor(ctx_l, tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), {64});
                layer.attn_k_norm_b = ml.create_tensor(ctx_l, tn(LLM_TENSOR_ATTN_K_NORM, "bias", i), {64});
            });
        } break;
        case LLM_ARCH_PHI2: {
            make_tok_embd();
            make_output_norm();
            make_output_norm_b();
            make_output();
            // One value per vocabulary entry, added to the output scores. It is a plain bias and
            // so goes to ctx_output, not to the split context that holds the output matrix.
            model.output_b = ml.create_tensor(ctx_output, tn(LLM_TENSOR_OUTPUT, "bias"), {n_vocab});

            for_each_layer([&](llama_layer & layer, struct ggml_context * ctx_l, struct ggml_context * ctx_s, int i) {
                // The only norm of the layer: no ffn_norm is created for this architecture.
                make_attn_norm(layer, ctx_l, i, true);

                // Files hold either one fused projection or three separate ones. Both fused
                // tensors are therefore optional at this point, and the null test below picks the
                // layout.
                layer.wqkv = ml.create_tensor(ctx_s, tn(LLM_TENSOR_ATTN_QKV, "weight", i), {n_embd, n_embd + 2 * n_embd_gqa}, false);
                layer.bqkv = ml.create_tensor(ctx_l, tn(LLM_TENSOR_ATTN_QKV, "bias", i), {n_embd + 2 * n_embd_gqa}, false);

                // The choice rests on the fused weight alone. In this branch all six separate
                // tensors are required, so a file with neither layout fails here on the query
                // weight.
                if (layer.wqkv == nullptr) {
                    layer.wq = ml.create_tensor(ctx_s, tn(LLM_TENSOR_ATTN_Q, "weight", i), {n_embd, n_embd});
                    layer.bq = ml.create_tensor(ctx_l, tn(LLM_TENSOR_ATTN_Q, "bias", i), {n_embd});
                    layer.wk = ml.create_tensor(ctx_s, tn(LLM_TENSOR_ATTN_K, "weight", i), {n_embd, n_embd_gqa});
                    layer.bk = ml.create_tensor(ctx_l, tn(LLM_TENSOR_ATTN_K, "bias", i), {n_embd_gqa});
                    layer.wv = ml.create_tensor(ctx_s, tn(LLM_TENSOR_ATTN_V, "weight", i), {n_embd, n_embd_gqa});
                    layer.bv = ml.create_tensor(ctx_l, tn(LLM_TENSOR_ATTN_V, "bias", i), {n_embd_gqa});
                }

                layer.wo = ml.create_tensor(ctx_s, tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), {n_embd, n_embd});
                layer.bo = ml.create_tensor(ctx_l, tn(LLM_TENSOR_ATTN_OUTPUT, "bias", i), {n_embd});
                make_ffn_biased(layer, ctx_l, ctx_s, i);
            });
        } break;
        case LLM_ARCH_MPT: {
            make_tok_embd();
            make_output_norm();
            make_output();

            for_each_layer([&](llama_layer & layer, struct ggml_context * ctx_l, struct ggml_context * ctx_s, int i) {
                make_attn_norm(layer, ctx_l, i, false);
                // Same fused width as elsewhere, but neither this projection nor the output and
                // feed-forward ones have a bias.
                layer.wqkv = ml.create_tensor(ctx_s, tn(LLM_TENSOR_ATTN_QKV, "weight", i), {n_embd, n_embd + 2 * n_embd_gqa});
                layer.wo = ml.create_tensor(ctx_s, tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), {n_embd, n_embd});
                make_ffn_norm(layer, ctx_l, i, false);
                layer.ffn_down = ml.create_tensor(ctx_s, tn(LLM_TENSOR_FFN_DOWN, "weight", i), {n_ff, n_embd});
                layer.ffn_up = ml.create_tensor(ctx_s, tn(LLM_TENSOR_FFN_UP, "weight", i), {n_embd, n_ff});
                // One scale for each of the n_ff hidden values of the feed-forward block. Files
                // without them leave the pointer null, which the graph can use to choose the plain
                // activation.
                layer.ffn_act = ml.create_tensor(ctx_l, tn(LLM_TENSOR_FFN_ACT, "scales", i), {n_ff}, false);
            });
        } break;
        // Reached before any tensor has been created, since the code above the switch only reads
        // sizes and defines lambdas. A new architecture needs its own case here.
        default:
            throw std::runtime_error("unknown architecture");
    }
}
