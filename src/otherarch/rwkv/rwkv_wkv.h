// The parts of the RWKV recurrence written once for both tensor-library generations: the token
// shift's mix and the weighted key-value average. Ops is a small face over a generation: its
// context and tensor types and the element-wise graph operations add, add_inplace, mul, sub, div,
// exp, max and one_minus_x.
#pragma once

// x × mix + x_prev × (1 − mix).
template <class Ops>
typename Ops::tensor * rwkv_token_mix(typename Ops::context * ctx, typename Ops::tensor * mix,
                                      typename Ops::tensor * x, typename Ops::tensor * x_prev) {
    typename Ops::tensor * rest = Ops::mul(ctx, x_prev, Ops::one_minus_x(ctx, mix));
    return Ops::add_inplace(ctx, Ops::mul(ctx, x, mix), rest);
}

// Every exponent is taken of a difference with the running maximum, so that none is positive and
// num and den stay in range. num, den and max become the new state parts; the result is the
// average for this token.
template <class Ops>
typename Ops::tensor * rwkv_wkv(typename Ops::context * ctx, typename Ops::tensor * time_first,
                                typename Ops::tensor * time_decay, typename Ops::tensor * k, typename Ops::tensor * v,
                                typename Ops::tensor *& num, typename Ops::tensor *& den,
                                typename Ops::tensor *& max) {
    typename Ops::tensor * ww = Ops::add(ctx, time_first, k);
    typename Ops::tensor * q = Ops::max(ctx, max, ww);
    typename Ops::tensor * e1 = Ops::exp(ctx, Ops::sub(ctx, max, q));
    typename Ops::tensor * e2 = Ops::exp(ctx, Ops::sub(ctx, ww, q));

    typename Ops::tensor * a = Ops::add_inplace(ctx, Ops::mul(ctx, e1, num), Ops::mul(ctx, e2, v));
    typename Ops::tensor * b = Ops::add_inplace(ctx, Ops::mul(ctx, e1, den), e2);

    ww = Ops::add(ctx, max, time_decay);
    q = Ops::max(ctx, ww, k);
    e1 = Ops::exp(ctx, Ops::sub(ctx, ww, q));
    e2 = Ops::exp(ctx, Ops::sub(ctx, k, q));

    num = Ops::add_inplace(ctx, Ops::mul(ctx, e1, num), Ops::mul(ctx, e2, v));
    den = Ops::add_inplace(ctx, Ops::mul(ctx, e1, den), e2);
    max = q;

    return Ops::div(ctx, a, b);
}
