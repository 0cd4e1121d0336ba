// B8G8R8A8 to NV12 with rotation: full-range BT.709 luma per pixel, chroma as the plain mean of
// each 2 x 2 block of the rotated image.
#include "pixelconvert_dx_common.hlsli"

RWTexture2D<float> g_LumaOutput : register(u0);
RWTexture2D<float2> g_ChromaOutput : register(u1);

[numthreads(8, 8, 1)]
void CSMain(uint3 id : SV_DispatchThreadID) {
  uint width, height;
  g_LumaOutput.GetDimensions(width, height);
  if (id.x >= width || id.y >= height) return;

  float3 rgb = ReadSource(id.xy).rgb;
  g_LumaOutput[id.xy] = dot(rgb, g_YConversionConstants.rgb);

  if ((id.x & 1) == 0 && (id.y & 1) == 0) {
    float3 sum = ReadSource(id.xy).rgb + ReadSource(id.xy + uint2(1, 0)).rgb +
                 ReadSource(id.xy + uint2(0, 1)).rgb + ReadSource(id.xy + uint2(1, 1)).rgb;
    float3 avg = sum * 0.25;
    float u = dot(avg, g_UConversionConstants.rgb) + 0.5;
    float v = dot(avg, g_VConversionConstants.rgb) + 0.5;
    g_ChromaOutput[id.xy / 2] = float2(u, v);
  }
}
