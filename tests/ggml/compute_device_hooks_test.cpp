// The device hooks record: which nodes the executor offers a device, and that joining the CPU's
// nodes into one round neither hides a node from the device nor changes a result.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "compute_util.h"
#include "ggml/device_hooks.h"

namespace {

using ct::Ctx;

// A device that wants the nodes in g_wanted, takes them by writing a marker into the result from
// task 0's COMPUTE, except those in g_refused, which it declines phase by phase (the CPU then
// computes them).
std::mutex g_mu;
std::set<const ggml_tensor *> g_wanted;
std::set<const ggml_tensor *> g_refused;
std::vector<std::tuple<const ggml_tensor *, int, int, int>> g_offers;  // node, phase, ith, nth

constexpr float kMarker = 0.25f;

bool wants(const ggml_tensor * node) { return g_wanted.count(node) > 0; }

bool compute(ggml_compute_params * p, ggml_tensor * node) {
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_offers.emplace_back(node, p->type, p->ith, p->nth);
    }
    if (g_refused.count(node) > 0) return false;
    if (p->type == GGML_TASK_COMPUTE && p->ith == 0) {
        float * d = static_cast<float *>(node->data);
        for (int64_t i = 0; i < ggml_nelements(node); ++i) d[i] = kMarker;
    }
    return true;
}

const ggml_device_hooks kDevice = {wants, compute};

// The same device as a test hook: the executor then joins no nodes and offers it every phase,
// and it answers for a node it does not want as the record's compute is never asked to.
bool unjoined(ggml_compute_params * p, ggml_tensor * node) { return wants(node) && compute(p, node); }

// A decode-like stretch: four products over one input, a gate and an up product over it, the
// gate's SiLU over a long row and its product by the up. Without a device the six products run
// as one round and the SiLU and its product as another.
struct Block {
    Ctx ctx;
    ct::Graph g;
    std::vector<ggml_tensor *> p;  // p0..p3, gate, up
    ggml_tensor * act = nullptr;
    ggml_tensor * mul = nullptr;

    Block() {
        ggml_tensor * x = ct::t4(ctx, GGML_TYPE_F32, 64, 1);
        ct::fill_uniform(x, 1);
        const int64_t rows[6] = {96, 80, 96, 112, 5000, 5000};
        for (int k = 0; k < 6; ++k) {
            ggml_tensor * w = ct::t4(ctx, GGML_TYPE_F32, 64, rows[k]);
            ct::fill_uniform(w, 10 + k);
            p.push_back(ggml_mul_mat(ctx, w, x));
        }
        act = ggml_silu(ctx, p[4]);
        mul = ggml_mul(ctx, act, p[5]);
        for (ggml_tensor * t : p) g.add(t);
        g.add(act);
        g.add(mul);
    }

    std::vector<std::vector<uint8_t>> results() const {
        std::vector<std::vector<uint8_t>> r;
        for (ggml_tensor * t : g.nodes) {
            const uint8_t * d = static_cast<const uint8_t *>(t->data);
            r.emplace_back(d, d + ggml_nbytes(t));
        }
        return r;
    }
};

struct Outcome {
    std::vector<std::vector<uint8_t>> results;
    std::vector<std::tuple<const ggml_tensor *, int, int, int>> offers;
};

Outcome run(Block & b, bool as_record) {
    g_offers.clear();
    if (as_record) {
        ggml_set_device_hooks(&kDevice);
    } else {
        ggml_set_forward_hook(unjoined);
    }
    EXPECT_EQ(ct::compute(b.g, 4), GGML_EXIT_SUCCESS);
    ggml_set_device_hooks(nullptr);
    ggml_set_forward_hook(nullptr);
    Outcome r{b.results(), g_offers};
    std::sort(r.offers.begin(), r.offers.end());
    return r;
}

TEST(ComputeDeviceHooks, JoinedRoundsOfferTheNodesTheUnjoinedPathOffers) {
    Block b;
    ASSERT_EQ(ct::compute(b.g, 4), GGML_EXIT_SUCCESS);
    const auto cpu_only = b.results();

    struct Case {
        const char * what;
        std::vector<int> wanted;   // node indices: 0-5 products, 6 the SiLU, 7 its product
        std::vector<int> refused;  // wanted, but declined when offered
    };
    const Case cases[] = {
        {"none", {}, {}},
        {"a product inside the run and the activation", {1, 6}, {}},
        {"the first product, and the up product declined", {0, 5}, {5}},
        {"the last product of the run and the activation's product", {5, 7}, {}},
        {"every product, some declined", {0, 1, 2, 3, 4, 5}, {2, 4}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        g_wanted.clear();
        g_refused.clear();
        for (int i : c.wanted) g_wanted.insert(b.g.nodes[size_t(i)]);
        for (int i : c.refused) g_refused.insert(b.g.nodes[size_t(i)]);

        const Outcome joined = run(b, true);
        const Outcome unjoined_run = run(b, false);
        EXPECT_EQ(joined.offers, unjoined_run.offers);
        EXPECT_TRUE(joined.results == unjoined_run.results);

        // The wanted nodes reached the device, a product from every task; nothing else did.
        std::set<const ggml_tensor *> offered;
        for (const auto & o : joined.offers) offered.insert(std::get<0>(o));
        EXPECT_EQ(offered, g_wanted);
        for (const ggml_tensor * t : b.p) {
            const long n = std::count_if(joined.offers.begin(), joined.offers.end(), [t](const auto & o) {
                return std::get<0>(o) == t && std::get<1>(o) == GGML_TASK_COMPUTE;
            });
            EXPECT_EQ(n, g_wanted.count(t) ? 4 : 0);
        }
        // The device's nodes hold its marker; a node the CPU ran over CPU inputs holds the bytes
        // of a run without a device.
        for (size_t i = 0; i < b.g.nodes.size(); ++i) {
            const ggml_tensor * t = b.g.nodes[i];
            const bool taken = g_wanted.count(t) > 0 && g_refused.count(t) == 0;
            const bool cpu_inputs = i < 6 || (i == 6 && !g_wanted.count(b.p[4])) ||
                                    (i == 7 && !g_wanted.count(b.act) && !g_wanted.count(b.p[5]));
            if (taken) {
                const float * d = static_cast<const float *>(t->data);
                EXPECT_EQ(d[0], kMarker);
                EXPECT_EQ(d[ggml_nelements(t) - 1], kMarker);
            } else if (cpu_inputs) {
                EXPECT_TRUE(joined.results[i] == cpu_only[i]) << "node " << i;
            }
        }
    }
    g_wanted.clear();
    g_refused.clear();
}

TEST(ComputeDeviceHooks, TestHookStandsInForTheDeviceRecord) {
    EXPECT_EQ(ggml_get_device_hooks(), nullptr);
    EXPECT_EQ(ggml_set_device_hooks(&kDevice), nullptr);
    EXPECT_EQ(ggml_get_device_hooks(), &kDevice);

    EXPECT_EQ(ggml_set_forward_hook(unjoined), nullptr);
    const ggml_device_hooks * h = ggml_get_device_hooks();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->wants, nullptr);  // may take any node: nothing is joined
    EXPECT_EQ(h->compute, unjoined);
    // The device backend may install its record meanwhile; the test hook still stands in for it.
    EXPECT_EQ(ggml_set_device_hooks(&kDevice), &kDevice);
    EXPECT_EQ(ggml_get_device_hooks(), h);

    EXPECT_EQ(ggml_set_forward_hook(nullptr), unjoined);
    EXPECT_EQ(ggml_get_device_hooks(), &kDevice);
    EXPECT_EQ(ggml_set_device_hooks(nullptr), &kDevice);
    EXPECT_EQ(ggml_get_device_hooks(), nullptr);
}

}  // namespace
