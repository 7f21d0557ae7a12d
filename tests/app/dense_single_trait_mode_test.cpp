// End to end: the dense single-trait REML route (--reml --kin-file) on small
// simulated files; what it refuses, what it writes, and its statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reml_single/reml_fixture.h"
#include "test_util.h"

namespace quennix {

namespace {

using Args = std::vector<std::string>;
using testutil::fs::exists;

class DenseSingleTraitRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = remltest::simulate(40, 2, 0.6, 0.4, 11);
        remltest::write_kinship_pair(file("G"), data_.K, data_.ids);
        remltest::write_phenotypes(file("p.txt"), data_);
    }
    testutil::RunResult run(const Args& extra) {
        Args args = {"--reml", "--kin-file", "G", "--phefile", "p.txt", "--phe-pos", "2", "--out", "R"};
        args.insert(args.end(), extra.begin(), extra.end());
        return testutil::run_quennix(args, dir_.path().string());
    }
    std::string file(const std::string& name) const { return dir_.file(name); }

    testutil::TempDir dir_;
    remltest::RemlData data_;
};

TEST_F(DenseSingleTraitRouteTest, WhatThisBuildLacksIsRefusedBeforeAnyInputIsRead) {
    struct Case {
        Args extra;
        const char* what;
    };
    const Case cases[] = {
        {{"--he"}, "HE regression of the dense single-trait model (--he)"},
        {{"--var-method", "eigen"}, "The dense single-trait REML method eigen-decomposition (--var-method 3)"},
        {{"--var-method", "lowrank"}, "The dense single-trait REML method low-rank (--var-method 4)"},
        {{}, "The dense single-trait REML method PCG_SLQ (--var-method 5)"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.extra);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, std::string("❎ Error: ") + c.what + " is not available in this build.\n");
        EXPECT_FALSE(exists(file("R.variance_components.txt")));
    }
}

}  // namespace

}  // namespace quennix
