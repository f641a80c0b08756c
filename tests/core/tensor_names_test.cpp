// Tensor names formatted by the pool's own writer for the plain formats (text, %s and %d) and by
// vsnprintf for every other: either way the name is what snprintf into 64 bytes gives.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/tensor/pool.h"

namespace {

struct named {
    char name[64];
};

struct NameCase {
    const char * what;
    const char * fmt;
    const char * s0;  // the first string argument (null: a null pointer)
    const char * s1;
    int d;
};

const std::string k40(40, 'a');
const std::string k55(55, 'd');
const std::string k63(63, 'b');
const std::string k70(70, 'c');

// The argument list each format takes: (s0), (s0, s1), (d), (s0, d) or (d, s0).
enum class args { s, ss, d, sd, ds };

struct Row {
    NameCase c;
    args a;
};

std::string expected(const Row & r) {
    char buf[64];
    switch (r.a) {
    case args::s: snprintf(buf, sizeof buf, r.c.fmt, r.c.s0); break;
    case args::ss: snprintf(buf, sizeof buf, r.c.fmt, r.c.s0, r.c.s1); break;
    case args::d: snprintf(buf, sizeof buf, r.c.fmt, r.c.d); break;
    case args::sd: snprintf(buf, sizeof buf, r.c.fmt, r.c.s0, r.c.d); break;
    case args::ds: snprintf(buf, sizeof buf, r.c.fmt, r.c.d, r.c.s0); break;
    }
    return buf;
}

std::string formatted(const Row & r) {
    using lectern::core::tensor::format_name;
    named t;
    memset(t.name, 'z', sizeof t.name);
    switch (r.a) {
    case args::s: format_name(&t, r.c.fmt, r.c.s0); break;
    case args::ss: format_name(&t, r.c.fmt, r.c.s0, r.c.s1); break;
    case args::d: format_name(&t, r.c.fmt, r.c.d); break;
    case args::sd: format_name(&t, r.c.fmt, r.c.s0, r.c.d); break;
    case args::ds: format_name(&t, r.c.fmt, r.c.d, r.c.s0); break;
    }
    const char * end = static_cast<const char *>(memchr(t.name, '\0', sizeof t.name));
    EXPECT_NE(end, nullptr) << r.c.what << ": the name is not ended";
    // Records are written to graph files whole: nothing but zeros may follow the name.
    for (const char * p = end; p != nullptr && p < t.name + sizeof t.name; ++p) {
        EXPECT_EQ(*p, '\0') << r.c.what << ": byte " << (p - t.name) << " past the name's end";
    }
    return t.name;
}

TEST(TensorNames, EveryFormatWritesWhatSnprintfWrites) {
    const Row rows[] = {
        {{"suffix", "%s (view)", "attn_norm", nullptr, 0}, args::s},
        {{"suffix cut at 63", "%s (reshaped)", k63.c_str(), nullptr, 0}, args::s},
        {{"suffix cut inside", "%s (transposed)", k55.c_str(), nullptr, 0}, args::s},
        {{"name longer than the record", "%s (permuted)", k70.c_str(), nullptr, 0}, args::s},
        {{"two names", "%s (copy of %s)", "k", "Kcur", 0}, args::ss},
        {{"two names cut", "%s (copy of %s)", k40.c_str(), k40.c_str(), 0}, args::ss},
        {{"empty name", "%s (view)", "", nullptr, 0}, args::s},
        {{"layer number", "layer_inp_%d", nullptr, nullptr, 11}, args::d},
        {{"zero", "w.%d", nullptr, nullptr, 0}, args::d},
        {{"negative", "w.%d", nullptr, nullptr, -305}, args::d},
        {{"smallest int", "w.%d", nullptr, nullptr, INT_MIN}, args::d},
        {{"largest int", "%d", nullptr, nullptr, INT_MAX}, args::d},
        {{"stem and number", "%s-%d", "blk.attn_q", nullptr, 7}, args::sd},
        {{"number cut", "%s-%d", k63.c_str(), nullptr, 12345}, args::sd},
        {{"number first", "%d:%s", nullptr, "x", 42}, args::ds},
        // Not plain: flags, widths, other conversions and a literal percent go to vsnprintf.
        {{"width", "%5d|", nullptr, nullptr, 42}, args::d},
        {{"percent", "%s 100%%", "p", nullptr, 0}, args::s},
        {{"precision", "%.3s", "abcdef", nullptr, 0}, args::s},
        {{"null string", "%s (view)", nullptr, nullptr, 0}, args::s},
        {{"null second string", "%s (copy of %s)", "k", nullptr, 0}, args::ss},
    };
    for (const Row & r : rows) EXPECT_EQ(formatted(r), expected(r)) << r.c.what;
}

// The argument may be the record's own name (a copy named after its source in place).
TEST(TensorNames, OwnNameAsArgument) {
    named t;
    strcpy(t.name, "tmpk");
    lectern::core::tensor::format_name(&t, "%s (view)", t.name);
    EXPECT_STREQ(t.name, "tmpk (view)");
    lectern::core::tensor::format_name(&t, "%s (copy of %s)", t.name, t.name);
    EXPECT_STREQ(t.name, "tmpk (view) (copy of tmpk (view))");
}

}  // namespace
