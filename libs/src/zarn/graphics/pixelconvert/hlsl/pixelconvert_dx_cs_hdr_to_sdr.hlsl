// Linear scRGB half floats (1.0 = 80 nits) to sRGB B8G8R8A8: SDR white becomes 1.0, highlights
// are compressed by a soft shoulder, then encoded with the sRGB curve.
#include "pixelconvert_dx_common.hlsli"

RWTexture2D<float4> g_ArgbOutput : register(u0);

float ShoulderToneMap(float x) {
  if (x <= 1.0) return x;
  return 1.0 + 0.1 * (1.0 - exp(-(x - 1.0) / 0.1));
}

float LinearToSrgb(float x) {
  if (x <= 0.0031308) return 12.92 * x;
  return 1.055 * pow(x, 1.0 / 2.4) - 0.055;
}

[numthreads(8, 8, 1)]
void CSMain(uint3 id : SV_DispatchThreadID) {
  uint width, height;
  g_ArgbOutput.GetDimensions(width, height);
  if (id.x >= width || id.y >= height) return;
  float3 rgb = max(ReadSource(id.xy).rgb, 0.0);
  rgb /= g_YConversionConstants.x;
  rgb = float3(ShoulderToneMap(rgb.r), ShoulderToneMap(rgb.g), ShoulderToneMap(rgb.b));
  rgb = float3(LinearToSrgb(rgb.r), LinearToSrgb(rgb.g), LinearToSrgb(rgb.b));
  g_ArgbOutput[id.xy] = float4(rgb, 1.0);
}
