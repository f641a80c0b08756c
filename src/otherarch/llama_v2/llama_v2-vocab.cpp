// The two tokenizers of the llama runtime of the GGJT era: the score-driven pairwise merge with
// byte ids as the fallback, and the older whole-string search that maximises the sum of squared
// piece lengths (still used for the unversioned files, whose vocabularies carry no scores).
#include "otherarch/llama_v2/llama_v2-impl.h"

#include <algorithm>
#include <cstring>
#include <queue>

namespace {

// Longest piece, in bytes, that the whole-string search looks up. It caps the work at 18 lookups
// per start position, and a longer vocabulary text is never matched there.
constexpr int legacy_max_token_len = 18;
constexpr int legacy_vector_buffer = 8096;

// A node of a doubly linked list whose links are indices into the symbols vector, -1 at either
// end. The text pointer refers into the string given to tokenize, so that string must outlive the
// symbols.
struct llama_v2_sp_symbol {
    int32_t prev;
    int32_t next;
    const char * text;
    size_t n;  // 0: absorbed by a merge
};

struct llama_v2_sp_bigram {
    // The top of the queue: the highest score, between equal scores the leftmost pair.
    struct comparator {
        bool operator()(const llama_v2_sp_bigram & l, const llama_v2_sp_bigram & r) const {
            return (l.score < r.score) || (l.score == r.score && l.left > r.left);
        }
    };
    int32_t left;
    int32_t right;
    float score;
    // Byte length of the pair when it was queued; tokenize compares it with the current lengths to
    // spot stale entries.
    size_t size;
};

// Length of a UTF-8 sequence from the high four bits of its first byte: 0xE2 gives index 14, so 3.
// A stray continuation byte counts as 1, so malformed text still moves forward.
size_t utf8_len(char src) {
    static const size_t lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return lookup[static_cast<uint8_t>(src) >> 4];
}

// Serves one text: symbols are not cleared between calls, so a second tokenize would run over the
// first text's symbols too.
struct llama_v2_tokenizer {
    explicit llama_v2_tokenizer(const llama_v2_vocab & v) : vocab(v) {}

    void tokenize(const std::string & text, std::vector<int32_t> & output) {
        size_t offs = 0;
        int32_t index = 0;
        while (offs < text.size()) {
            llama_v2_sp_symbol sym;
            // A sequence cut off by the end of the text is shortened to the bytes left, so no
            // symbol reaches past the string.
            const size_t n = std::min(utf8_len(text[offs]), text.size() - offs);
            sym.text = text.data() + offs;
            sym.n = n;
            offs += n;
            sym.prev = index - 1;
            sym.next = offs == text.size() ? -1 : index + 1;
            ++index;
            symbols.push_back(sym);
        }
        for (size_t i = 1; i < symbols.size(); ++i) try_add_bigram(int32_t(i) - 1, int32_t(i));

        // Stale candidates (a side already merged into something else) are skipped on pop.
        while (!work_queue.empty()) {
            const llama_v2_sp_bigram bigram = work_queue.top();
            work_queue.pop();
            llama_v2_sp_symbol & left = symbols[bigram.left];
            llama_v2_sp_symbol & right = symbols[bigram.right];
            // With "abc", pairs (a,b) and (b,c) are both queued with size 2. If (b,c) merges
            // first, (a,b) now measures 1 + 2 = 3 and is dropped; if (a,b) merges first, b has
            // length 0 and (b,c) is dropped.
            if (left.n == 0 || right.n == 0 || left.n + right.n != bigram.size) continue;
            // Neighbours in the list are adjacent in the text, so lengthening the left symbol
            // covers both without copying.
            left.n += right.n;
            right.n = 0;
            left.next = right.next;
            if (right.next >= 0) symbols[right.next].prev = bigram.left;
            try_add_bigram(left.prev, bigram.left);
            try_add_bigram(bigram.left, left.next);
        }

        // A merge keeps its left symbol, so index 0 is never absorbed and remains the head of the
        // list.
        for (int32_t i = symbols.empty() ? -1 : 0; i != -1; i = symbols[i].next) {
            const llama_v2_sp_symbol & sym = symbols[i];
            // A merged symbol was already found by try_add_bigram, so only an unmerged character
            // can miss here. A missing two-byte character C3 A9 becomes ids 198 and 172.
            const auto token = vocab.token_to_id.find(std::string(sym.text, sym.n));
            if (token != vocab.token_to_id.end()) {
                output.push_back(token->second);
                continue;
            }
            // The byte tokens follow the three special ids in these vocabularies.
            for (size_t j = 0; j < sym.n; ++j) output.push_back(int32_t(static_cast<uint8_t>(sym.text[j])) + 3);
        }
    }

private:
    // Queues a pair only if its joined text is a vocabulary entry. The id is range-checked because
    // the score is read from a different table than the one that gave the id.
    void try_add_bigram(int32_t left, int32_t right) {
        if (left == -1 || right == -1) return;
        const std::string text(symbols[left].text, symbols[left].n + symbols[right].n);
        const auto token = vocab.token_to_id.find(text);
        if (token == vocab.token_to_id.end() || token->second < 0 ||
            size_t(token->second) >= vocab.id_to_token.size()) {
            return;
        }
        work_queue.push({left, right, vocab.id_to_token[token->second].score, text.size()});
    }

    const llama_v2_vocab & vocab;
    std::vector<llama_v2_sp_symbol> symbols;
    std::priority_queue<llama_v2_sp_bigram, std::vector<llama_v2_sp_bigram>, llama_v2_sp_bigram::comparator>
        work_queue;
};

// Copies ids into a caller buffer, or refuses (nothing written) with the negated count.
int copy_out(const std::vector<int32_t> & res, llama_v2_token * tokens, int n_max_tokens, const char * fn) {
    // The sign is tested first: a negative capacity cast to size_t would look huge and let the
    // copy through.
    if (n_max_tokens < 0 || size_t(n_max_tokens) < res.size()) {
        fprintf(stderr, "%s: too many tokens\n", fn);
        return -int(res.size());
    }
    if (!res.empty()) memcpy(tokens, res.data(), res.size() * sizeof(llama_v2_token));
    return int(res.size());
}

}  // namespace

// Appends to output, so ids already there, such as the leading BOS, stay in front.
void llama_v2_tokenize_text(const llama_v2_vocab & vocab, const std::string & text, std::vector<int32_t> & output) {
    llama_v2_tokenizer tokenizer(vocab);
    tokenizer.tokenize(text, output);
}

// Going forward, score[i] holds the best sum of squares found for a piece ending at byte i, and
// prev[i] that piece's id. Squares favour long pieces: "ab" + "c" gives 4 + 1 = 5, three single
// bytes only 3.
std::vector<int32_t> legacy_llama_v2_tokenize(const llama_v2_vocab & vocab, const std::string & text, bool bos) {
    std::vector<int32_t> res;
    const size_t len = text.size();
    std::vector<int> score(len + 1, 0);
    std::vector<int32_t> prev(len + 1, 0);
    for (size_t i = 0; i < len; ++i) {
        const size_t max_len = std::min(len - i, size_t(legacy_max_token_len));
        for (size_t sub_len = 1; sub_len <= max_len; ++sub_len) {
            const auto token = vocab.token_to_id.find(text.substr(i, sub_len));
            if (token == vocab.token_to_id.end()) continue;
            const int candidate = score[i] + int(sub_len * sub_len);
            // Strictly less, so the first candidate wins a tie, which is the one with the longer
            // last piece: for "abc", "a" + "bc" and "ab" + "c" both score 5, and "bc" is kept.
            if (score[i + sub_len] < candidate) {
                score[i + sub_len] = candidate;
                prev[i + sub_len] = token->second;
            }
        }
    }
    for (size_t i = len; i > 0;) {
        const int32_t id = prev[i];
        // Id 0 doubles as the mark for a position where no piece ends. The walk stops there, and
        // the ids already collected for the text after it are still returned.
        if (id == 0) {
            printf("failed to tokenize string!\n");
            break;
        }
        res.push_back(id);
        const size_t piece =
            id > 0 && size_t(id) < vocab.id_to_token.size() ? vocab.id_to_token[size_t(id)].tok.size() : 0;
        // A piece never ends after its own start; a vocabulary whose text at this id is longer
        // than what precedes it (two texts, one id) must not walk before the text.
        if (piece == 0 || piece > i) {
            printf("failed to tokenize string!\n");
            break;
        }
        i -= piece;
    }
    // The walk collected ids from last to first, so BOS goes in last and the reversal puts it in
    // front.
    if (bos) res.push_back(1);
    std::reverse(res.begin(), res.end());
    return res;
}

std::vector<int32_t> llama_v2_tokenize(struct llama_v2_context * ctx, const std::string & text, bool add_bos) {
    // One id per byte is the upper bound, reached when each byte falls back to its own id; one
    // more is for BOS.
    std::vector<int32_t> res(text.size() + (add_bos ? 1 : 0));
    const int n = llama_v2_tokenize(ctx, text.c_str(), res.data(), int(res.size()), add_bos);
    res.resize(n < 0 ? 0 : size_t(n));
    return res;
}

std::vector<int32_t> legacy_llama_v2_tokenize(struct llama_v2_context * ctx, const std::string & text, bool add_bos) {
    std::vector<int32_t> res(legacy_vector_buffer);
    const int n = legacy_llama_v2_tokenize(ctx, text.c_str(), res.data(), int(res.size()), add_bos);
    // Too many ids: the refusal has been printed; an empty list rather than a negative size.
    res.resize(n < 0 ? 0 : size_t(n));
    return res;
}

// Returns the id count, or the negated count needed if the buffer is too small. 0 stands for null
// arguments, an exception and an empty text, which gets no BOS even when asked for.
int llama_v2_tokenize(struct llama_v2_context * ctx, const char * text, llama_v2_token * tokens, int n_max_tokens,
                      bool add_bos) {
    if (ctx == nullptr || text == nullptr) return 0;
    try {
        std::vector<int32_t> res;
        const std::string s(text);
        if (!s.empty()) {
            if (add_bos) res.push_back(llama_v2_token_bos());
            llama_v2_tokenize_text(ctx->vocab, s, res);
        }
        return copy_out(res, tokens, n_max_tokens, "llama_v2_tokenize");
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: %s\n", "llama_v2_tokenize", err.what());
        return 0;
    }
}

// Same return convention as llama_v2_tokenize, but an empty text with add_bos still yields the
// single BOS id.
int legacy_llama_v2_tokenize(struct llama_v2_context * ctx, const char * text, llama_v2_token * tokens,
                             int n_max_tokens, bool add_bos) {
    if (ctx == nullptr || text == nullptr) return 0;
    try {
        const std::vector<int32_t> res = legacy_llama_v2_tokenize(ctx->vocab, std::string(text), add_bos);
        return copy_out(res, tokens, n_max_tokens, "legacy_llama_v2_tokenize");
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: %s\n", "legacy_llama_v2_tokenize", err.what());
        return 0;
    }
}

// The returned pointer belongs to the vocabulary entry; the caller must not free it or use it
// after the context is gone.
const char * llama_v2_token_to_str(const struct llama_v2_context * ctx, llama_v2_token token) {
    if (ctx == nullptr || token < 0 || size_t(token) >= ctx->vocab.id_to_token.size()) return nullptr;
    return ctx->vocab.id_to_token[size_t(token)].tok.c_str();
}

// The whole-string search writes this id as a literal 1, so both places must change together.
llama_v2_token llama_v2_token_bos(void) { return 1; }
llama_v2_token llama_v2_token_eos(void) { return 2; }
// Equal to the byte fallback's id for a newline: 10 + 3.
llama_v2_token llama_v2_token_nl(void) { return 13; }
