// The backward pass against central finite differences: for every operation with a gradient
// rule, the gradient graph's values must match (f(x + h) - f(x - h)) / 2h, differenced in double.
// The table of cases (autodiff_generic.h) is the one the v3 library runs too.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "autodiff_util.h"

namespace {

using Case = adt::GradCase<adt::CurrentFace>;

class GradientCheck : public ::testing::TestWithParam<Case> {};

TEST_P(GradientCheck, MatchesCentralDifferences) { adt::check_gradient_case(GetParam()); }

std::string case_name(const ::testing::TestParamInfo<Case> & info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(EveryRule, GradientCheck, ::testing::ValuesIn(adt::gradient_cases<adt::CurrentFace>()),
                         case_name);

}  // namespace
