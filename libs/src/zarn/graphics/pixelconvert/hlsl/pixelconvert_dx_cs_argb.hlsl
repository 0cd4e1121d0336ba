// B8G8R8A8 to B8G8R8A8 with rotation; alpha is carried.
#include "pixelconvert_dx_common.hlsli"

RWTexture2D<float4> g_ArgbOutput : register(u0);

[numthreads(8, 8, 1)]
void CSMain(uint3 id : SV_DispatchThreadID) {
  uint width, height;
  g_ArgbOutput.GetDimensions(width, height);
  if (id.x >= width || id.y >= height) return;
  g_ArgbOutput[id.xy] = ReadSource(id.xy);
}
