// The emulated build's stand-in for the device code's image probe: the emulation decides from the
// current device's compute capability whether an image exists, whatever kernel it is asked about.
#include "ggml-cuda/device.h"

namespace {

void lectern_image_probe() {}

}  // namespace

const void * lectern::cuda::image_probe_kernel() { return reinterpret_cast<const void *>(&lectern_image_probe); }
