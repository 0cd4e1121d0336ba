// Copies the sampled source texel, alpha included.
Texture2D<float4> g_InputTexture : register(t0);
SamplerState g_Sampler : register(s0);

float4 PSMain(float4 position : SV_Position, float2 texcoord : TEXCOORD0) : SV_Target {
  return g_InputTexture.Sample(g_Sampler, texcoord);
}
