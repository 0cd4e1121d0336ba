#pragma once

// The codec libraries are opened on their first call (CodecLibraries.cpp). Internal.

#include <aom/aom_codec.h>

namespace gpu::detail {

// aom_codec_control with one int value, or with a pointer to one.
aom_codec_err_t AomControl(aom_codec_ctx_t* ctx, int id, int value);
aom_codec_err_t AomControl(aom_codec_ctx_t* ctx, int id, int* value);

}  // namespace gpu::detail
