// Start-up of the two offload variants, through a counting stand-in for the device.
#include <string>
#include <vector>

#include "otherarch/ggml_v2/offload.h"
#include "v2_test.h"

namespace {

namespace v2 = lectern::v2;

// Counts every device call and fails the one it is told to (0: none; -1: every count).
struct Counting {
    int devices = 1;
    int fail_at = 0;
    int calls = 0;
    int count_calls = 0, streams = 0, events = 0, handles = 0;
    int released = 0;
    std::vector<int> tokens;

    bool next() { return ++calls != fail_at; }
    void * token() {
        tokens.push_back((int)tokens.size());
        return &tokens;  // any non-null address
    }
};
Counting g_dev;

const v2::offload_device kCounting = {
    [](int * n) {
        ++g_dev.count_calls;
        if (!g_dev.next() || g_dev.fail_at < 0) return false;
        *n = g_dev.devices;
        return true;
    },
    [](void ** s) {
        if (!g_dev.next()) return false;
        ++g_dev.streams;
        *s = g_dev.token();
        return true;
    },
    [](void ** e) {
        if (!g_dev.next()) return false;
        ++g_dev.events;
        *e = g_dev.token();
        return true;
    },
    [](void ** h) {
        if (!g_dev.next()) return false;
        ++g_dev.handles;
        *h = g_dev.token();
        return true;
    },
    [](void *) { ++g_dev.released; },
    [](void *) { ++g_dev.released; },
    [](void *) { ++g_dev.released; },
};

enum class Started { none, legacy, current, both };

struct Case {
    const char * what;
    int devices;
    int fail_at;
    std::vector<bool> switches;  // the layout switch at each context creation
    Started started;
    int count_calls;
    int handles;
    int released;
};

const Case kCases[] = {
    {"the same switch twice starts its variant once", 1, 0, {false, false}, Started::legacy, 1, 1, 0},
    {"the switch set starts the current variant", 2, 0, {true, true, true}, Started::current, 1, 1, 0},
    {"flipping the switch starts the other; the first stays", 1, 0, {false, true, false, true}, Started::both, 2, 2, 0},
    {"no device: both unavailable, each asked once", 0, 0, {false, true, false, true}, Started::none, 2, 0, 0},
    {"a failing count: both unavailable, each asked once", 1, -1, {true, false, true, false}, Started::none, 2, 0, 0},
    // calls: 1 count, 16 streams, then events; the 11th event fails and what was made goes back
    {"a failing event: made objects released, not tried again", 1, 28, {false, false}, Started::none, 1, 0, 26},
    {"a failing handle: released, the other variant still starts", 1, 82, {true, false}, Started::legacy, 2, 1, 80},
};

class V2Offload : public testing::Test {
protected:
    void TearDown() override {
        v2::set_offload_device(nullptr);
        SetQuantsUnshuffled(false);
    }
};

TEST_F(V2Offload, StartUpTable) {
    for (const Case & c : kCases) {
        SCOPED_TRACE(c.what);
        g_dev = Counting{};
        g_dev.devices = c.devices;
        g_dev.fail_at = c.fail_at;
        v2::set_offload_device(&kCounting);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        for (bool unshuffled : c.switches) {
            SetQuantsUnshuffled(unshuffled);
            v2test::Ctx ctx(256);
            ASSERT_NE(ctx.ctx, nullptr);  // a context whatever the device did
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

        const auto & cur = v2::offload(v2::offload_variant::current);
        const auto & leg = v2::offload(v2::offload_variant::legacy);
        EXPECT_EQ(cur.started(), c.started == Started::current || c.started == Started::both);
        EXPECT_EQ(leg.started(), c.started == Started::legacy || c.started == Started::both);
        EXPECT_EQ(g_dev.count_calls, c.count_calls);
        EXPECT_EQ(g_dev.handles, c.handles);
        EXPECT_EQ(g_dev.released, c.released);
        for (const auto * r : {&cur, &leg}) {
            if (!r->started()) continue;
            for (int i = 0; i < v2::kOffloadStreams; ++i) {
                EXPECT_NE(r->main_streams[i], nullptr);
                EXPECT_NE(r->copy_streams[i], nullptr);
            }
            for (int i = 0; i < v2::kOffloadEvents; ++i) EXPECT_NE(r->events[i], nullptr);
        }
        // Every object of a failed start-up went back; a started variant keeps its 81.
        EXPECT_EQ(g_dev.streams + g_dev.events + g_dev.handles - g_dev.released, 81 * c.handles);

        // The features follow the variant the switch selects now.
        SetQuantsUnshuffled(true);
        EXPECT_EQ(ggml_v2_cpu_has_cublas(), cur.started() ? 1 : 0);
        EXPECT_EQ(ggml_v2_cpu_has_gpublas(), cur.started() ? 1 : 0);
        SetQuantsUnshuffled(false);
        EXPECT_EQ(ggml_v2_cpu_has_blas(), leg.started() ? 1 : 0);
    }
}

TEST_F(V2Offload, SwitchStartsFalse) {
    // A fresh process, not a copy of this one: the switch as the library is loaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(GetQuantsUnshuffled() || quants_unshuffled ? 1 : 0), testing::ExitedWithCode(0), "");
    SetQuantsUnshuffled(true);
    EXPECT_TRUE(GetQuantsUnshuffled());
    EXPECT_TRUE(quants_unshuffled);
    GTEST_FLAG_SET(death_test_style, "fast");
}

}  // namespace
