// Double-precision steps the GPT families' references share: the layer norm with its gain (and bias),
// the tanh form of GELU, and rounding to half precision as the libraries store f16.
#pragma once

#include <cmath>
#include <vector>

#include <immintrin.h>

namespace gpt_ref_math {

// Rounded to the nearest half-precision value, as a conversion to half and back does.
__attribute__((target("f16c"))) inline double half(double x) {
    return _cvtsh_ss(_cvtss_sh(float(x), _MM_FROUND_TO_NEAREST_INT));
}

// b empty: a layer norm with a gain alone (MPT's).
inline std::vector<double> layer_norm(const std::vector<double> & x, const std::vector<float> & g,
                                      const std::vector<float> & b) {
    double mean = 0, var = 0;
    for (double v : x) mean += v;
    mean /= double(x.size());
    for (double v : x) var += (v - mean) * (v - mean);
    var /= double(x.size());
    const double inv = 1.0 / std::sqrt(var + 1e-5);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); i++) y[i] = b.empty() ? (x[i] - mean) * inv * g[i] : (x[i] - mean) * inv * g[i] + b[i];
    return y;
}

inline double gelu(double x) {
    const double c = std::sqrt(2.0 / M_PI);
    return 0.5 * x * (1.0 + std::tanh(c * (x + 0.044715 * x * x * x)));
}

}  // namespace gpt_ref_math
