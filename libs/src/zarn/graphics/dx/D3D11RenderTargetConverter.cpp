/*
 * Rotates one texture into another by drawing on the GPU, with a plain resource copy when the
 * rotation is 0. Init builds the shaders, constant buffer, sampler and query once; Rotate then
 * makes fresh views of its two textures, writes the angle into the constant buffer and draws. Init
 * has to succeed before Rotate can do anything. The work goes through the device's immediate
 * context and is only queued there, so a caller that needs the finished pixels follows Rotate with
 * WaitForCompletion.
 */
#include "zarn/graphics/dx/D3D11RenderTargetConverter.h"

#include <cstring>

#include "zarn/graphics/dx/ConverterCommon.h"
#include "zarn/graphics/dx/PixelConvertShaders.h"

namespace zarn {

D3D11RenderTargetConverter::D3D11RenderTargetConverter(const LogComponentPtr& ownerLog)
    : log_(ownerLog ? ownerLog->CreateSubComponent("pc_rt")
                    : Logger::Instance()->CreateComponent("pc_rt", {})) {}

// Releases in the reverse of the declaration order, with the device last because the other objects
// were made from it.
D3D11RenderTargetConverter::~D3D11RenderTargetConverter() {
  query_.Reset();
  sampler_.Reset();
  constants_.Reset();
  pixelShader_.Reset();
  vertexShader_.Reset();
  context_.Reset();
  device_.Reset();
}

// Stops at the first object that cannot be made; those made before it stay in their members.
// ReleaseAndGetAddressOf drops an older object first, so a repeated Init does not leak.
bool D3D11RenderTargetConverter::Init(dx::ID3D11Device* device) {
  if (!device) {
    log_->Log(Logger::Error, "Init failed: Invalid device.");
    return false;
  }
  device_ = device;
  const std::string& vs = pixelconvert::ShaderBytecode(pixelconvert::kRotateVertexShader);
  dx::HRESULT hr = device->CreateVertexShader(vs.data(), vs.size(), nullptr,
                                              vertexShader_.ReleaseAndGetAddressOf());
  if (dx::FAILED(hr)) {
    log_->Log(Logger::Error, "Failed to create vertex shader. HR={}", hr);
    return false;
  }
  const std::string& ps = pixelconvert::ShaderBytecode(pixelconvert::kRotatePixelShader);
  hr = device->CreatePixelShader(ps.data(), ps.size(), nullptr,
                                 pixelShader_.ReleaseAndGetAddressOf());
  if (dx::FAILED(hr)) {
    log_->Log(Logger::Error, "Failed to create pixel shader. HR={}", hr);
    return false;
  }
  // Direct3D takes constant buffers only in multiples of 16 bytes, though the angle fills just 4.
  // Dynamic usage with CPU write access is what the WRITE_DISCARD map in Rotate requires.
  const dx::D3D11_BUFFER_DESC bufferDesc{
      16, dx::D3D11_USAGE_DYNAMIC, dx::D3D11_BIND_CONSTANT_BUFFER, dx::D3D11_CPU_ACCESS_WRITE, 0,
      0};
  hr = device->CreateBuffer(&bufferDesc, nullptr, constants_.ReleaseAndGetAddressOf());
  if (dx::FAILED(hr)) {
    log_->Log(Logger::Error, "Failed to create constant buffer. HR={}", hr);
    return false;
  }
  hr = CreateBorderSampler(device, dx::D3D11_FILTER_MIN_MAG_MIP_POINT,
                           sampler_.ReleaseAndGetAddressOf());
  if (dx::FAILED(hr)) {
    log_->Log(Logger::Error, "Failed to create sampler state. HR={}", hr);
    return false;
  }
  hr = CreateEventQuery(device, query_.ReleaseAndGetAddressOf());
  if (dx::FAILED(hr)) {
    log_->Log(Logger::Error, "Failed to create event query. HR={}", hr);
    return false;
  }
  // Taken last, so that after a failed first Init the context is still null and Rotate refuses to
  // run.
  device->GetImmediateContext(context_.ReleaseAndGetAddressOf());
  return true;
}

bool D3D11RenderTargetConverter::Rotate(dx::ID3D11Texture2D* source,
                                        dx::ID3D11Texture2D* destination, int32_t rotation) {
  if (!source || !destination) {
    log_->Log(Logger::Error, "Rotate failed: null texture.");
    return false;
  }
  if (!context_) return false;  // Init has not succeeded: there is nothing to draw with
  if (rotation == 0) {
    // CopyResource needs equal sizes and compatible formats and reports no result, so true means
    // only that the copy was queued.
    context_->CopyResource(destination, source);
    return true;
  }
  dx::D3D11_TEXTURE2D_DESC destinationDesc{}, sourceDesc{};
  destination->GetDesc(&destinationDesc);
  source->GetDesc(&sourceDesc);

  // View creation fails unless the source was made with the shader resource bind flag and the
  // destination with the render target one. Both views cover mip 0 only.
  dx::D3D11_SHADER_RESOURCE_VIEW_DESC srvDesc{};
  srvDesc.Format = sourceDesc.Format;
  srvDesc.ViewDimension = dx::D3D11_SRV_DIMENSION_TEXTURE2D;
  srvDesc.Texture2D = {0, 1};
  dx::ComPtr<dx::ID3D11ShaderResourceView> srv;
  dx::HRESULT hr = device_->CreateShaderResourceView(source, &srvDesc, srv.GetAddressOf());
  if (dx::FAILED(hr)) {
    log_->Log(Logger::Error, "Failed to create source SRV. HR={}", hr);
    return false;
  }
  dx::D3D11_RENDER_TARGET_VIEW_DESC rtvDesc{};
  rtvDesc.Format = destinationDesc.Format;
  rtvDesc.ViewDimension = dx::D3D11_RTV_DIMENSION_TEXTURE2D;
  rtvDesc.Texture2D = {0};
  dx::ComPtr<dx::ID3D11RenderTargetView> rtv;
  hr = device_->CreateRenderTargetView(destination, &rtvDesc, rtv.GetAddressOf());
  if (dx::FAILED(hr)) {
    log_->Log(Logger::Error, "Failed to create dest RTV. HR={}", hr);
    return false;
  }
  // Sized from the destination, since a quarter turn swaps the sides: a 1920x1080 source turned by
  // 90 fills a 1080x1920 target.
  const dx::D3D11_VIEWPORT viewport{0.0f,
                                    0.0f,
                                    static_cast<float>(destinationDesc.Width),
                                    static_cast<float>(destinationDesc.Height),
                                    0.0f,
                                    1.0f};
  context_->RSSetViewports(1, &viewport);

  dx::D3D11_MAPPED_SUBRESOURCE mapped{};
  // Discarding hands out fresh memory, so an earlier draw still waiting on the GPU keeps its own
  // angle.
  hr = context_->Map(constants_.Get(), 0, dx::D3D11_MAP_WRITE_DISCARD, 0, &mapped);
  if (dx::FAILED(hr)) {
    log_->Log(Logger::Error, "Failed to map constant buffer. HR={}", hr);
    return false;
  }
  // Discarded memory has undefined contents, so all 16 bytes are written, zeros after the angle.
  uint8_t constants[16] = {};
  std::memcpy(constants, &rotation, 4);
  std::memcpy(mapped.pData, constants, sizeof constants);
  context_->Unmap(constants_.Get(), 0);

  dx::ID3D11RenderTargetView* targets[] = {rtv.Get()};
  context_->OMSetRenderTargets(1, targets, nullptr);
  context_->VSSetShader(vertexShader_.Get(), nullptr, 0);
  context_->PSSetShader(pixelShader_.Get(), nullptr, 0);
  dx::ID3D11Buffer* buffers[] = {constants_.Get()};
  context_->VSSetConstantBuffers(0, 1, buffers);
  dx::ID3D11SamplerState* samplers[] = {sampler_.Get()};
  context_->PSSetSamplers(0, 1, samplers);
  dx::ID3D11ShaderResourceView* views[] = {srv.Get()};
  context_->PSSetShaderResources(0, 1, views);
  // No vertex buffer is read: the vertex shader has to derive the three corners from the vertex
  // index.
  context_->IASetInputLayout(nullptr);
  context_->IASetPrimitiveTopology(dx::D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  context_->Draw(3, 0);

  // Direct3D does not let a texture be shader input and render target at once, so both are unbound
  // for the next user of them. The shaders, sampler, viewport and topology stay set on the
  // context.
  dx::ID3D11RenderTargetView* noTargets[] = {nullptr};
  context_->OMSetRenderTargets(1, noTargets, nullptr);
  dx::ID3D11ShaderResourceView* noViews[] = {nullptr};
  context_->PSSetShaderResources(0, 1, noViews);
  return true;
}

void D3D11RenderTargetConverter::WaitForCompletion() {
  WaitForGpu(context_.Get(), query_.Get(), *log_);
}

}  // namespace zarn
