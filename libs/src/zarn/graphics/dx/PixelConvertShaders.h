#pragma once

// The converters' shaders as carried in the library: on this platform bytecode placeholders
// named by their source's tag, beside a CPU model of each source under pixelconvert/hlsl.

#include <string>

namespace zarn::pixelconvert {

inline constexpr char kNV12Shader[] = "pixelconvert_dx_cs_420";
inline constexpr char kARGBShader[] = "pixelconvert_dx_cs_argb";
inline constexpr char kAYUVShader[] = "pixelconvert_dx_cs_ayuv";
inline constexpr char kHdrToSdrShader[] = "pixelconvert_dx_cs_hdr_to_sdr";
inline constexpr char kRotateVertexShader[] = "pixelconvert_rt_vs";
inline constexpr char kRotatePixelShader[] = "pixelconvert_rt_ps";

// The bytecode of the shader of `tag` (one of the names above); registers the models on first
// use.
const std::string& ShaderBytecode(const char* tag);

}  // namespace zarn::pixelconvert
