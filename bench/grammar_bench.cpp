// Grammar-constrained sampling over a 32k synthetic vocabulary with a JSON-like grammar.
// Beside the filter runs a plain reference: every candidate on its own, its code points fed
// through llama_grammar_accept_codepoint. Both report candidates per second.
#include "common/grammar-parser.h"
#include "llama/llama-grammar.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Measures how fast a grammar filter sorts a whole vocabulary into allowed and refused tokens at
// three points of a JSON text. A fixture built on first use holds the random token strings and the
// parsed rules; grammar_after makes a fresh grammar from them and feeds it a prefix. Each
// benchmark owns its grammar, walks the vocabulary in each iteration and frees the grammar at the
// end. Both report the number let through as passed, so the counts for one state can be compared.
const char * kJsonGrammar = R"(
root   ::= object
value  ::= object | array | string | number | ("true" | "false" | "null") ws
object ::= "{" ws ( string ":" ws value ("," ws string ":" ws value)* )? "}" ws
array  ::= "[" ws ( value ("," ws value)* )? "]" ws
string ::= "\"" ( [^"\\] | "\\" (["\\/bfnrt] | "u" [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F]) )* "\"" ws
number ::= ("-"? ([0-9] | [1-9] [0-9]*)) ("." [0-9]+)? ([eE] [-+]? [0-9]+)? ws
ws     ::= ([ \t\n] ws)?
)";

struct fixture {
    std::vector<std::string> vocab;
    grammar_parser::parse_state parsed;

    fixture() {
        std::mt19937 rng(1234);
        const std::string alpha = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        const std::string punct = "{}[]:,\"\\ \n\t-+.0123456789eE";
        // Three whole characters of two, three and four bytes, then the two halves of the first
        // one alone, so decoding also meets a character cut short and a stray continuation byte.
        const std::vector<std::string> multi = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3", "\xA9"};
        vocab.reserve(32000);
        for (int i = 0; i < 256; ++i) {
            // Byte 0 is replaced by a blank because the reference loop takes a 0 code point as the
            // end of the token.
            vocab.push_back(std::string(1, static_cast<char>(i == 0 ? ' ' : i)));
        }
        while (vocab.size() < 32000) {
            std::string t;
            const int kind = static_cast<int>(rng() % 10);
            const int len = 1 + static_cast<int>(rng() % 8);
            if (kind < 6) {  // words, often with a leading blank
                if (rng() % 2) {
                    t += ' ';
                }
                for (int j = 0; j < len; ++j) {
                    t += alpha[rng() % alpha.size()];
                }
            } else if (kind < 9) {  // JSON punctuation and numbers
                for (int j = 0; j < len; ++j) {
                    t += punct[rng() % punct.size()];
                }
            } else {
                t += multi[rng() % multi.size()];
            }
            vocab.push_back(t);
        }
        parsed = grammar_parser::parse(kJsonGrammar);
    }

    // The caller owns the result and must pass it to llama_grammar_free. The grammar text must
    // define root, or at() throws.
    llama_grammar * grammar_after(const std::string & prefix) const {
        const auto rules = parsed.c_rules();
        llama_grammar * g = llama_grammar_init(const_cast<const llama_grammar_element **>(rules.data()), rules.size(),
                                               parsed.name_ids.at("root"));
        std::string err;
        llama_grammar_accept_impl(g, 0, -1, prefix, err);
        return g;
    }
};

const fixture & fx() {
    static fixture f;
    return f;
}

// At the start only an opening brace fits, inside a string nearly any character does, and after
// the comma in an array a value or more blanks. The benchmark argument indexes this array, so the
// DenseRange bounds must match its length.
const char * kStates[] = {"", "{\"key\": \"some te", "{\"a\": [1, 2.5, "};

void BM_GrammarFilter(benchmark::State & state) {
    const fixture & f = fx();
    llama_grammar * g = f.grammar_after(kStates[state.range(0)]);
    std::vector<llama_token_data> data(f.vocab.size());
    const auto piece = [&](llama_token t) { return f.vocab[t]; };
    size_t passed = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < data.size(); ++i) {
            // Refilled in each iteration because the filter marks refused tokens in place; a logit
            // still at 0 is counted as passed below.
            data[i] = {static_cast<llama_token>(i), 0.0f, 0.0f};
        }
        llama_token_data_array arr = {data.data(), data.size(), false};
        llama_grammar_sample_impl(g, &arr, -1, piece);
        passed = 0;
        for (const auto & d : data) {
            passed += d.logit == 0.0f;
        }
        benchmark::DoNotOptimize(data.data());
    }
    state.counters["passed"] = static_cast<double>(passed);
    // Scaled by the iteration count, then divided by time: 32000 candidates in 2 ms read as 16
    // million per second.
    state.counters["cand/s"] = benchmark::Counter(static_cast<double>(f.vocab.size()), benchmark::Counter::kIsIterationInvariantRate);
    llama_grammar_free(g);
}

// Reference: each candidate checked on its own against all stacks.
void BM_GrammarNaiveReference(benchmark::State & state) {
    const fixture & f = fx();
    llama_grammar * g = f.grammar_after(kStates[state.range(0)]);
    size_t passed = 0;
    for (auto _ : state) {
        passed = 0;
        for (size_t i = 0; i < f.vocab.size(); ++i) {
            const auto decoded = decode_utf8(f.vocab[i], g->partial);
            llama_grammar_stacks stacks = g->stacks;
            for (const uint32_t * c = decoded.first.data(); *c && !stacks.empty(); ++c) {
                stacks = llama_grammar_accept_codepoint(g->rules, stacks, *c);
            }
            bool ok = !stacks.empty() && decoded.second.remaining >= 0;
            // The token ends inside a character, so some stack must be able to take a character
            // that begins with these bits. A lone \xC3 completes no code point: it passes inside a
            // string but not at the start, where only a brace fits. An empty stack means a
            // finished grammar, which takes nothing more.
            if (ok && decoded.second.remaining > 0) {
                ok = false;
                for (const auto & s : stacks) {
                    ok = ok || (!s.empty() && llama_grammar_partial_matches(s.back(), decoded.second));
                }
            }
            passed += ok;
        }
        benchmark::DoNotOptimize(passed);
    }
    state.counters["passed"] = static_cast<double>(passed);
    state.counters["cand/s"] = benchmark::Counter(static_cast<double>(f.vocab.size()), benchmark::Counter::kIsIterationInvariantRate);
    llama_grammar_free(g);
}

}  // namespace

BENCHMARK(BM_GrammarFilter)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrammarNaiveReference)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
