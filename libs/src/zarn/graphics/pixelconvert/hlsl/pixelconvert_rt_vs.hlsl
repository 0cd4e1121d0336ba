// One triangle covering the viewport, without vertex buffers; the texture coordinate carries
// the rotation.
cbuffer Constants : register(b0) {
  int g_Rotation;
  int3 g_Reserved;
};

struct VSOutput {
  float4 position : SV_Position;
  float2 texcoord : TEXCOORD0;
};

VSOutput VSMain(uint id : SV_VertexID) {
  VSOutput output;
  float2 uv = float2((id << 1) & 2, id & 2);
  output.position = float4(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0, 0.0, 1.0);
  if (g_Rotation == 90) output.texcoord = float2(uv.y, 1.0 - uv.x);
  else if (g_Rotation == 180) output.texcoord = float2(1.0 - uv.x, 1.0 - uv.y);
  else if (g_Rotation == 270) output.texcoord = float2(1.0 - uv.y, uv.x);
  else output.texcoord = uv;
  return output;
}
