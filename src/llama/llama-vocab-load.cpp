// Vocabulary loading from the tokenizer metadata of a GGUF file.
#include "llama/llama-loader.h"
#include "llama/llama-log.h"
#include "llama/llama-model.h"
#include "llama/llama-vocab.h"
#include "llama/unicode.h"

#include <cstdio>
#include <stdexcept>

namespace {

// A token or merge text without code points: the vocabulary needs the older tokenizer, which
// takes texts as bytes. Switched on once for the process.
void fall_back_to_old_tokenizer(int line) {
    llama_assert_continue(line, "validcodepoints");
    // The flag is never reset here, so byte-pair vocabularies loaded later in the same process use
    // the older tokenizer too.
    use_old_bpe_tokenizer = true;
    printf("\nFalling Back to older tokenizer...");
}

void check_text(const std::string & text, int line) {
    // Once the flag is set, texts are no longer decoded, so the notice is printed at most once.
    if (!use_old_bpe_tokenizer && utf8_to_codepoints(text).empty()) {
        fall_back_to_old_tokenizer(line);
    }
}

// The element type and length of an array key are checked before any element is read.
void check_array(const gguf_context * ctx, int kid, enum gguf_type elem, uint64_t min_n) {
    // The key must be known to be an array before its element type and length are asked for. A
    // mismatch throws, which ends loading.
    const char * key = gguf_get_key(ctx, kid);
    if (gguf_get_kv_type(ctx, kid) != GGUF_TYPE_ARRAY) {
        throw std::runtime_error(llama_format_to_string("key %s has wrong type %s but expected type %s", key,
                                                        gguf_type_name(gguf_get_kv_type(ctx, kid)), gguf_type_name(GGUF_TYPE_ARRAY)));
    }
    const enum gguf_type t = gguf_get_arr_type(ctx, kid);
    if (t != elem) {
        throw std::runtime_error(llama_format_to_string("array %s has element type %s but expected type %s", key,
                                                        gguf_type_name(t), gguf_type_name(elem)));
    }
    const uint64_t n = (uint64_t) gguf_get_arr_n(ctx, kid);
    // A longer array passes and its surplus is ignored. A shorter one must fail, because scores
    // and token types are later read through raw pointers up to the token count.
    if (n < min_n) {
        throw std::runtime_error(llama_format_to_string("array %s has %llu elements, expected at least %llu", key,
                                                        (unsigned long long) n, (unsigned long long) min_n));
    }
}

}  // namespace

void llm_load_vocab(llama_model_loader & ml, llama_model & model) {
    auto & vocab = model.vocab;
    struct gguf_context * ctx = ml.ctx_gguf;
    const auto kv = LLM_KV(model.arch);

    // The token list comes first because its length is the minimum for the score and type arrays.
    const int token_idx = gguf_find_key(ctx, kv(LLM_KV_TOKENIZER_GGML_TOKENS).c_str());
    if (token_idx == -1) {
        throw std::runtime_error("cannot find tokenizer vocab in model file\n");
    }
    check_array(ctx, token_idx, GGUF_TYPE_STRING, 0);
    const uint32_t n_vocab = (uint32_t) gguf_get_arr_n(ctx, token_idx);

    const float * scores = nullptr;
    const int score_idx = gguf_find_key(ctx, kv(LLM_KV_TOKENIZER_GGML_SCORES).c_str());
    if (score_idx != -1) {
        check_array(ctx, score_idx, GGUF_TYPE_FLOAT32, n_vocab);
        // Points to data held by the GGUF context, which must stay open until the values have been
        // copied into id_to_token. Null means that the file has no scores, and each token then
        // gets 0.
        scores = (const float *) gguf_get_arr_data(ctx, score_idx);
    }

    const int * toktypes = nullptr;
    const int toktype_idx = gguf_find_key(ctx, kv(LLM_KV_TOKENIZER_GGML_TOKEN_TYPE).c_str());
    if (toktype_idx != -1) {
        check_array(ctx, toktype_idx, GGUF_TYPE_INT32, n_vocab);
        toktypes = (const int *) gguf_get_arr_data(ctx, toktype_idx);
    }

    std::string tokenizer_name;
    ml.get_key(LLM_KV_TOKENIZER_GGML_MODEL, tokenizer_name);

    if (tokenizer_name == "llama") {
        vocab.type = LLAMA_VOCAB_TYPE_SPM;
        // Ids set here are defaults; special token keys in the file can replace them further down.
        vocab.bos_id = 1;
        vocab.eos_id = 2;
        vocab.unk_id = 0;
        vocab.sep_id = -1;
        vocab.pad_id = -1;
    } else if (tokenizer_name == "gpt2") {
        vocab.type = LLAMA_VOCAB_TYPE_BPE;

        const int merges_keyidx = gguf_find_key(ctx, kv(LLM_KV_TOKENIZER_GGML_MERGES).c_str());
        if (merges_keyidx == -1) {
            throw std::runtime_error("cannot find tokenizer merges in model file\n");
        }
        check_array(ctx, merges_keyidx, GGUF_TYPE_STRING, 0);
        const int n_merges = gguf_get_arr_n(ctx, merges_keyidx);
        for (int i = 0; i < n_merges; i++) {
            const std::string word = gguf_get_arr_str(ctx, merges_keyidx, i);
            check_text(word, 3076);

            std::string first;
            std::string second;
            // The search starts at 1 so that a space as the first character counts as part of the
            // left half: " x y" splits into " x" and "y".
            const size_t pos = word.find(' ', 1);
            if (pos != std::string::npos) {
                first = word.substr(0, pos);
                second = word.substr(pos + 1);
            }
            // The position in the list is the rank, so earlier merges win. emplace keeps the
            // existing entry, so a repeated pair retains its lower rank.
            vocab.merge_ranks.emplace(std::make_pair(first, second), i);
        }

        vocab.bos_id = 11;
        vocab.eos_id = 11;
        vocab.unk_id = -1;
        vocab.sep_id = -1;
        vocab.pad_id = -1;
    } else {
        llama_log_warn("%s: unknown tokenizer: '%s'", "llm_load_vocab", tokenizer_name.c_str());
        llama_log_warn("%s: using default tokenizer: 'llama'", "llm_load_vocab");
        // Only the type is set in this branch; the special ids keep the values they had on entry
        // unless the file supplies them.
        vocab.type = LLAMA_VOCAB_TYPE_SPM;
    }

    vocab.id_to_token.resize(n_vocab);
    for (uint32_t i = 0; i < n_vocab; i++) {
        std::string word = gguf_get_arr_str(ctx, token_idx, i);
        check_text(word, 3120);
        // Must come before word is moved into token_data. If two ids share a text, the later id
        // wins here while id_to_token keeps both.
        vocab.token_to_id[word] = (llama_vocab::id) i;

        auto & token_data = vocab.id_to_token[i];
        token_data.text = std::move(word);
        token_data.score = scores ? scores[i] : 0.0f;
        token_data.type = toktypes ? (llama_token_type) toktypes[i] : LLAMA_TOKEN_TYPE_NORMAL;
    }
    // The sizes differ when texts repeat: 100 tokens with one duplicate give 100 against 99.
    if (vocab.id_to_token.size() != vocab.token_to_id.size()) {
        llama_assert_continue(3135, "vocab.id_to_token.size() == vocab.token_to_id.size()");
    }

    // Needs the filled token_to_id, so it cannot move above the token loop. For this type a
    // missing newline byte token throws.
    if (vocab.type == LLAMA_VOCAB_TYPE_SPM) {
        vocab.linefeed_id = llama_vocab_byte_to_token(vocab, '\n');
    } else {
        const std::vector<llama_vocab::id> ids = llama_tokenize_text(vocab, "\xC4\x8A", false, false);
        if (ids.empty()) {
            throw std::runtime_error("cannot find newline token in vocab");
        }
        vocab.linefeed_id = ids[0];
    }

    {
        // The pairs hold references, so assigning through it.second below changes the vocabulary
        // itself.
        const std::pair<llm_kv, int32_t &> special_token_types[] = {
            {LLM_KV_TOKENIZER_GGML_BOS_TOKEN_ID, vocab.bos_id},
            {LLM_KV_TOKENIZER_GGML_EOS_TOKEN_ID, vocab.eos_id},
            {LLM_KV_TOKENIZER_GGML_UNKNOWN_TOKEN_ID, vocab.unk_id},
            {LLM_KV_TOKENIZER_GGML_SEPERATOR_TOKEN_ID, vocab.sep_id},
            {LLM_KV_TOKENIZER_GGML_PADDING_TOKEN_ID, vocab.pad_id},
        };
        for (const auto & it : special_token_types) {
            const std::string key = kv(it.first);
            int32_t & id = it.second;
            uint32_t new_id;
            // These keys are optional, and a missing one leaves the default id in place.
            if (!ml.get_key(it.first, new_id, false)) {
                continue;
            }
            // Ids are used as indexes into id_to_token, so one past the end is refused: with 32000
            // tokens, 31999 is accepted and 32000 keeps the default.
            if (new_id >= n_vocab) {
                llama_log_warn("%s: bad special token: '%s' = %ud, using default id %d\n", "llm_load_vocab", key.c_str(),
                               new_id, id);
            } else {
                id = (int32_t) new_id;
            }
        }

        bool temp = true;
        // A present key sets the field to 1 or 0; a missing one leaves it untouched.
        if (ml.get_key(LLM_KV_TOKENIZER_GGML_ADD_BOS_TOKEN, temp, false)) {
            vocab.add_bos = temp ? 1 : 0;
        }
        if (ml.get_key(LLM_KV_TOKENIZER_GGML_ADD_EOS_TOKEN, temp, false)) {
            vocab.add_eos = temp ? 1 : 0;
        }
    }

    // Tokens that ordinary text cannot produce (no split into two known tokens) are cut out of
    // text before tokenizing; check that their definition agrees with the token types.
    {
        uint32_t special_tokens_count_by_type = 0;
        uint32_t special_tokens_count_from_verification = 0;
        bool special_tokens_definition_mismatch = false;

        for (const auto & t : vocab.token_to_id) {
            const auto & token = t.first;
            const auto & id = t.second;

            if (vocab.id_to_token[id].type != LLAMA_TOKEN_TYPE_NORMAL) {
                special_tokens_count_by_type++;
            }
            if (token.length() > 1) {
                bool is_tokenizable = false;
                // Tries the split points from left to right and stops at the first that gives two
                // known tokens. "the" is tokenizable if "t" and "he" exist; "<s>" is not if
                // neither "<" with "s>" nor "<s" with ">" does.
                for (size_t i = 1; i < token.length();) {
                    const auto left = token.substr(0, i);
                    const auto right = token.substr(i);
                    // If the left part ends in the first byte of a longer character, the split
                    // would cut that character. The index then jumps to its end: for a 3-byte
                    // character at the start it goes from 1 to 3.
                    const auto utf = utf8_char_len(left.at(left.length() - 1));
                    if (utf == 1) {
                        if (vocab.token_to_id.find(left) != vocab.token_to_id.end() &&
                            vocab.token_to_id.find(right) != vocab.token_to_id.end()) {
                            is_tokenizable = true;
                            break;
                        }
                        i++;
                    } else {
                        i += utf - 1;
                    }
                }
                if (!is_tokenizable) {
                    // Counts characters, not bytes, so that a token made of one multi-byte
                    // character is not taken for a special one merely because it has no split.
                    size_t utf8_str_len = 0;
                    for (size_t i = 0; i < token.length();) {
                        utf8_str_len++;
                        i += utf8_char_len(token.at(i));
                    }
                    if (utf8_str_len > 1) {
                        // This is the list that split_special_tokens cuts out of text when special
                        // tokens are asked for.
                        vocab.special_token_cache[token] = id;
                        special_tokens_count_from_verification++;
                        if (vocab.id_to_token[id].type == LLAMA_TOKEN_TYPE_NORMAL) {
                            special_tokens_definition_mismatch = true;
                        }
                    }
                }
            }
        }

        // Equal counts alone prove little: a normal token found here and a marked token that can
        // be split would cancel out, so the flag is tested too. The outcome affects only the log;
        // the cache is used either way.
        if (special_tokens_definition_mismatch || special_tokens_count_from_verification != special_tokens_count_by_type) {
            llama_log_warn("%s: mismatch in special tokens definition ( %u/%zu vs %u/%zu ).\n", "llm_load_vocab",
                           special_tokens_count_from_verification, vocab.id_to_token.size(), special_tokens_count_by_type,
                           vocab.id_to_token.size());
        } else {
            llama_log_info("%s: special tokens definition check successful ( %u/%zu ).\n", "llm_load_vocab",
                           special_tokens_count_from_verification, vocab.id_to_token.size());
        }
    }
}
