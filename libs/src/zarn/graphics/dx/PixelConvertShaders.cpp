/*
 * Runs the converters' shaders on the CPU, one function per shader, registered under the same tag
 * as its placeholder bytecode. The compute models share one path: skip threads outside the output,
 * read the constants, map the destination pixel back to the source, sample, convert and store. The
 * vertex and pixel models do the same rotation by drawing one large triangle. Nothing is
 * registered until ShaderBytecode is first called, so bytecode has to be fetched through it.
 */
#include "zarn/graphics/dx/PixelConvertShaders.h"

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "dx/ShaderModels.h"

namespace zarn::pixelconvert {
namespace {

using dx::Float4;
using dx::ShaderResources;
using dx::UINT;

// The compute shaders' constant buffer `Params`.
struct Params {
  // The bytes are copied straight from the constant buffer, so order and sizes are a contract with
  // the code that fills it: 16 bytes of scalars, then three rows of four floats, 64 bytes in
  // total.
  uint32_t sourceWidth = 0, sourceHeight = 0;
  int32_t rotation = 0;
  uint32_t outputFormat = 0;
  float y[4] = {}, u[4] = {}, v[4] = {};
};

// A missing or too short buffer leaves every field zero.
Params ReadParams(ShaderResources& r) {
  Params p;
  UINT size = 0;
  const uint8_t* bytes = r.Constants(0, &size);
  if (bytes && size >= sizeof(Params)) std::memcpy(&p, bytes, sizeof(Params));
  return p;
}

// GetSourceCoord, in unsigned arithmetic.
void SourceCoord(const Params& p, UINT x, UINT y, UINT* u, UINT* v) {
  const UINT w = p.sourceWidth, h = p.sourceHeight;
  switch (p.rotation) {
    // Example for a 6 x 4 source turned by 90 degrees: destination (0, 0) reads source (0, 3), its
    // bottom-left corner. x must stay below the source height, or the unsigned subtraction wraps.
    case 90:
      *u = y, *v = h - 1 - x;
      break;
    case 180:
      *u = w - 1 - x, *v = h - 1 - y;
      break;
    case 270:
      *u = w - 1 - y, *v = x;
      break;
    // Any other angle, such as 45, counts as no rotation.
    default:
      *u = x, *v = y;
      break;
  }
}

// ReadSource: the texel centre through the linear sampler in slot 0.
Float4 ReadSource(ShaderResources& r, const Params& p, UINT x, UINT y) {
  UINT u, v;
  SourceCoord(p, x, y, &u, &v);
  // The half texel keeps linear filtering from blending neighbours: column 3 of 4 samples at
  // 0.875, the exact centre of the last texel.
  const float fu = (static_cast<float>(u) + 0.5f) / static_cast<float>(p.sourceWidth);
  const float fv = (static_cast<float>(v) + 0.5f) / static_cast<float>(p.sourceHeight);
  return r.Sample(0, 0, fu, fv);
}

float Dot3(const Float4& c, const float* k) { return c.x * k[0] + c.y * k[1] + c.z * k[2]; }

// Groups are 8 x 8 threads, so a 4 x 4 output gets 48 calls outside its bounds from a single
// group.
bool Inside(ShaderResources& r, UINT view, UINT x, UINT y) {
  UINT width, height;
  r.OutputSize(view, &width, &height);
  return x < width && y < height;
}

void Nv12(ShaderResources& r, UINT x, UINT y, UINT) {
  if (!Inside(r, 0, x, y)) return;
  const Params p = ReadParams(r);
  r.Store(0, x, y, {Dot3(ReadSource(r, p, x, y), p.y), 0, 0, 0});
  // One thread in four writes chroma, the one at the even corner of each 2 x 2 block: pixel (2, 4)
  // writes chroma texel (1, 2) from the block's average colour.
  if ((x & 1) == 0 && (y & 1) == 0) {
    const Float4 a = ReadSource(r, p, x, y), b = ReadSource(r, p, x + 1, y),
                 c = ReadSource(r, p, x, y + 1), d = ReadSource(r, p, x + 1, y + 1);
    const Float4 avg{(a.x + b.x + c.x + d.x) * 0.25f, (a.y + b.y + c.y + d.y) * 0.25f,
                     (a.z + b.z + c.z + d.z) * 0.25f, 0};
    // Chroma is signed around zero; adding 0.5 centres it, so grey is stored as 128 in 8 bits.
    r.Store(1, x / 2, y / 2, {Dot3(avg, p.u) + 0.5f, Dot3(avg, p.v) + 0.5f, 0, 0});
  }
}

void Argb(ShaderResources& r, UINT x, UINT y, UINT) {
  if (!Inside(r, 0, x, y)) return;
  const Params p = ReadParams(r);
  r.Store(0, x, y, ReadSource(r, p, x, y));
}

void Ayuv(ShaderResources& r, UINT x, UINT y, UINT) {
  if (!Inside(r, 0, x, y)) return;
  const Params p = ReadParams(r);
  const Float4 c = ReadSource(r, p, x, y);
  r.Store(0, x, y, {Dot3(c, p.v) + 0.5f, Dot3(c, p.u) + 0.5f, Dot3(c, p.y), 1.0f});
}

float ShoulderToneMap(float x) {
  if (x <= 1.0f) return x;
  // Joins the straight part at 1 with the same slope and levels off towards 1.1, so highlights are
  // compressed and not cut at once.
  return 1.0f + 0.1f * (1.0f - std::exp(-(x - 1.0f) / 0.1f));
}

float LinearToSrgb(float x) {
  if (x <= 0.0031308f) return 12.92f * x;
  return 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
}

void HdrToSdr(ShaderResources& r, UINT x, UINT y, UINT) {
  if (!Inside(r, 0, x, y)) return;
  const Params p = ReadParams(r);
  const Float4 c = ReadSource(r, p, x, y);
  auto map = [&](float channel) {
    // For this shader y[0] carries the SDR white level and not a luma weight. Negative scRGB
    // values are raised to zero first.
    return LinearToSrgb(ShoulderToneMap(std::max(channel, 0.0f) / p.y[0]));
  };
  r.Store(0, x, y, {map(c.x), map(c.y), map(c.z), 1.0f});
}

dx::VertexOutput RotateVertex(ShaderResources& r, UINT id) {
  int32_t rotation = 0;
  UINT size = 0;
  if (const uint8_t* bytes = r.Constants(0, &size); bytes && size >= 4)
    std::memcpy(&rotation, bytes, 4);
  // Ids 0, 1 and 2 give (0, 0), (2, 0) and (0, 2), thus positions (-1, 1), (3, 1) and (-1, -3):
  // one triangle that covers the whole target without a vertex buffer.
  const float u = static_cast<float>((id << 1) & 2), v = static_cast<float>(id & 2);
  dx::VertexOutput out;
  out.position = {u * 2.0f - 1.0f, 1.0f - v * 2.0f, 0.0f, 1.0f};
  if (rotation == 90)
    out.texcoord = {v, 1.0f - u, 0, 0};
  else if (rotation == 180)
    out.texcoord = {1.0f - u, 1.0f - v, 0, 0};
  else if (rotation == 270)
    out.texcoord = {1.0f - v, u, 0, 0};
  else
    out.texcoord = {u, v, 0, 0};
  return out;
}

Float4 RotatePixel(ShaderResources& r, const Float4& texcoord) {
  return r.Sample(0, 0, texcoord.x, texcoord.y);
}

void RegisterModels() {
  dx::RegisterComputeModel(kNV12Shader, 8, 8, 1, Nv12);
  dx::RegisterComputeModel(kARGBShader, 8, 8, 1, Argb);
  dx::RegisterComputeModel(kAYUVShader, 8, 8, 1, Ayuv);
  dx::RegisterComputeModel(kHdrToSdrShader, 8, 8, 1, HdrToSdr);
  dx::RegisterVertexModel(kRotateVertexShader, RotateVertex);
  dx::RegisterPixelModel(kRotatePixelShader, RotatePixel);
}

}  // namespace

// The static initializer runs once even with concurrent first callers. The map is never freed, so
// returned references stay valid until the process ends; an unknown tag yields an empty string.
const std::string& ShaderBytecode(const char* tag) {
  static const auto* blobs = [] {
    RegisterModels();
    auto* map = new std::map<std::string, std::string>;
    for (const char* t : {kNV12Shader, kARGBShader, kAYUVShader, kHdrToSdrShader,
                          kRotateVertexShader, kRotatePixelShader})
      (*map)[t] = dx::PlaceholderBytecode(t);
    return map;
  }();
  static const std::string none;
  auto it = blobs->find(tag);
  return it == blobs->end() ? none : it->second;
}

}  // namespace zarn::pixelconvert
