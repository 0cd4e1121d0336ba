#pragma once

// Shaders cannot be compiled here. A library carries placeholder bytecode that names a tag
// (PlaceholderBytecode) and registers, beside it, a CPU model per tag that follows its shader
// source step by step. Dispatch and Draw run the model of the bound shader.

#include <functional>
#include <string>
#include <string_view>

#include "dx/Unknown.h"

namespace dx {

struct Float4 {
  float x = 0, y = 0, z = 0, w = 0;
};

// What a model reaches of the pipeline state at the time of the Dispatch or Draw.
class ShaderResources {
 public:
  virtual ~ShaderResources() = default;
  // Texture.SampleLevel(sampler, (u, v), 0) on shader-resource slot `view` with sampler slot
  // `sampler`: point or bilinear filtering (8-bit sub-texel precision), border colour outside.
  virtual Float4 Sample(UINT view, UINT sampler, float u, float v) = 0;
  // RWTexture2D.GetDimensions of unordered-access slot `view`; 0 x 0 when nothing is bound.
  virtual void OutputSize(UINT view, UINT* width, UINT* height) = 0;
  // A typed store to unordered-access slot `view`, converted to the view's format; stores
  // outside the view are dropped.
  virtual void Store(UINT view, UINT x, UINT y, const Float4& value) = 0;
  // The bytes of the constant buffer bound to `slot` of the running stage, or null.
  virtual const uint8_t* Constants(UINT slot, UINT* size) = 0;
};

// Runs one thread of a compute shader, with its dispatch thread id.
using ComputeModel = std::function<void(ShaderResources&, UINT x, UINT y, UINT z)>;
struct VertexOutput {
  Float4 position;  // clip space
  Float4 texcoord;  // interpolated across the primitive
};
using VertexModel = std::function<VertexOutput(ShaderResources&, UINT vertexId)>;
// The colour written to render target 0.
using PixelModel = std::function<Float4(ShaderResources&, const Float4& texcoord)>;

// Bytecode standing for the shader of `tag`.
std::string PlaceholderBytecode(std::string_view tag);
// The tag of placeholder bytecode, or empty.
std::string BytecodeTag(const void* bytecode, SIZE_T length);

// Registered once per process; a second registration of a tag replaces the first.
void RegisterComputeModel(const std::string& tag, UINT threadsX, UINT threadsY, UINT threadsZ,
                          ComputeModel model);
void RegisterVertexModel(const std::string& tag, VertexModel model);
void RegisterPixelModel(const std::string& tag, PixelModel model);

}  // namespace dx
