// Scale searches of the K-type quantizers. Single-precision arithmetic, every operation rounded
// on its own, sums in index order: the quantized files must not depend on how this is compiled.
#include "core/quants/search.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/quants/blocks.h"

namespace lectern::core {

// Fits a step size to a small group of floats, writes one integer code per value and returns the
// scale. Two methods are used, alone or in sequence: trying a grid of inverse scales around the
// obvious one, and changing single codes while that improves the fit. For fixed codes the best
// scale is sumlx / suml2, and the squared error falls as sumlx * sumlx / suml2 rises, so the
// running sums are enough to compare candidates. Signed searches return codes biased by nmax, the
// others codes from zero. No state is kept between calls.
float search_scale_signed(int n, int nmax, const float * x, uint8_t * codes, const float * weights) {
    const float max = signed_absmax(x, n);
    // Avoids dividing by a vanishing maximum. Code 0 stands for -nmax here, so the group decodes
    // to zero because of the returned scale, not the codes.
    if (std::fabs(max) < 1e-30f) {
        std::memset(codes, 0, static_cast<size_t>(n));
        return 0.0f;
    }
    // The largest magnitude goes to -nmax, as the negative side has one more step. With nmax 32
    // and max 2.0 the multiplier is -16: 2.0 gives -32, while -2.0 would give 32 and is clamped to
    // 31.
    float iscale = -static_cast<float>(nmax) / max;
    float sumlx = 0.0f, suml2 = 0.0f;
    for (int i = 0; i < n; ++i) {
        const int l = clampi(round_nearest_even(iscale * x[i]), -nmax, nmax - 1);
        codes[i] = static_cast<uint8_t>(l + nmax);
        const float w = weights ? weights[i] : x[i] * x[i];
        sumlx += (w * x[i]) * static_cast<float>(l);
        suml2 += (w * static_cast<float>(l)) * static_cast<float>(l);
    }
    float scale = sumlx / suml2;
    float best = scale * sumlx;
    uint8_t trial[256];
    // Numerators run from nmax - 0.9 to nmax + 0.9. A slightly different step can round the group
    // better even if its largest value is clamped; t = 0 was measured above.
    for (int t = -9; t <= 9; ++t) {
        if (t == 0) continue;
        iscale = -(0.1f * static_cast<float>(t) + static_cast<float>(nmax)) / max;
        sumlx = suml2 = 0.0f;
        for (int i = 0; i < n; ++i) {
            const int l = clampi(round_nearest_even(iscale * x[i]), -nmax, nmax - 1);
            trial[i] = static_cast<uint8_t>(l + nmax);
            const float w = weights ? weights[i] : x[i] * x[i];
            sumlx += (w * x[i]) * static_cast<float>(l);
            suml2 += (w * static_cast<float>(l)) * static_cast<float>(l);
        }
        // Compares the two fits without dividing by suml2. The strict test keeps the earlier
        // candidate on a tie, so the order of t affects the result.
        if (suml2 > 0.0f && sumlx * sumlx > best * suml2) {
            std::memcpy(codes, trial, static_cast<size_t>(n));
            scale = sumlx / suml2;
            best = scale * sumlx;
        }
    }
    return scale;
}

float refine_scale_signed(const float * x, uint8_t * codes) {
    constexpr int n = 16, nmax = 4;
    const float max = signed_absmax(x, n);
    if (max == 0.0f) {
        std::memset(codes, 0, n);
        return 0.0f;
    }
    const float iscale = -static_cast<float>(nmax) / max;
    int L[n];
    float w[n];
    float sumlx = 0.0f, suml2 = 0.0f;
    for (int i = 0; i < n; ++i) {
        L[i] = clampi(round_nearest_even(iscale * x[i]), -nmax, nmax - 1);
        w[i] = x[i] * x[i];
        sumlx += (w[i] * x[i]) * static_cast<float>(L[i]);
        suml2 += (w[i] * static_cast<float>(L[i])) * static_cast<float>(L[i]);
    }
    for (int pass = 0; pass < 5; ++pass) {
        int changes = 0;
        for (int i = 0; i < n; ++i) {
            const float li = static_cast<float>(L[i]);
            // Takes value i out of both sums, so its code can be chosen against the scale the
            // other values imply.
            const float slx = sumlx - (w[i] * x[i]) * li;
            if (slx <= 0.0f) continue;
            const float sl2 = suml2 - (w[i] * li) * li;
            // That scale is slx / sl2, and dividing x[i] by it gives the code. With slx 6 and sl2
            // 20 the scale is 0.3, so 0.9 becomes code 3.
            const int nl = clampi(round_nearest_even((x[i] * sl2) / slx), -nmax, nmax - 1);
            if (nl == L[i]) continue;
            const float nf = static_cast<float>(nl);
            const float sl2n = sl2 + (w[i] * nf) * nf;
            if (sl2n <= 0.0f) continue;
            const float slxn = slx + (w[i] * x[i]) * nf;
            // A new code is kept only if the whole group fits better. The sums are updated at
            // once, so later values in the same pass already see the change.
            if ((slxn * slxn) * suml2 > (sumlx * sumlx) * sl2n) {
                L[i] = nl;
                sumlx = slxn;
                suml2 = sl2n;
                ++changes;
            }
        }
        if (!changes) break;
    }
    for (int i = 0; i < n; ++i) codes[i] = static_cast<uint8_t>(L[i] + nmax);
    return sumlx / suml2;
}

float search_scale_min(int n, int nmax, const float * x, const float * weights, uint8_t * codes,
                       float * offset, float rmin, float rdelta, int nstep, scale_error error) {
    auto err_of = [error](float v) { return error == scale_error::absolute ? std::fabs(v) : v * v; };
    float min = x[0], max = x[0];
    float sum_w = weights[0];
    float sum_x = sum_w * x[0];
    for (int i = 1; i < n; ++i) {
        if (x[i] < min) min = x[i];
        if (x[i] > max) max = x[i];
        const float w = weights[i];
        sum_w += w;
        sum_x += w * x[i];
    }
    // Keeps the returned offset at zero or above, as callers store it in an unsigned field. A
    // group spanning 2 ... 5 is therefore fitted from 0.
    if (min > 0.0f) min = 0.0f;
    // True when all values are zero or share one negative value. The offset alone then rebuilds
    // them: for all -2 it is 2, and 0 - 2 gives -2.
    if (max == min) {
        std::memset(codes, 0, static_cast<size_t>(n));
        *offset = -min;
        return 0.0f;
    }
    const float fnmax = static_cast<float>(nmax);
    float iscale = fnmax / (max - min);
    float scale = 1.0f / iscale;
    // Error of the plain mapping of min ... max onto 0 ... nmax, which candidates must beat. For
    // min -1, max 2 and nmax 15 the scale is 0.2, so 0 gets code 5 and rebuilds as 5 * 0.2 - 1 =
    // 0.
    float best = 0.0f;
    for (int i = 0; i < n; ++i) {
        const int l = clampi(round_nearest_even(iscale * (x[i] - min)), 0, nmax);
        codes[i] = static_cast<uint8_t>(l);
        const float diff = scale * static_cast<float>(l) + min - x[i];
        best += weights[i] * err_of(diff);
    }
    uint8_t trial[256];
    for (int t = 0; t <= nstep; ++t) {
        // min is replaced whenever a candidate wins, so later candidates are spaced and rounded
        // from the new minimum; reordering the steps can change the output.
        iscale = ((rdelta * static_cast<float>(t) + rmin) + fnmax) / (max - min);
        float sum_l = 0.0f, sum_l2 = 0.0f, sum_xl = 0.0f;
        for (int i = 0; i < n; ++i) {
            const int l = clampi(round_nearest_even(iscale * (x[i] - min)), 0, nmax);
            trial[i] = static_cast<uint8_t>(l);
            const float fl = static_cast<float>(l);
            const float w = weights[i];
            sum_l += fl * w;
            sum_l2 += fl * (fl * w);
            sum_xl += x[i] * (fl * w);
        }
        // Determinant of the weighted least-squares fit of x to scale * code + min. It is zero
        // when all weight sits on one code, where no unique line exists.
        const float D = sum_w * sum_l2 - sum_l * sum_l;
        if (D <= 0.0f) continue;
        float this_scale = (sum_w * sum_xl - sum_x * sum_l) / D;
        float this_min = (sum_l2 * sum_x - sum_l * sum_xl) / D;
        // A positive minimum is not allowed, so it is pinned to 0 and the scale refitted for a
        // line through the origin.
        if (this_min > 0.0f) {
            this_min = 0.0f;
            this_scale = sum_xl / sum_l2;
        }
        // Measured directly because the line is fitted by least squares while the choice may use
        // absolute error, which the sums cannot give.
        float err = 0.0f;
        for (int i = 0; i < n; ++i) {
            const float diff = this_scale * static_cast<float>(trial[i]) + this_min - x[i];
            err += weights[i] * err_of(diff);
        }
        if (err < best) {
            std::memcpy(codes, trial, static_cast<size_t>(n));
            best = err;
            scale = this_scale;
            min = this_min;
        }
    }
    *offset = -min;
    return scale;
}

float search_scale_positive(const float * x, uint8_t * codes, const float * weights) {
    constexpr int n = 16, nmax = 15;
    float max = 0.0f;
    // Negative values do not raise the maximum, and codes are clamped only from above, so inputs
    // need to be zero or more.
    for (int i = 0; i < n; ++i) max = std::max(max, x[i]);
    if (max == 0.0f) {
        std::memset(codes, 0, n);
        return 0.0f;
    }
    float iscale = static_cast<float>(nmax) / max;
    {
        const float scale = 1.0f / iscale;
        float best = 0.0f;
        for (int i = 0; i < n; ++i) {
            const int l = round_nearest_even(iscale * x[i]);
            const float diff = x[i] - scale * static_cast<float>(l);
            best += weights[i] * (diff * diff);
        }
        // Picks the inverse scale first, with numerators 14.6 to 15.4, judging each by its own
        // reciprocal with no refit.
        for (int t = -4; t <= 4; ++t) {
            if (t == 0) continue;
            const float iscale_t = (0.1f * static_cast<float>(t) + static_cast<float>(nmax)) / max;
            const float s_t = 1.0f / iscale_t;
            float err = 0.0f;
            for (int i = 0; i < n; ++i) {
                const int l = std::min(nmax, round_nearest_even(iscale_t * x[i]));
                const float diff = x[i] - s_t * static_cast<float>(l);
                err += weights[i] * (diff * diff);
            }
            if (err < best) {
                best = err;
                iscale = iscale_t;
            }
        }
    }
    // Second stage: starts from the codes of the chosen inverse scale, then adjusts them one at a
    // time; the returned scale comes from these sums.
    int L[n];
    float sumlx = 0.0f, suml2 = 0.0f;
    for (int i = 0; i < n; ++i) {
        L[i] = std::min(nmax, round_nearest_even(iscale * x[i]));
        const float li = static_cast<float>(L[i]);
        sumlx += (weights[i] * x[i]) * li;
        suml2 += (weights[i] * li) * li;
    }
    for (int pass = 0; pass < 5; ++pass) {
        int changes = 0;
        for (int i = 0; i < n; ++i) {
            const float li = static_cast<float>(L[i]);
            const float slx = sumlx - (weights[i] * x[i]) * li;
            const float sl2 = suml2 - (weights[i] * li) * li;
            // Both remainders must be positive for the division to give a usable code; a value
            // that alone carries the sums keeps its code.
            if (!(slx > 0.0f && sl2 > 0.0f)) continue;
            const int nl = std::min(nmax, round_nearest_even((x[i] * sl2) / slx));
            if (nl == L[i]) continue;
            const float nf = static_cast<float>(nl);
            const float slxn = slx + (weights[i] * x[i]) * nf;
            const float sl2n = sl2 + (weights[i] * nf) * nf;
            if ((slxn * slxn) * suml2 > (sumlx * sumlx) * sl2n) {
                L[i] = nl;
                sumlx = slxn;
                suml2 = sl2n;
                ++changes;
            }
        }
        // Five passes at most; a pass without changes would only repeat itself.
        if (!changes) break;
    }
    for (int i = 0; i < n; ++i) codes[i] = static_cast<uint8_t>(L[i]);
    return sumlx / suml2;
}

}  // namespace lectern::core
