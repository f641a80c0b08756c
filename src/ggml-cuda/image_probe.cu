// A kernel of this build's device code: a device for which it has no image has none for any.
#include "ggml-cuda/device.h"

namespace {

__global__ void lectern_image_probe() {}

}  // namespace

const void * lectern::cuda::image_probe_kernel() { return reinterpret_cast<const void *>(&lectern_image_probe); }
