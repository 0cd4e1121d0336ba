// B8G8R8A8 to AYUV with rotation: full-range BT.709 without subsampling, written through an
// R8G8B8A8 view as (V, U, Y, 1), the byte order of the AYUV texture.
#include "pixelconvert_dx_common.hlsli"

RWTexture2D<float4> g_AyuvOutput : register(u0);

[numthreads(8, 8, 1)]
void CSMain(uint3 id : SV_DispatchThreadID) {
  uint width, height;
  g_AyuvOutput.GetDimensions(width, height);
  if (id.x >= width || id.y >= height) return;
  float3 rgb = ReadSource(id.xy).rgb;
  float y = dot(rgb, g_YConversionConstants.rgb);
  float u = dot(rgb, g_UConversionConstants.rgb) + 0.5;
  float v = dot(rgb, g_VConversionConstants.rgb) + 0.5;
  g_AyuvOutput[id.xy] = float4(v, u, y, 1.0);
}
