// The error report every failed CUDA call ends in.
#include <cstdio>
#include <cstdlib>

#include "ggml-cuda/errors.h"
#include "ggml.h"

void ggml_cuda_report_error(const char * call_text, const char * function_name, int line, const char * error_text) {
    int device = -1;  // stays -1 when even this query fails
    (void) cudaGetDevice(&device);
    fprintf(stderr, "CUDA error: %s\n", error_text);
    fprintf(stderr, "  current device: %d, in function %s at %s:%d\n", device, function_name,
            lectern::cuda::kSourceName, line);
    fprintf(stderr, "  %s\n", call_text);
    ggml_assert_fail(lectern::cuda::kSourceName, __LINE__, "!\"CUDA error\"");
    abort();  // not reached: the assertion path aborts
}
