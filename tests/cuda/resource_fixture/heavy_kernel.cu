// A kernel that keeps 128 values live per thread, so it needs well over 64 registers: launched
// with 1024 threads a block would not fit a multiprocessor. With LECTERN_FIXTURE_BOUNDED it
// declares the 256-thread block it is launched with, and fits.
#if defined(LECTERN_FIXTURE_BOUNDED)
#define FIXTURE_BOUNDS __launch_bounds__(256)
#else
#define FIXTURE_BOUNDS
#endif

__global__ void FIXTURE_BOUNDS heavy_kernel(const float * x, float * y, const int n) {
    float a[128];
#pragma unroll
    for (int i = 0; i < 128; ++i) {
        a[i] = x[threadIdx.x + i * n];
    }
#pragma unroll
    for (int j = 0; j < 4; ++j) {
        float s = 0.0f;
#pragma unroll
        for (int i = 0; i < 128; ++i) {
            s += a[i] * a[(i + 37 * j + 1) % 128];
        }
        y[threadIdx.x + j * n] = s;
    }
}
