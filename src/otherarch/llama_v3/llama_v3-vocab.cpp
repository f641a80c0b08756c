// The score-driven greedy merge tokenizer and read access to the vocabulary.
#include "otherarch/llama_v3/llama_v3-impl.h"

#include <algorithm>
#include <queue>

namespace {

// A node of a doubly linked list kept in an array: prev and next are indexes into symbols, with -1
// at either end. text points into the string passed to tokenize and has no terminator of its own,
// so it is valid only together with n. n == 0 marks a node already absorbed by its left neighbour.
struct llama_v3_sp_symbol {
    int prev;
    int next;
    const char * text;
    size_t n;
};

struct llama_v3_sp_bigram {
    struct comparator {
        bool operator()(const llama_v3_sp_bigram & l, const llama_v3_sp_bigram & r) const {
            // priority_queue keeps its greatest element on top, so the highest score wins and
            // equal scores go to the leftmost pair. Of score -1 at left 4, -1 at left 2 and -3 at
            // left 0, the pair at 2 comes out first.
            return (l.score < r.score) || (l.score == r.score && l.left > r.left);
        }
    };
    int left;
    int right;
    float score;
    size_t size;
};

size_t utf8_len(char src) {
    static const size_t lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    // The high four bits of the first byte select the length: 0xE2 gives index 14 and so 3 bytes.
    // Continuation bytes (0x80 to 0xBF) fall on indexes 8 to 11 and count as one byte.
    return lookup[(uint8_t) src >> 4];
}

struct llama_v3_tokenizer {
    explicit llama_v3_tokenizer(const llama_v3_vocab & v) : vocab(v) {}

    void tokenize(const std::string & text, std::vector<llama_v3_token> & output) {
        int index = 0;
        size_t offs = 0;
        while (offs < text.size()) {
            llama_v3_sp_symbol sym;
            // The clamp keeps a character that is cut off at the end inside the text: a first byte
            // asking for 3 bytes with 2 left yields n = 2.
            const size_t n = std::min(utf8_len(text[offs]), text.size() - offs);
            sym.text = text.c_str() + offs;
            sym.n = n;
            offs += n;
            sym.prev = index - 1;
            sym.next = offs == text.size() ? -1 : index + 1;
            index++;
            symbols.push_back(sym);
        }
        for (size_t i = 1; i < symbols.size(); i++) try_add_bigram((int) i - 1, (int) i);
        while (!work_queue.empty()) {
            const llama_v3_sp_bigram bigram = work_queue.top();
            work_queue.pop();
            llama_v3_sp_symbol & left = symbols[bigram.left];
            llama_v3_sp_symbol & right = symbols[bigram.right];
            // Queued pairs are not removed when a neighbour merges, so stale ones surface here. A
            // pair queued as 1 + 1 bytes has size 2 and no longer matches once its left side has
            // grown to 2 bytes.
            if (left.n == 0 || right.n == 0 || left.n + right.n != bigram.size) continue;
            left.n += right.n;
            right.n = 0;
            left.next = right.next;
            if (right.next >= 0) symbols[right.next].prev = bigram.left;
            try_add_bigram(left.prev, bigram.left);
            try_add_bigram(bigram.left, left.next);
        }
        // Node 0 has no left neighbour to absorb it, so it always survives and can start the walk.
        for (int i = 0; i != -1 && !symbols.empty(); i = symbols[i].next) {
            const llama_v3_sp_symbol & sym = symbols[i];
            auto token = vocab.token_to_id.find(std::string(sym.text, sym.n));
            if (token != vocab.token_to_id.end()) {
                output.push_back(token->second);
                continue;
            }
            for (size_t j = 0; j < sym.n; j++) {
                auto byte = vocab.token_to_id.find(std::string(1, sym.text[j]));
                if (byte == vocab.token_to_id.end()) {
                    // No piece for this byte: drop it rather than fail the whole text.
                    LLAMA_V3_LOG_WARN("%s: byte 0x%02x has no token\n", "llama_v3_tokenize", (uint8_t) sym.text[j]);
                    continue;
                }
                output.push_back(byte->second);
            }
        }
    }

private:
    void try_add_bigram(int left, int right) {
        if (left == -1 || right == -1) return;
        const std::string text(symbols[left].text, symbols[left].n + symbols[right].n);
        auto token = vocab.token_to_id.find(text);
        // A joined text outside the vocabulary is no merge candidate. The cast also turns a
        // negative id into a huge one, so the score lookup below stays in range.
        if (token == vocab.token_to_id.end() || (size_t) token->second >= vocab.id_to_token.size()) return;
        work_queue.push({left, right, vocab.id_to_token[token->second].score, text.size()});
    }

    const llama_v3_vocab & vocab;
    std::vector<llama_v3_sp_symbol> symbols;
    std::priority_queue<llama_v3_sp_bigram, std::vector<llama_v3_sp_bigram>, llama_v3_sp_bigram::comparator> work_queue;
};

}  // namespace

void llama_v3_tokenize_text(const llama_v3_vocab & vocab, const std::string & text, std::vector<llama_v3_token> & output) {
    // tokenize numbers its symbols from 0 and does not clear them, so every text needs a fresh
    // tokenizer.
    llama_v3_tokenizer tokenizer(vocab);
    tokenizer.tokenize(text, output);
}

int llama_v3_tokenize_with_model(const struct llama_v3_model * model, const char * text, llama_v3_token * tokens,
                                 int n_max_tokens, bool add_bos) {
    // No text has no tokens; a negative count would ask the caller for room it then never fills.
    if (text == nullptr) {
        LLAMA_V3_LOG_ERROR("%s: no text to tokenize\n", __func__);
        return 0;
    }
    std::vector<llama_v3_token> res;
    const std::string s(text);
    if (!s.empty()) {
        if (add_bos) res.push_back(llama_v3_token_bos());
        llama_v3_tokenize_text(model->vocab, s, res);
    }
    // Nothing is written when the room is too small; the negated count tells the caller how much
    // to provide, for example -7 for 7 tokens, the leading one included.
    if (n_max_tokens < (int) res.size()) {
        LLAMA_V3_LOG_ERROR("%s: too many tokens\n", __func__);
        return -((int) res.size());
    }
    for (size_t i = 0; i < res.size(); i++) tokens[i] = res[i];
    return (int) res.size();
}

int llama_v3_tokenize(struct llama_v3_context * ctx, const char * text, llama_v3_token * tokens, int n_max_tokens,
                      bool add_bos) {
    return llama_v3_tokenize_with_model(&ctx->model, text, tokens, n_max_tokens, add_bos);
}

int llama_v3_get_vocab_from_model(const struct llama_v3_model * model, const char ** strings, float * scores,
                                  int capacity) {
    const int n = std::min(capacity, (int) model->vocab.id_to_token.size());
    for (int i = 0; i < n; i++) {
        // The strings are borrowed from the vocabulary and stay valid only while the model does.
        strings[i] = model->vocab.id_to_token[i].tok.c_str();
        scores[i] = model->vocab.id_to_token[i].score;
    }
    return capacity <= 0 ? capacity : n;
}

int llama_v3_get_vocab(const struct llama_v3_context * ctx, const char ** strings, float * scores, int capacity) {
    return llama_v3_get_vocab_from_model(&ctx->model, strings, scores, capacity);
}

const char * llama_v3_token_to_str_with_model(const struct llama_v3_model * model, llama_v3_token token) {
    if (token < 0 || token >= (llama_v3_token) model->vocab.id_to_token.size()) return nullptr;
    return model->vocab.id_to_token[token].tok.c_str();
}

const char * llama_v3_token_to_str(const struct llama_v3_context * ctx, llama_v3_token token) {
    return llama_v3_token_to_str_with_model(&ctx->model, token);
}

llama_v3_token llama_v3_token_bos(void) { return 1; }
llama_v3_token llama_v3_token_eos(void) { return 2; }
llama_v3_token llama_v3_token_nl(void) { return 13; }
