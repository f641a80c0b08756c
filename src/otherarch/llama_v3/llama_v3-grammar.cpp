// Grammar-constrained sampling of the legacy llama runtime over the shared stack machine, with
// this runtime's vocabulary, log channel and timing.
#include "otherarch/llama_v3/llama_v3-grammar.h"

#include "otherarch/llama_v3/llama_v3-impl.h"

#include <cstddef>
#include <cstring>
#include <limits>
#include <string>

static_assert(sizeof(llama_v3_grammar_element) == sizeof(llama_grammar_element) && sizeof(llama_v3_grammar_element) == 8,
              "a rule element is a kind and a value of 32 bits each");
static_assert(offsetof(llama_v3_grammar_element, value) == offsetof(llama_grammar_element, value),
              "rule element fields: kind, value");
constexpr bool same_kind(llama_v3_gretype a, llama_gretype b) { return (int) a == (int) b; }
static_assert(same_kind(LLAMA_V3_GRETYPE_END, LLAMA_GRETYPE_END) && same_kind(LLAMA_V3_GRETYPE_ALT, LLAMA_GRETYPE_ALT) &&
                  same_kind(LLAMA_V3_GRETYPE_RULE_REF, LLAMA_GRETYPE_RULE_REF) &&
                  same_kind(LLAMA_V3_GRETYPE_CHAR, LLAMA_GRETYPE_CHAR) &&
                  same_kind(LLAMA_V3_GRETYPE_CHAR_NOT, LLAMA_GRETYPE_CHAR_NOT) &&
                  same_kind(LLAMA_V3_GRETYPE_CHAR_RNG_UPPER, LLAMA_GRETYPE_CHAR_RNG_UPPER) &&
                  same_kind(LLAMA_V3_GRETYPE_CHAR_ALT, LLAMA_GRETYPE_CHAR_ALT),
              "rule element kinds");

std::pair<std::vector<uint32_t>, llama_v3_partial_utf8> decode_utf8(const char * src,
                                                                    llama_v3_partial_utf8 partial_start) {
    std::vector<uint32_t> code_points;
    const llama_partial_utf8 partial = decode_utf8_append(src, {partial_start.value, partial_start.n_remain}, code_points);
    return {std::move(code_points), {partial.value, partial.remaining}};
}

namespace {

// The text of a token; ids outside the vocabulary have none (and so are never selectable).
std::string token_text(const llama_v3_context * ctx, llama_v3_token token) {
    const char * text = llama_v3_token_to_str(ctx, token);
    return text ? std::string(text) : std::string();
}

}  // namespace

struct llama_v3_grammar * llama_v3_grammar_init(const llama_v3_grammar_element ** rules, size_t n_rules,
                                                size_t start_rule_index) {
    if (!rules && n_rules > 0) {
        LLAMA_V3_LOG_ERROR("%s: invalid grammar: no rule array\n", __func__);
        return nullptr;
    }
    // Each rule up to its END, in the engine's element record. The kinds are copied as the
    // numbers they are: the checks that follow refuse those that are no kind at all.
    std::vector<std::vector<llama_grammar_element>> copies(n_rules);
    std::vector<const llama_grammar_element *> ptrs(n_rules, nullptr);
    for (size_t i = 0; i < n_rules; ++i) {
        if (!rules[i]) {
            continue;
        }
        for (const llama_v3_grammar_element * pos = rules[i];; ++pos) {
            uint32_t kind;
            memcpy(&kind, &pos->type, sizeof(kind));
            llama_grammar_element e;
            memcpy(&e, pos, sizeof(e));
            copies[i].push_back(e);
            if (kind == LLAMA_V3_GRETYPE_END) {
                break;
            }
        }
        ptrs[i] = copies[i].data();
    }
    // Checks every reference and class, refuses rules that can reach themselves before any
    // character (their expansion would never end), and builds the start stacks from the
    // grammar's own copy of the rules.
    std::string error;
    llama_grammar * impl = llama_grammar_build(ptrs.data(), n_rules, start_rule_index, error);
    if (!impl) {
        LLAMA_V3_LOG_ERROR("%s: invalid grammar: %s\n", __func__, error.c_str());
        return nullptr;
    }
    auto * grammar = new llama_v3_grammar;
    grammar->impl.reset(impl);
    return grammar;
}

void llama_v3_grammar_free(struct llama_v3_grammar * grammar) { delete grammar; }

void llama_v3_sample_grammar(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                             const struct llama_v3_grammar * grammar) {
    LLAMA_V3_ASSERT(ctx);
    const int64_t t_start = ggml_v3_time_us();
    const float neg_inf = -std::numeric_limits<float>::infinity();
    llama_v3_token_data * data = candidates->data;
    const bool complete = llama_grammar_reject_candidates(
        grammar->impl.get(), candidates->size, llama_v3_token_eos(), [data](size_t i) { return data[i].id; },
        [ctx](llama_token t) { return token_text(ctx, t); }, [data, neg_inf](size_t i) { data[i].logit = neg_inf; });
    if (!complete) {
        LLAMA_V3_LOG_WARN("%s: the grammar's check of the candidates reached its bound; the candidates it could not "
                          "finish are rejected\n", __func__);
    }
    ctx->t_sample_us += ggml_v3_time_us() - t_start;
}

void llama_v3_grammar_accept_token(struct llama_v3_context * ctx, struct llama_v3_grammar * grammar,
                                   llama_v3_token token) {
    LLAMA_V3_ASSERT(ctx);
    const int64_t t_start = ggml_v3_time_us();
    const llama_v3_token eos = llama_v3_token_eos();
    const std::string piece = token == eos ? std::string() : token_text(ctx, token);
    std::string error;
    if (!llama_grammar_accept_impl(grammar->impl.get(), token, eos, piece, error)) {
        LLAMA_V3_LOG_ERROR("%s: %s\n", __func__, error.c_str());
        return;
    }
    if (token != eos) {
        ctx->t_sample_us += ggml_v3_time_us() - t_start;
    }
}
