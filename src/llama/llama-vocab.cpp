// The vocabulary record, token ids back to text, and the vocabulary accessors.
#include "llama/llama-vocab.h"
#include "llama/llama-log.h"
#include "llama/unicode.h"

#include <cstring>
#include <stdexcept>

// While this is set, token_to_piece sends each token to token_to_piece_old, whatever the
// vocabulary's type, so it changes the output of every vocabulary in the process.
bool use_old_bpe_tokenizer = false;

// Both texts are taken by value because they are rewritten here before the lookup. Callers have to
// test for -1 before comparing ranks: lower ranks merge first, so an absent pair would otherwise
// win.
int llama_vocab::find_bpe_rank(std::string token_left, std::string token_right) const {
    // merge lists store spaces and newlines in their byte-level form
    llama_string_replace_all(token_left, " ", "\xc4\xa0");
    llama_string_replace_all(token_left, "\n", "\xc4\x8a");
    llama_string_replace_all(token_right, " ", "\xc4\xa0");
    llama_string_replace_all(token_right, "\n", "\xc4\x8a");

    // The order within the pair matters, since ("a", "b") and ("b", "a") are different merges.
    // Both strings are moved from here and hold nothing useful afterwards.
    auto it = merge_ranks.find(std::make_pair(std::move(token_left), std::move(token_right)));
    if (it == merge_ranks.end()) {
        return -1;
    }
    return it->second;
}

// Maps each character of the text back to one byte, so U+0120 followed by "a" gives " a".
// Malformed UTF-8 throws std::invalid_argument, and a character outside the 256 of the byte map
// throws std::out_of_range.
std::string decode_bpe_token_text(const std::string & text) {
    std::string decoded;
    for (uint32_t cp : utf8_to_codepoints(text)) {
        decoded += static_cast<char>(unicode_text_to_byte(encode_utf8(cp)));
    }
    return decoded;
}

namespace {

// Writes k bytes when they fit, else returns minus the size needed.
int32_t deliver(const char * text, size_t k, char * buf, int32_t length) {
    // Past this check k fits in int32_t, so the casts and the negation below cannot overflow.
    if (k > static_cast<size_t>(INT32_MAX)) {
        throw std::length_error("token piece too long");
    }
    // An 11-byte piece with length 8 returns -11 and leaves buf untouched, so the caller can retry
    // with 11 bytes. No terminating zero is counted or written.
    if (length < static_cast<int32_t>(k)) {
        return -static_cast<int32_t>(k);
    }
    // An empty piece may come with a null buf and length 0, and memcpy must not be given a null
    // pointer even for zero bytes.
    if (k > 0) {
        memcpy(buf, text, k);
    }
    return static_cast<int32_t>(k);
}

// The byte of a "<0xXX>" token text.
char byte_token_value(const std::string & text) {
    // For "<0x0A>" the two characters at index 3 are "0A", which gives byte 10. A text that is too
    // short or has no hex digit there makes substr or stoul throw, and the wrappers below turn
    // that into a logged 0.
    return static_cast<char>(std::stoul(text.substr(3, 2), nullptr, 16));
}

const char unknown_piece[] = "\xe2\x96\x85";  // U+2585

bool in_vocab(const llama_vocab & vocab, llama_token token) {
    return token >= 0 && static_cast<size_t>(token) < vocab.id_to_token.size();
}

// Chooses by token type; the vocabulary type only decides whether space markers are replaced.
// Normal byte-pair tokens therefore come back in their byte-level form, with U+0120 where
// token_to_piece would give a space.
int32_t token_to_piece_old(const llama_vocab & vocab, llama_token token, char * buf, int32_t length) {
    if (!in_vocab(vocab, token)) {
        return 0;
    }
    const auto & data = vocab.id_to_token[token];
    switch (data.type) {
        case LLAMA_TOKEN_TYPE_NORMAL: {
            // The replacement edits its argument, so it works on a copy and the vocabulary's text
            // stays as stored.
            std::string result = data.text;
            if (vocab.type == LLAMA_VOCAB_TYPE_SPM) {
                unescape_space_marker(result);
            }
            return deliver(result.data(), result.size(), buf, length);
        }
        case LLAMA_TOKEN_TYPE_UNKNOWN:
            // The 3 counts the UTF-8 bytes of U+2585; sizeof would also count the terminating
            // zero.
            return deliver(unknown_piece, 3, buf, length);
        case LLAMA_TOKEN_TYPE_BYTE: {
            const char byte = byte_token_value(data.text);
            return deliver(&byte, 1, buf, length);
        }
        // User-defined tokens end up here too and yield no bytes, whereas token_to_piece returns
        // their text.
        default:
            return 0;
    }
}

// Selects by vocabulary type first and token type second, because the same token type is stored
// differently in each. The result follows deliver: bytes written, or minus the size needed; 0 also
// covers ids outside the vocabulary and token types without text.
int32_t token_to_piece(const llama_vocab & vocab, llama_token token, char * buf, int32_t length) {
    if (use_old_bpe_tokenizer) {
        return token_to_piece_old(vocab, token, buf, length);
    }
    if (!in_vocab(vocab, token)) {
        return 0;
    }
    const auto & data = vocab.id_to_token[token];
    switch (vocab.type) {
        case LLAMA_VOCAB_TYPE_SPM:
            switch (data.type) {
                case LLAMA_TOKEN_TYPE_NORMAL: {
                    std::string result = data.text;
                    unescape_space_marker(result);
                    return deliver(result.data(), result.size(), buf, length);
                }
                case LLAMA_TOKEN_TYPE_USER_DEFINED:
                    // User-defined texts go out exactly as stored, so a U+2581 inside one is not
                    // turned into a space.
                    return deliver(data.text.data(), data.text.size(), buf, length);
                case LLAMA_TOKEN_TYPE_UNKNOWN:
                    return deliver(unknown_piece, 3, buf, length);
                case LLAMA_TOKEN_TYPE_BYTE: {
                    const char byte = byte_token_value(data.text);
                    return deliver(&byte, 1, buf, length);
                }
                default:
                    return 0;
            }
        case LLAMA_VOCAB_TYPE_BPE:
            switch (data.type) {
                case LLAMA_TOKEN_TYPE_NORMAL: {
                    // The bytes may be only part of a multi-byte character, so a single piece need
                    // not be valid UTF-8; pieces have to be joined before the text is decoded.
                    const std::string result = decode_bpe_token_text(data.text);
                    return deliver(result.data(), result.size(), buf, length);
                }
                case LLAMA_TOKEN_TYPE_USER_DEFINED:
                    return deliver(data.text.data(), data.text.size(), buf, length);
                // Unknown and byte tokens give nothing here, unlike in the SentencePiece branch
                // above.
                default:
                    return 0;
            }
        default:
            llama_log_warn("%s: Unknown Tokenization Error 3\n", "llama_token_to_piece");
            return 0;
    }
}

}  // namespace

// Stops exceptions from the text conversions before they reach callers of the C interface. A
// failure returns 0, which a caller cannot tell from an empty piece except through the log.
int32_t llama_token_to_piece_internal(const llama_vocab & vocab, llama_token token, char * buf, int32_t length) {
    try {
        return token_to_piece(vocab, token, buf, length);
    } catch (const std::exception & e) {
        llama_log_error("%s: token %d: %s\n", "llama_token_to_piece", token, e.what());
        return 0;
    }
}

// Takes the older path whatever use_old_bpe_tokenizer says, with the same handling of exceptions.
int32_t llama_token_to_piece_old_internal(const llama_vocab & vocab, llama_token token, char * buf, int32_t length) {
    try {
        return token_to_piece_old(vocab, token, buf, length);
    } catch (const std::exception & e) {
        llama_log_error("%s: token %d: %s\n", "llama_token_to_piece_old", token, e.what());
        return 0;
    }
}

// Tries an 8-byte buffer first and repeats the call only for longer pieces. An 11-byte piece
// returns -11, the buffer grows to 11, and the second call must return 11. Failed conversions
// return 0 and so give an empty string.
std::string llama_token_to_piece_string(const llama_vocab & vocab, llama_token token) {
    std::vector<char> result(8, 0);
    const int32_t n_tokens = llama_token_to_piece_internal(vocab, token, result.data(), static_cast<int32_t>(result.size()));
    if (n_tokens < 0) {
        result.resize(static_cast<size_t>(-n_tokens));
        const int32_t check = llama_token_to_piece_internal(vocab, token, result.data(), static_cast<int32_t>(result.size()));
        // Both calls have to see the same vocabulary and the same use_old_bpe_tokenizer, or the
        // sizes could differ.
        if (check != -n_tokens) {
            ggml_assert_fail("llama", __LINE__, "check == -n_tokens");
        }
    } else {
        result.resize(static_cast<size_t>(n_tokens));
    }
    // The length is passed explicitly so that a zero byte, such as the piece of "<0x00>", is kept.
    return std::string(result.data(), result.size());
}

std::string llama_token_to_piece_string(const struct llama_model * model, llama_token token) {
    return llama_token_to_piece_string(llama_model_get_vocab(model), token);
}

std::string llama_token_to_piece_string(const struct llama_context * ctx, llama_token token) {
    return llama_token_to_piece_string(llama_get_model(ctx), token);
}

// ---- C interface ----

int32_t llama_token_to_piece(const struct llama_model * model, llama_token token, char * buf, int32_t length) {
    return llama_token_to_piece_internal(llama_model_get_vocab(model), token, buf, length);
}

int32_t llama_token_to_piece_old(const struct llama_model * model, llama_token token, char * buf, int32_t length) {
    return llama_token_to_piece_old_internal(llama_model_get_vocab(model), token, buf, length);
}

const char * llama_vocab_get_text(const llama_vocab & vocab, llama_token token) {
    // The pointer refers to the vocabulary's own string, so it is valid only while that entry
    // exists unchanged; callers must not free it.
    return in_vocab(vocab, token) ? vocab.id_to_token[token].text.c_str() : "";
}

float llama_vocab_get_score(const llama_vocab & vocab, llama_token token) {
    return in_vocab(vocab, token) ? vocab.id_to_token[token].score : 0.0f;
}

llama_token_type llama_vocab_get_type(const llama_vocab & vocab, llama_token token) {
    return in_vocab(vocab, token) ? vocab.id_to_token[token].type : LLAMA_TOKEN_TYPE_UNDEFINED;
}

const char * llama_token_get_text(const struct llama_model * model, llama_token token) {
    return llama_vocab_get_text(llama_model_get_vocab(model), token);
}

float llama_token_get_score(const struct llama_model * model, llama_token token) {
    return llama_vocab_get_score(llama_model_get_vocab(model), token);
}

enum llama_token_type llama_token_get_type(const struct llama_model * model, llama_token token) {
    return llama_vocab_get_type(llama_model_get_vocab(model), token);
}

// These accessors return the stored ids without checking them against id_to_token. Where loading
// set nothing, the defaults of llama_vocab come back, such as 32010 for eot_id or -1 for an absent
// id elsewhere in the record.
llama_token llama_token_bos(const struct llama_model * model) { return llama_model_get_vocab(model).bos_id; }
llama_token llama_token_eos(const struct llama_model * model) { return llama_model_get_vocab(model).eos_id; }
llama_token llama_token_nl(const struct llama_model * model) { return llama_model_get_vocab(model).linefeed_id; }
// The three states pass through unchanged: -1 means not stated, and it would count as true if the
// result were used directly as a condition.
int32_t llama_add_bos_token(const struct llama_model * model) { return llama_model_get_vocab(model).add_bos; }
int32_t llama_add_eos_token(const struct llama_model * model) { return llama_model_get_vocab(model).add_eos; }
llama_token llama_token_prefix(const struct llama_model * model) { return llama_model_get_vocab(model).prefix_id; }
llama_token llama_token_middle(const struct llama_model * model) { return llama_model_get_vocab(model).middle_id; }
llama_token llama_token_suffix(const struct llama_model * model) { return llama_model_get_vocab(model).suffix_id; }
llama_token llama_token_eot(const struct llama_model * model) { return llama_model_get_vocab(model).eot_id; }
