// Text to token ids: special-token splitting and the SentencePiece-style, byte-pair and older
// byte-pair tokenizers.
#include "llama/llama-vocab.h"
#include "llama/llama-log.h"
#include "llama/unicode.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <list>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace {

// One piece of text under construction; live symbols form a chain in text order.
struct llm_symbol {
    using index = int32_t;
    // Chain links are positions in the symbol vector, not pointers, so they stay valid when the
    // vector grows. -1 marks either end of the chain.
    index prev;
    index next;
    // Points into the string being tokenized and owns nothing, so that string must outlive the
    // symbol. Neighbours in the chain are adjacent in memory, which is why a merge only has to add
    // up lengths.
    const char * text;
    // Length in bytes. 0 marks a symbol swallowed by its left neighbour; it stays in the vector so
    // that the positions of the others do not shift.
    size_t len;
};

// Splits text into one symbol per UTF-8 character (a truncated sequence at the end is shorter).
void split_into_symbols(const char * text, size_t size, std::vector<llm_symbol> & symbols) {
    // New symbols are appended but numbered from 0, so the vector has to be empty on entry. For
    // "aé", 3 bytes, the lengths are 1 and 2, the prev links -1 and 0, the next links 1 and -1.
    size_t offs = 0;
    int32_t index = 0;
    while (offs < size) {
        llm_symbol sym;
        // The offset advances by this length alone, so the loop ends only if utf8_char_len returns
        // at least 1.
        sym.len = std::min(size - offs, utf8_char_len(text[offs]));
        sym.text = text + offs;
        sym.prev = index - 1;
        offs += sym.len;
        sym.next = offs == size ? -1 : index + 1;
        index++;
        symbols.push_back(sym);
    }
}

// Binary heap over a vector that keeps its storage between uses; the top is the element that
// the comparator orders last.
template <typename T, typename Compare>
struct llm_heap {
    // Open to the owner, so it can be cleared between words without giving up its capacity.
    std::vector<T> items;
    bool empty() const { return items.empty(); }
    void push(T item) {
        items.push_back(std::move(item));
        std::push_heap(items.begin(), items.end(), Compare());
    }
    // Must not be called on an empty heap. pop_heap first moves the top to the back of the vector,
    // from where it can be moved out instead of copied; this matters for items that carry a
    // string.
    T pop() {
        std::pop_heap(items.begin(), items.end(), Compare());
        T top = std::move(items.back());
        items.pop_back();
        return top;
    }
};

// ---- SentencePiece-style ----

struct llm_bigram_spm {
    // Tells whether l ranks below r. With scores -1.0 and -2.0 the pair at -1.0 is popped first;
    // with equal scores a pair starting at symbol 0 comes before one starting at symbol 3.
    struct comparator {
        bool operator()(const llm_bigram_spm & l, const llm_bigram_spm & r) const {
            // highest score first; of equal scores the leftmost pair
            return (l.score < r.score) || (l.score == r.score && l.left > r.left);
        }
    };
    using queue = llm_heap<llm_bigram_spm, comparator>;
    llm_symbol::index left;
    llm_symbol::index right;
    float score;
    // Joined byte length at the time of queuing, compared later with the current lengths to
    // recognise an outdated candidate.
    size_t size;
};

// Merges greedily by token score. Nothing is cleared between calls, neither the symbols nor
// merge_origin, so one object serves one text and callers build a new one for the next.
struct llm_tokenizer_spm {
    explicit llm_tokenizer_spm(const llama_vocab & vocab) : vocab(vocab) {}

    void tokenize(const std::string & text, std::vector<llama_vocab::id> & output) {
        split_into_symbols(text.data(), text.size(), symbols);

        // Seeds the queue with each pair of neighbouring characters; longer candidates arise only
        // from the merges below.
        for (size_t i = 1; i < symbols.size(); ++i) {
            try_add_bigram(static_cast<int32_t>(i - 1), static_cast<int32_t>(i));
        }

        while (!queue.empty()) {
            const llm_bigram_spm bigram = queue.pop();

            // These references hold through the round because merging changes symbols in place and
            // never adds one.
            llm_symbol & left_sym = symbols[bigram.left];
            llm_symbol & right_sym = symbols[bigram.right];

            // one of the symbols was merged elsewhere since this candidate was queued
            if (left_sym.len == 0 || right_sym.len == 0 || left_sym.len + right_sym.len != bigram.size) {
                // Comparing the sum is enough, since a live symbol can only grow. If a pair was
                // queued with size 2 and its right symbol has since taken in one more byte, the
                // sum is 3 and the candidate is dropped; the merge that caused this has already
                // offered the new pair.
                continue;
            }

            left_sym.len += right_sym.len;
            right_sym.len = 0;
            left_sym.next = right_sym.next;
            // The symbol after the removed one must point back to the survivor, or its next merge
            // to the left would pair it with a dead symbol.
            if (right_sym.next >= 0) {
                symbols[right_sym.next].prev = bigram.left;
            }

            // Only the two pairs that touch the grown symbol are new. At an end of the chain the
            // index is -1 and try_add_bigram ignores it.
            try_add_bigram(left_sym.prev, bigram.left);
            try_add_bigram(bigram.left, left_sym.next);
        }

        // Only right-hand symbols are ever absorbed, so symbol 0 stays alive and is always the
        // head of the chain. For empty text the walk starts at -1 and does nothing.
        for (int32_t i = symbols.empty() ? -1 : 0; i != -1; i = symbols[i].next) {
            resegment(symbols[i], output);
        }
    }

private:
    // A merged symbol is itself a known token, because try_add_bigram queues no other texts, and
    // gives one id. A character that is not in the vocabulary gives one id per byte, so a 2-byte
    // character becomes two byte tokens.
    void resegment(const llm_symbol & symbol, std::vector<llama_vocab::id> & output) {
        const std::string text(symbol.text, symbol.len);
        auto token = vocab.token_to_id.find(text);
        if (token != vocab.token_to_id.end()) {
            output.push_back(token->second);
            return;
        }

        auto p = merge_origin.find(text);
        if (p == merge_origin.end()) {
            // no token covers this piece: its bytes become byte tokens
            for (size_t j = 0; j < symbol.len; ++j) {
                output.push_back(llama_vocab_byte_to_token(vocab, static_cast<uint8_t>(symbol.text[j])));
            }
            return;
        }

        resegment(symbols[p->second.first], output);
        resegment(symbols[p->second.second], output);
    }

    // Queues the pair only if its joined text is a token, with that token's score as priority.
    // Both symbols must be alive and neighbours in the chain.
    void try_add_bigram(int32_t left, int32_t right) {
        if (left == -1 || right == -1) {
            return;
        }
        // Reads across both symbols from the left one's pointer, which works only because their
        // bytes are contiguous.
        const std::string text(symbols[left].text, symbols[left].len + symbols[right].len);
        auto token = vocab.token_to_id.find(text);
        if (token == vocab.token_to_id.end()) {
            return;
        }
        // Keeps the lookup below within id_to_token. A negative id turns into a huge unsigned
        // value and is turned away as well.
        if (static_cast<size_t>(token->second) >= vocab.id_to_token.size()) {
            return;
        }
        const auto & tok_data = vocab.id_to_token[token->second];

        llm_bigram_spm bigram;
        bigram.left = left;
        bigram.right = right;
        bigram.score = tok_data.score;
        bigram.size = text.size();
        queue.push(bigram);

        merge_origin[std::move(text)] = std::make_pair(left, right);
    }

    const llama_vocab & vocab;
    std::vector<llm_symbol> symbols;
    llm_bigram_spm::queue queue;
    std::unordered_map<std::string, std::pair<int32_t, int32_t>> merge_origin;
};

// ---- byte-pair ----

struct llm_bigram_bpe {
    // The comparison is reversed, because the heap puts the greatest element on top and here the
    // smallest rank must come out first: rank 5 is popped before rank 9.
    struct comparator {
        bool operator()(const llm_bigram_bpe & l, const llm_bigram_bpe & r) const {
            // lowest rank first; of equal ranks the leftmost pair
            return l.rank > r.rank || (l.rank == r.rank && l.left > r.left);
        }
    };
    using queue = llm_heap<llm_bigram_bpe, comparator>;
    llm_symbol::index left;
    llm_symbol::index right;
    // Joined text at the time of queuing. It lets merge_word check the content of both symbols and
    // not just their total length.
    std::string text;
    int rank;
    size_t size;
};

// Merging shared by the current and the older byte-pair tokenizers; they differ in how text is cut
// into words and how the finished pieces are looked up.
struct bpe_merger {
    explicit bpe_merger(const llama_vocab & vocab) : vocab(vocab) {}

    // Merges inside each word and chains the surviving symbols of all words in final_symbols.
    // Merges inside one word; the surviving symbols are those of `symbols` with len > 0.
    void merge_word(const std::string & word) {
        queue.items.clear();
        symbols.clear();
        // The symbols point into word, so the caller has to keep that string unchanged until it
        // has read them. Both tokenizers do so by holding the whole list of words.
        split_into_symbols(word.data(), word.size(), symbols);

        for (size_t i = 1; i < symbols.size(); ++i) {
            add_new_bigram(static_cast<int32_t>(i - 1), static_cast<int32_t>(i));
        }

        while (!queue.empty()) {
            // Take "abc" with merges "b c" at rank 0, "a b" at rank 1 and "a bc" at rank 5. First
            // b and c join; then "ab" is popped but its symbols now span 3 bytes, so it is
            // dropped; last, a and "bc" join into one symbol.
            const llm_bigram_bpe bigram = queue.pop();

            llm_symbol & left_symbol = symbols[bigram.left];
            llm_symbol & right_symbol = symbols[bigram.right];
            if (left_symbol.len == 0 || right_symbol.len == 0) {
                continue;
            }
            // a candidate whose symbols changed since it was queued
            if (left_symbol.len + right_symbol.len != bigram.text.size() ||
                bigram.text.compare(0, left_symbol.len, left_symbol.text, left_symbol.len) != 0 ||
                bigram.text.compare(left_symbol.len, right_symbol.len, right_symbol.text, right_symbol.len) != 0) {
                continue;
            }

            left_symbol.len += right_symbol.len;
            // Length 0 takes the symbol out of play for queued candidates and for the readers of
            // the finished word.
            right_symbol.len = 0;
            left_symbol.next = right_symbol.next;
            if (right_symbol.next >= 0) {
                symbols[right_symbol.next].prev = bigram.left;
            }

            // The left neighbour and the right neighbour now face a longer symbol, so both pairs
            // need a fresh rank lookup.
            add_new_bigram(left_symbol.prev, bigram.left);
            add_new_bigram(bigram.left, left_symbol.next);
        }
    }

    // Merges inside each word and chains the surviving symbols of all words in final_symbols.
    void merge_words(const std::vector<std::string> & words) {
        // merge_word reuses its symbols for each word, so survivors are copied here before the
        // next word overwrites them. Their text pointers still lead into words, which must
        // therefore outlive final_symbols.
        final_symbols.clear();
        int32_t final_prev_index = -1;
        for (const auto & word : words) {
            merge_word(word);
            for (auto & sym : symbols) {
                if (sym.len > 0) {
                    // Links are rewritten from positions in the word to positions in
                    // final_symbols. Two words with 2 and 1 survivors end up with next links 1, 2
                    // and -1.
                    sym.prev = final_prev_index;
                    sym.next = -1;
                    if (final_prev_index != -1) {
                        final_symbols[final_prev_index].next = static_cast<int32_t>(final_symbols.size());
                    }
                    final_symbols.emplace_back(sym);
                    final_prev_index = static_cast<int32_t>(final_symbols.size()) - 1;
                }
            }
        }
    }

    // Ranks belong to a particular split, not to the joined text: "a" with "bc" and "ab" with "c"
    // are separate merges with separate ranks.
    void add_new_bigram(int32_t left, int32_t right) {
        if (left == -1 || right == -1) {
            return;
        }
        std::string left_token(symbols[left].text, symbols[left].len);
        std::string right_token(symbols[right].text, symbols[right].len);
        // Joined before the rank lookup, because both halves are moved into that call and may not
        // be read afterwards.
        std::string text = left_token + right_token;

        const int rank_found = vocab.find_bpe_rank(std::move(left_token), std::move(right_token));
        // A negative rank means that there is no such merge, so the two symbols stay apart unless
        // one of them grows.
        if (rank_found < 0) {
            return;
        }

        llm_bigram_bpe bigram;
        bigram.left = left;
        bigram.right = right;
        // Taken before the text is moved away in the next step.
        bigram.size = text.size();
        bigram.text = std::move(text);
        bigram.rank = rank_found;
        queue.push(std::move(bigram));
    }

    const llama_vocab & vocab;
    std::vector<llm_symbol> symbols;
    std::vector<llm_symbol> final_symbols;
    llm_bigram_bpe::queue queue;
};

struct llm_tokenizer_bpe : bpe_merger {
    using bpe_merger::bpe_merger;

    // Words are merged on their own, so a word that comes again gives the same ids: they are
    // taken from a per-call cache instead of being merged anew.
    void tokenize(const std::string & text, std::vector<llama_vocab::id> & output) {
        const std::vector<std::string> words = bpe_gpt2_pretokenize(text);
        // The keys are views into the elements of words, which is constant and declared first, so
        // it outlives the map and its strings do not move.
        std::unordered_map<std::string_view, std::vector<llama_vocab::id>> seen;
        for (const auto & word : words) {
            auto cached = seen.find(word);
            if (cached != seen.end()) {
                output.insert(output.end(), cached->second.begin(), cached->second.end());
                continue;
            }
            merge_word(word);
            // Creates the cache entry and fills it in place. The ids must be collected now, since
            // the next merge_word call overwrites the symbols.
            std::vector<llama_vocab::id> & ids = seen[word];
            for (int32_t i = symbols.empty() ? -1 : 0; i != -1; i = symbols[i].next) {
                append_piece(symbols[i], ids);
            }
            output.insert(output.end(), ids.begin(), ids.end());
        }
    }

private:
    void append_piece(const llm_symbol & symbol, std::vector<llama_vocab::id> & output) const {
        if (symbol.len == 0) {
            return;
        }
        const std::string str(symbol.text, symbol.len);
        const auto token = vocab.token_to_id.find(str);
        if (token != vocab.token_to_id.end()) {
            output.push_back(token->second);
            return;
        }
        // A piece that is no token is looked up byte by byte. One missing byte gives up the whole
        // text: the exception leaves llama_tokenize_text, and llama_tokenize_internal turns it
        // into a log line and a result of 0.
        for (char ch : str) {
            const auto token_single = vocab.token_to_id.find(std::string(1, ch));
            if (token_single == vocab.token_to_id.end()) {
                throw std::runtime_error("ERROR: byte not found in vocab");
            }
            output.push_back(token_single->second);
        }
    }
};

// Works on unmapped bytes of the text, unlike llm_tokenizer_bpe, whose words have each byte
// replaced by its mapped character. It has no cache and does not throw for a byte it cannot find.
struct llm_tokenizer_bpe_old : bpe_merger {
    using bpe_merger::bpe_merger;

    void tokenize(const std::string & text, std::vector<llama_vocab::id> & output) {
        const std::vector<std::string> words = bpe_gpt2_preprocess_old(text);
        merge_words(words);

        for (int32_t i = final_symbols.empty() ? -1 : 0; i != -1; i = final_symbols[i].next) {
            const auto & symbol = final_symbols[i];
            if (symbol.len == 0) {
                continue;
            }
            const std::string str(symbol.text, symbol.len);
            const auto token = vocab.token_to_id.find(str);
            if (token != vocab.token_to_id.end()) {
                output.push_back(token->second);
                continue;
            }
            // Three steps for each byte: a token made of that byte, then a token spelling it in
            // hexadecimal, then a message on stderr. In the last case the byte adds no id and the
            // loop goes on.
            for (char ch : str) {
                const auto token_single = vocab.token_to_id.find(std::string(1, ch));
                if (token_single != vocab.token_to_id.end()) {
                    output.push_back(token_single->second);
                    continue;
                }
                char hex[8];
                // Byte 0x0A is looked up as "<0x0A>", 6 characters plus the terminator. The cast
                // through uint8_t keeps bytes from 0x80 up at two digits where char is signed.
                snprintf(hex, sizeof(hex), "<0x%02X>", static_cast<unsigned>(static_cast<uint8_t>(ch)));
                const auto token_byte = vocab.token_to_id.find(hex);
                if (token_byte != vocab.token_to_id.end()) {
                    output.push_back(token_byte->second);
                    continue;
                }
                const char one[2] = {ch, 0};
                fprintf(stderr, "ERROR: byte not found in vocab: '%s'\n", one);
            }
        }
    }
};

// ---- older pre-tokenizer: the GPT-2 word pattern over single bytes ----
//
//   's|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+
//
// matched by hand with the first matching alternative winning, ASCII classes only. A general
// regular-expression engine recurses per character on the long runs of this pattern, which
// overflows the stack on long inputs.

inline bool old_is_alpha(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool old_is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
// The range from tab to carriage return covers byte values 9 to 13.
inline bool old_is_space(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Bytes from 0x80 up land here, so the parts of a multi-byte UTF-8 character stay together, in one
// run with neighbouring punctuation.
inline bool old_is_other(uint8_t c) { return !old_is_space(c) && !old_is_alpha(c) && !old_is_digit(c); }

// Length of the match at pos (never 0: every byte starts a match of some alternative).
size_t old_match_at(const std::string & s, size_t pos) {
    // pos must be below the size of s, as the byte at pos is read without a check.
    const size_t n = s.size();
    const auto at = [&](size_t i) { return static_cast<uint8_t>(s[i]); };

    // Contractions come before the classes, so "'tis" is cut into "'t" and "is". An apostrophe
    // that starts none of them falls through and is matched as an ordinary other byte.
    if (at(pos) == '\'' && pos + 1 < n) {
        const char c1 = s[pos + 1];
        if (c1 == 's' || c1 == 't') {
            return 2;
        }
        if (pos + 2 < n) {
            const char c2 = s[pos + 2];
            if ((c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e')) {
                return 3;
            }
        }
        if (c1 == 'm') {
            return 2;
        }
        if (pos + 2 < n && c1 == 'l' && s[pos + 2] == 'l') {
            return 3;
        }
        if (c1 == 'd') {
            return 2;
        }
    }

    // " ?[class]+" for the three byte classes, in the pattern's order
    bool (*const classes[3])(uint8_t) = {old_is_alpha, old_is_digit, old_is_other};
    for (auto is_class : classes) {
        size_t start = pos;
        // The single space is taken only if a byte of the class follows. For " ab1" the letter run
        // covers positions 1 and 2 and the result is 3, space included; the digit is left for the
        // next call.
        if (at(pos) == ' ' && pos + 1 < n && is_class(at(pos + 1))) {
            start = pos + 1;
        }
        // A space belongs to none of the three classes, so a space not followed by a class byte
        // fails all rounds and reaches the whitespace rule.
        if (is_class(at(start))) {
            size_t end = start;
            while (end < n && is_class(at(end))) {
                ++end;
            }
            return end - pos;
        }
    }

    // whitespace run: "\s+(?!\S)" leaves the last space of a run before a non-space to the next
    // word; "\s+" takes a lone space before a non-space
    size_t end = pos;
    while (end < n && old_is_space(at(end))) {
        ++end;
    }
    // Whitespace that reaches the end of the text is taken whole.
    if (end == n || end - pos == 1) {
        return end - pos;
    }
    // In "a  b" the run at position 1 is 2 long and gives 1, so the next call starts at the second
    // space and matches " b".
    return end - pos - 1;
}

// Text fragments of one tokenize call: either a special token or a range of the raw text.
enum fragment_kind { FRAGMENT_TOKEN = 0, FRAGMENT_RAW_TEXT = 1 };

struct text_fragment {
    fragment_kind kind;
    llama_vocab::id token;
    // Byte range in the raw text, which is not copied. Both numbers are 0 for a token fragment,
    // and token is -1 for a text fragment.
    uint64_t offset;
    uint64_t length;

    static text_fragment of_token(llama_vocab::id id) { return {FRAGMENT_TOKEN, id, 0, 0}; }
    static text_fragment of_text(const std::string & raw_text, uint64_t offset, uint64_t length) {
        // Empty text fragments are not allowed, so whoever cuts a fragment must first check that
        // something is left on that side.
        if (length < 1) {
            ggml_assert_fail("llama", __LINE__, "_length >= 1");
        }
        if (offset + length > raw_text.length()) {
            ggml_assert_fail("llama", __LINE__, "offset + length <= raw_text.length()");
        }
        return {FRAGMENT_RAW_TEXT, -1, offset, length};
    }
};

// Cuts the texts of special tokens out of the raw-text fragments. Longer texts are tried first,
// so a special text that contains another one wins over it.
void split_special_tokens(const llama_vocab & vocab, const std::string & raw_text,
                          std::list<text_fragment> & buffer) {
    std::vector<std::pair<std::string_view, llama_vocab::id>> specials;
    specials.reserve(vocab.special_token_cache.size());
    for (const auto & st : vocab.special_token_cache) {
        // An empty special text would match without moving forward and keep the loop below running
        // for good. Texts that do not occur at all are dropped here, which saves a walk over the
        // fragments for each.
        if (!st.first.empty() && raw_text.find(st.first) != std::string::npos) {
            specials.emplace_back(st.first, st.second);
        }
    }
    std::sort(specials.begin(), specials.end(), [](const auto & a, const auto & b) {
        if (a.first.size() != b.first.size()) {
            return a.first.size() > b.first.size();
        }
        // Equal lengths are ordered by text, so the outcome does not depend on the iteration order
        // of the cache.
        return a.first < b.first;
    });

    const std::string_view whole(raw_text);
    for (const auto & st : specials) {
        const std::string_view special = st.first;
        const llama_vocab::id special_id = st.second;

        for (auto it = buffer.begin(); it != buffer.end();) {
            // Tokens cut out by an earlier, longer text are final and are not searched again.
            if (it->kind != FRAGMENT_RAW_TEXT) {
                ++it;
                continue;
            }
            auto current = it;
            uint64_t offset = current->offset;
            uint64_t length = current->length;
            auto pos = it;
            // With "a<s>b" and the special text "<s>", the fragment at offset 0 with length 5
            // matches at 1. It is replaced by text (0, 1), the token and text (4, 1), and the
            // search goes on in the last of them.
            while (true) {
                // only an occurrence that lies wholly inside this fragment counts
                const size_t found = whole.substr(offset, length).find(special);
                if (found == std::string_view::npos || found + special.size() > length) {
                    break;
                }
                // The find result counts from the start of the fragment; this turns it into a
                // position in the raw text.
                const uint64_t match = offset + found;
                if (match > offset) {
                    pos = buffer.insert(std::next(pos), text_fragment::of_text(raw_text, offset, match - offset));
                }
                pos = buffer.insert(std::next(pos), text_fragment::of_token(special_id));
                if (match + special.size() < offset + length) {
                    const uint64_t rest = offset + length - (match + special.size());
                    pos = buffer.insert(std::next(pos), text_fragment::of_text(raw_text, match + special.size(), rest));
                    // Erasing a list node leaves iterators to other nodes valid, so pos may become
                    // the new current. The old fragment goes only after its replacements are
                    // linked in behind it.
                    buffer.erase(current);
                    current = pos;
                    offset = current->offset;
                    length = current->length;
                    continue;
                }
                buffer.erase(current);
                break;
            }
            // pos is the last piece made from this fragment, or the fragment itself if nothing
            // matched, so the walk resumes behind text already searched.
            it = std::next(pos);
        }
    }
}

// Three bytes long; the comparisons below use the literal 3 for it.
const char space_marker[] = "\xe2\x96\x81";

// True when every token holds the space marker only in a run at its start. Then no token, and so
// no symbol or merge candidate, spans the start of a marker run that follows other text.
bool markers_only_lead_tokens(const llama_vocab & vocab) {
    for (const auto & t : vocab.id_to_token) {
        size_t p = 0;
        // Stepping p to the very end of the text is allowed: the comparison there sees an empty
        // string and fails. Writing the marker as _, the tokens "__ab" and "__" pass, while "a_b"
        // and "a_" make the function return false.
        while (t.text.compare(p, 3, space_marker) == 0) {
            p += 3;
        }
        if (t.text.find(space_marker, p) != std::string::npos) {
            return false;
        }
    }
    return true;
}

// Tokenizes a long text word by word when that cannot change the result: merges never cross
// the start of a marker run, so each word merges exactly as it would inside the whole text,
// while the merge queue stays small. Short texts, and vocabularies with markers inside tokens,
// take the text in one piece.
void spm_tokenize_long(const llama_vocab & vocab, const std::string & text, std::vector<llama_vocab::id> & output) {
    // The length is tested first because the marker check walks the whole vocabulary.
    if (text.size() < llama_spm_split_min_bytes || !markers_only_lead_tokens(vocab)) {
        llm_tokenizer_spm tokenizer(vocab);
        tokenizer.tokenize(text, output);
        return;
    }
    // a word that comes again gives the same ids
    std::unordered_map<std::string_view, std::vector<llama_vocab::id>> seen;
    const std::string_view all(text);
    // Keys of the cache are views into text, which does not change during the call. Each new word
    // gets its own tokenizer, since that type keeps state from its text.
    const auto word = [&](size_t start, size_t end) {
        const std::string_view w = all.substr(start, end - start);
        auto cached = seen.find(w);
        if (cached == seen.end()) {
            std::vector<llama_vocab::id> ids;
            llm_tokenizer_spm tokenizer(vocab);
            tokenizer.tokenize(std::string(w), ids);
            cached = seen.emplace(w, std::move(ids)).first;
        }
        output.insert(output.end(), cached->second.begin(), cached->second.end());
    };
    size_t start = 0;
    // Starts as true so that a marker run at the beginning opens the first word instead of ending
    // an empty one.
    bool prev_marker = true;
    for (size_t pos = 0; pos < text.size();) {
        const size_t len = std::min(text.size() - pos, utf8_char_len(text[pos]));
        const bool marker = len == 3 && text.compare(pos, 3, space_marker) == 0;
        // Cuts only at the first marker of a run. Writing the marker as _, the text "_ab__c"
        // becomes "_ab" and "__c".
        if (marker && !prev_marker && pos > start) {
            word(start, pos);
            start = pos;
        }
        prev_marker = marker;
        pos += len;
    }
    word(start, text.size());
}

}  // namespace

// Compared with the byte length after escape_space_marker has run. Texts of exactly this length
// already go word by word if the vocabulary allows it.
size_t llama_spm_split_min_bytes = 16384;

std::vector<std::string> bpe_gpt2_pretokenize(const std::string & text) {
    const std::vector<uint32_t> cps = utf8_to_codepoints(text);
    const size_t n = cps.size();
    std::vector<std::string> chars(n);
    std::vector<int> cls(n);
    for (size_t i = 0; i < n; ++i) {
        chars[i] = encode_utf8(cps[i]);
        cls[i] = unicode_codepoint_class(cps[i]);
    }

    std::vector<std::string> words;
    words.reserve(text.size());
    // The clear is needed because a moved-from string has unspecified content, and the caller goes
    // on using the same variable.
    const auto emit = [&](std::string & w) {
        if (!w.empty()) {
            words.push_back(std::move(w));
        }
        w.clear();
    };

    // The mode is the kind of run being collected in word. In "hi you" the space ends the letter
    // run and starts a new word, and the y then selects letters again, giving "hi" and " you".
    enum { MODE_NONE, MODE_LETTERS, MODE_DIGITS, MODE_OTHERS, MODE_SPACES } mode = MODE_NONE;
    const auto is_ldw = [](int c) {
        return c == UNICODE_CLASS_LETTER || c == UNICODE_CLASS_DIGIT || c == UNICODE_CLASS_WHITESPACE;
    };

    std::string word;
    size_t i = 0;
    while (i < n) {
        const uint32_t c = cps[i];
        const bool has1 = i + 1 < n;
        const uint32_t c1 = has1 ? cps[i + 1] : 0;
        const uint32_t c2 = i + 2 < n ? cps[i + 2] : 0;
        const size_t remaining = n - i;

        // Tested before the mode logic so that "it's" gives "it" and "'s". The word collected so
        // far is emitted first to keep text order.
        if (remaining >= 2 && c == '\'' && (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd')) {
            emit(word);
            words.push_back(chars[i] + chars[i + 1]);
            i += 2;
            continue;
        }
        if (remaining >= 3 && c == '\'' &&
            ((c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e') || (c1 == 'l' && c2 == 'l'))) {
            emit(word);
            words.push_back(chars[i] + chars[i + 1] + chars[i + 2]);
            i += 3;
            continue;
        }

        const int cls_c = cls[i];
        const int cls_c1 = has1 ? cls[i + 1] : UNICODE_CLASS_NONE;
        // word is empty only at the start of the text and right after a contraction. Elsewhere a
        // space that ended a word has already been stored as the start of the next.
        const bool lead_space = word.empty() && c == ' ';
        bool split = false;
        switch (mode) {
            case MODE_NONE:
                if (cls_c == UNICODE_CLASS_LETTER || (lead_space && cls_c1 == UNICODE_CLASS_LETTER)) {
                    mode = MODE_LETTERS;
                } else if (cls_c == UNICODE_CLASS_DIGIT || (lead_space && cls_c1 == UNICODE_CLASS_DIGIT)) {
                    mode = MODE_DIGITS;
                } else if (!is_ldw(cls_c) || (lead_space && !is_ldw(cls_c1))) {
                    mode = MODE_OTHERS;
                } else if (cls_c == UNICODE_CLASS_WHITESPACE && cls_c1 == UNICODE_CLASS_WHITESPACE) {
                    mode = MODE_SPACES;
                } else if (cls_c == UNICODE_CLASS_WHITESPACE) {
                    // In "a  b" the second space gets here while word holds the first one: the
                    // first is emitted alone and the second goes on to form " b".
                    split = true;
                }
                break;
            case MODE_LETTERS: split = cls_c != UNICODE_CLASS_LETTER; break;
            case MODE_DIGITS: split = cls_c != UNICODE_CLASS_DIGIT; break;
            case MODE_OTHERS: split = is_ldw(cls_c); break;
            // Looks one character ahead, so the last space of a run joins the letter or digit
            // after it: three spaces before b give a word of two spaces and then " b".
            case MODE_SPACES: split = cls_c1 == UNICODE_CLASS_LETTER || cls_c1 == UNICODE_CLASS_DIGIT; break;
        }

        if (!has1) {
            // the last character stays with the word before it
            word += chars[i];
            // The only flush at the end of the text. If a contraction ends the text instead, word
            // has already been emptied.
            emit(word);
            break;
        }
        if (split) {
            emit(word);
            // The character that caused the split is kept as the start of the new word, and the
            // character after it chooses the new mode.
            word = chars[i];
            mode = MODE_NONE;
        } else {
            word += chars[i];
        }
        ++i;
    }

    // Byte mapping comes last because the class tests above need the real code points. The words
    // returned are thus mapped text, not slices of the input.
    for (auto & w : words) {
        std::string encoded;
        encoded.reserve(w.size() * 2);
        for (char ch : w) {
            encoded += byte_to_unicode_text(static_cast<uint8_t>(ch));
        }
        w = std::move(encoded);
    }
    return words;
}

std::vector<std::string> bpe_gpt2_preprocess_old(const std::string & text) {
    std::vector<std::string> words;
    size_t count = 0;
    // A first pass only counts the words, so that the vector is allocated once. Both passes
    // advance because a match is at least one byte long.
    for (size_t pos = 0; pos < text.size(); pos += old_match_at(text, pos)) {
        ++count;
    }
    words.reserve(count);
    for (size_t pos = 0; pos < text.size();) {
        const size_t len = old_match_at(text, pos);
        words.emplace_back(text, pos, len);
        pos += len;
    }
    return words;
}

llama_vocab::id llama_vocab_byte_to_token(const llama_vocab & vocab, uint8_t ch) {
    static const char * hex = "0123456789ABCDEF";
    switch (vocab.type) {
        case LLAMA_VOCAB_TYPE_SPM: {
            // Byte 0x0A gives the digits 0 and A and the lookup text "<0x0A>". A vocabulary
            // without that token makes at() throw std::out_of_range.
            const char buf[7] = {'<', '0', 'x', hex[ch >> 4], hex[ch & 15], '>', 0};
            return vocab.token_to_id.at(buf);
        }
        case LLAMA_VOCAB_TYPE_BPE:
            return vocab.token_to_id.at(byte_to_unicode_text(ch));
        default:
            llama_assert_continue(__LINE__, "false");
            return 0;
    }
}

std::vector<llama_vocab::id> llama_tokenize_text(const llama_vocab & vocab, const std::string & raw_text,
                                                 bool add_bos, bool special) {
    std::vector<llama_vocab::id> output;
    // An id of -1 stands for no such token. The start token is added before the empty-text check,
    // so empty input can still give one id.
    if (add_bos && vocab.bos_id != -1) {
        output.push_back(vocab.bos_id);
    }
    if (raw_text.empty()) {
        return output;
    }

    std::list<text_fragment> fragments;
    fragments.push_back(text_fragment::of_text(raw_text, 0, raw_text.size()));
    // Without this flag the texts of special tokens are tokenized like any other text.
    if (special) {
        split_special_tokens(vocab, raw_text, fragments);
    }

    switch (vocab.type) {
        case LLAMA_VOCAB_TYPE_SPM:
            for (const auto & fragment : fragments) {
                if (fragment.kind == FRAGMENT_TOKEN) {
                    output.push_back(fragment.token);
                    continue;
                }
                std::string text;
                // the first piece of text reads as if a word began there
                if (&fragment == &fragments.front()) {
                    // This depends on the position in the list, not on being the first text: in
                    // "a<s>b" with "<s>" cut out only a gets the space, and if a special token
                    // comes first no fragment gets it.
                    text = " ";
                }
                text.append(raw_text, fragment.offset, fragment.length);
                escape_space_marker(text);
                spm_tokenize_long(vocab, text, output);
            }
            break;
        case LLAMA_VOCAB_TYPE_BPE:
            for (const auto & fragment : fragments) {
                if (fragment.kind == FRAGMENT_TOKEN) {
                    output.push_back(fragment.token);
                    continue;
                }
                const std::string text = raw_text.substr(fragment.offset, fragment.length);
                // The flag is shared by the whole process and can be set while a vocabulary loads,
                // so it is read anew for each fragment.
                if (use_old_bpe_tokenizer) {
                    llm_tokenizer_bpe_old tokenizer(vocab);
                    tokenizer.tokenize(text, output);
                } else {
                    llm_tokenizer_bpe tokenizer(vocab);
                    tokenizer.tokenize(text, output);
                }
            }
            break;
        default:
            break;
    }
    return output;
}

int32_t llama_tokenize_internal(const llama_vocab & vocab, const char * text, int32_t text_len,
                                llama_token * tokens, int32_t n_max_tokens, bool add_bos, bool special) {
    // A null text is accepted with length 0 and treated as empty.
    if (text_len < 0 || (text == nullptr && text_len > 0)) {
        llama_log_error("%s: invalid text (length %d)\n", __func__, text_len);
        return 0;
    }
    try {
        const std::string raw(text == nullptr ? "" : text, static_cast<size_t>(text_len));
        const auto res = llama_tokenize_text(vocab, raw, add_bos, special);
        // Keeps both the count and its negative within int32_t.
        if (res.size() > static_cast<size_t>(INT32_MAX)) {
            llama_log_error("%s: too many tokens (%zu)\n", __func__, res.size());
            return 0;
        }
        const int32_t n = static_cast<int32_t>(res.size());
        // Nothing is written if the buffer is too small: 7 tokens with room for 5 give -7, and the
        // caller can retry with room for 7. With a limit of 0 the call only measures, and tokens
        // may be null.
        if (n_max_tokens < n) {
            return -n;
        }
        std::copy(res.begin(), res.end(), tokens);
        return n;
    } catch (const std::exception & e) {
        llama_log_error("%s: failed to tokenize: %s\n", "llama_tokenize", e.what());
        // Failures return 0, the same value as a text without tokens; only the log tells them
        // apart.
        return 0;
    }
}

int32_t llama_tokenize(const struct llama_model * model, const char * text, int32_t text_len,
                       llama_token * tokens, int32_t n_max_tokens, bool add_bos, bool special) {
    return llama_tokenize_internal(llama_model_get_vocab(model), text, text_len, tokens, n_max_tokens,
                                   add_bos, special);
}
