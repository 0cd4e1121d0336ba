// Shared by the compute converters: the constants and the rotation mapping.

cbuffer Params : register(b0) {
  uint2 g_SourceDimensions;
  int g_Rotation;
  uint g_OutputFormat;  // 1 NV12, 2 AYUV, 0 otherwise; not read by the shaders
  float4 g_YConversionConstants;  // HDR path: x is the SDR white level
  float4 g_UConversionConstants;
  float4 g_VConversionConstants;
};

Texture2D<float4> g_InputRgb : register(t0);
SamplerState g_Sampler : register(s0);

// The source pixel shown at destination pixel `p` for the rotation (unsigned arithmetic: a
// pixel past the source wraps far outside and reads the border colour).
uint2 GetSourceCoord(uint2 p) {
  uint w = g_SourceDimensions.x;
  uint h = g_SourceDimensions.y;
  if (g_Rotation == 90) return uint2(p.y, h - 1 - p.x);
  if (g_Rotation == 180) return uint2(w - 1 - p.x, h - 1 - p.y);
  if (g_Rotation == 270) return uint2(w - 1 - p.y, p.x);
  return p;
}

float4 ReadSource(uint2 p) {
  float2 uv = (float2(GetSourceCoord(p)) + 0.5) / float2(g_SourceDimensions);
  return g_InputRgb.SampleLevel(g_Sampler, uv, 0);
}
