// Growable-list wrappers over the runtime's fixed-buffer tokenize and token-text calls.
#include "common/common.h"

#include "ggml.h"

// A first buffer with one slot per byte, plus one for BOS, is usually enough: "hi" with BOS gets 3
// slots. If it is too small, the runtime returns minus the needed count and the call is repeated.
std::vector<llama_token> llama_tokenize(const llama_model * model, const std::string & text, bool add_bos,
                                        bool special) {
    int n_tokens = int(text.length()) + (add_bos ? 1 : 0);
    std::vector<llama_token> result(static_cast<size_t>(n_tokens));
    n_tokens = llama_tokenize(model, text.data(), int(text.length()), result.data(), int(result.size()), add_bos,
                              special);
    if (n_tokens < 0) {
        // A return of -7 means 7 slots are needed, so the second call gets exactly that many.
        result.resize(size_t(-n_tokens));
        const int check = llama_tokenize(model, text.data(), int(text.length()), result.data(),
                                         int(result.size()), add_bos, special);
        // The same input must yield the count just reported; with a smaller one the list would end
        // in zero slots that look like tokens.
        if (check != -n_tokens) ggml_assert_fail("common/common.cpp", 1294, "check == -n_tokens");
    } else {
        // Cuts off the slots the guess reserved but the tokenizer did not fill.
        result.resize(size_t(n_tokens));
    }
    return result;
}

std::vector<llama_token> llama_tokenize(const llama_context * ctx, const std::string & text, bool add_bos,
                                        bool special) {
    return llama_tokenize(llama_get_model(ctx), text, add_bos, special);
}

std::string llama_token_to_piece(const llama_context * ctx, llama_token token) {
    // Eight bytes hold most short pieces without a second call.
    std::vector<char> result(8, 0);
    const int n_tokens = llama_token_to_piece(llama_get_model(ctx), token, result.data(), int(result.size()));
    if (n_tokens < 0) {
        result.resize(size_t(-n_tokens));
        const int check = llama_token_to_piece(llama_get_model(ctx), token, result.data(), int(result.size()));
        if (check != -n_tokens) ggml_assert_fail("common/common.cpp", 1307, "check == -n_tokens");
    } else {
        result.resize(size_t(n_tokens));
    }
    // The runtime does not end the piece with a zero byte, and a piece may contain one, so the
    // length is passed explicitly.
    return std::string(result.data(), result.size());
}

std::string llama_detokenize_spm(llama_context * ctx, const std::vector<llama_token> & tokens) {
    const llama_token bos_id = llama_token_bos(llama_get_model(ctx));
    std::string piece;
    std::string result;
    for (size_t i = 0; i < tokens.size(); ++i) {
        piece = llama_token_to_piece(ctx, tokens[i]);
        // The first text piece loses the blank the tokenizer put in front of the text.
        const size_t first_text = (!tokens.empty() && tokens[0] == bos_id) ? 1 : 0;
        // With {BOS, " Hello", " world"} the index is 1, so just " Hello" loses its blank; without
        // BOS the index is 0.
        if (i == first_text && !piece.empty() && piece[0] == ' ') piece = piece.substr(1);
        result += piece;
    }
    return result;
}

std::string llama_detokenize_bpe(llama_context * ctx, const std::vector<llama_token> & tokens) {
    std::string result;
    for (llama_token t : tokens) result += llama_token_to_piece(ctx, t);
    return result;
}

// Token slots keep their old contents; llama_batch_add overwrites them from index 0.
void llama_batch_clear(struct llama_batch & batch) { batch.n_tokens = 0; }

void llama_batch_add(struct llama_batch & batch, llama_token id, llama_pos pos,
                     const std::vector<llama_seq_id> & seq_ids, bool logits) {
    const int i = batch.n_tokens;
    batch.token[i] = id;
    batch.pos[i] = pos;
    batch.n_seq_id[i] = int32_t(seq_ids.size());
    for (size_t j = 0; j < seq_ids.size(); ++j) batch.seq_id[i][j] = seq_ids[j];
    batch.logits[i] = logits ? 1 : 0;
    batch.n_tokens++;
}

bool llama_should_add_bos_token(const llama_model * model) {
    const int add_bos = llama_add_bos_token(model);
    // -1 means the model states no preference, so the vocabulary type decides; 0 and 1 are taken
    // as given.
    return add_bos != -1 ? add_bos != 0 : llama_vocab_type(model) == LLAMA_VOCAB_TYPE_SPM;
}
