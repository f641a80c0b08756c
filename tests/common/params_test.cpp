/*
 * Checks the defaults of a fresh gpt_params, that changing a copy's containers leaves the source
 * alone, and how get_num_physical_cores_from counts cores from a cpuN/topology tree or, without
 * one, from the count passed in.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/common.h"
#include "support/test_paths.h"

TEST(Params, FreshBlockHoldsTheDefaults) {
    gpt_params p;
    EXPECT_EQ(p.seed, 0xFFFFFFFFu);
    EXPECT_EQ(p.n_ctx, 512);
    EXPECT_EQ(p.n_batch, 512);
    EXPECT_EQ(p.sampling.sampling_seq, "kfypmt");
    EXPECT_FLOAT_EQ(p.sampling.min_p, 0.05f);
    EXPECT_FLOAT_EQ(p.req_min_p, 0.0f);
    EXPECT_EQ(p.model, "models/7B/ggml-model-f16.gguf");
    EXPECT_TRUE(p.mmap);
    EXPECT_GE(p.n_threads, 1);

    gpt_params copy = p;
    copy.reverse_prompt.push_back("User:");
    copy.sampling.logit_bias[5] = -1.0f;
    EXPECT_TRUE(p.reverse_prompt.empty());
    EXPECT_TRUE(p.sampling.logit_bias.empty());
}

TEST(Params, PhysicalCoresFromSiblingMasks) {
    namespace fs = std::filesystem;
    const std::string dir = lectern_test::temp_dir();
    // Hex masks of the CPUs sharing a core: 03 is CPUs 0 and 1, so eight CPUs give four distinct
    // masks.
    const char * masks[] = {"03", "03", "0c", "0c", "30", "30", "c0", "c0"};
    for (int cpu = 0; cpu < 8; ++cpu) {
        const fs::path topo = fs::path(dir) / ("cpu" + std::to_string(cpu)) / "topology";
        fs::create_directories(topo);
        std::ofstream(topo / "thread_siblings") << masks[cpu] << "\n";
    }
    EXPECT_EQ(get_num_physical_cores_from(dir, 8), 4);
    // With no mask files, 16 is halved to 8, 4 and 3 stay as they are, and 0 yields 4.
    EXPECT_EQ(get_num_physical_cores_from(dir + "/none", 16), 8);
    EXPECT_EQ(get_num_physical_cores_from(dir + "/none", 4), 4);
    EXPECT_EQ(get_num_physical_cores_from(dir + "/none", 3), 3);
    EXPECT_EQ(get_num_physical_cores_from(dir + "/none", 0), 4);
}
