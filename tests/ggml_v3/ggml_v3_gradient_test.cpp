// The v3 backward pass against central finite differences, over the current library's table of
// cases (tests/ggml/autodiff_generic.h): the same rules, the same tolerances. The ADD1 case checks
// that the scalar operand receives the sum of g, and the scaled soft-max case that its gradient
// carries the scale.
#include <gtest/gtest.h>

#include <string>

#include "v3_autodiff_face.h"

namespace {

using Case = adt::GradCase<adt::V3Face>;

class V3GradientCheck : public ::testing::TestWithParam<Case> {};

TEST_P(V3GradientCheck, MatchesCentralDifferences) { adt::check_gradient_case(GetParam()); }

std::string case_name(const ::testing::TestParamInfo<Case> & info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(EveryRule, V3GradientCheck, ::testing::ValuesIn(adt::gradient_cases<adt::V3Face>()),
                         case_name);

}  // namespace
