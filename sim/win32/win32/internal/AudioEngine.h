#pragma once

// The audio engine behind the endpoints' audio clients. The platform's runs as a service; the
// stand-in's lives in the driver frameworks' stand-in (it streams to the endpoint's driver),
// which sets it in the processes that play (wdk::sim::StartAudioEngine).

#include <string>

#include "win32/Audio.h"

namespace win32::detail {

// Makes an audio client for the render endpoint `endpointId`, answering `iid`.
using AudioClientMaker = HRESULT (*)(const std::string& endpointId, const IID& iid, void** object);

// The process's engine from now on; null: none (activation answers
// AUDCLNT_E_SERVICE_NOT_RUNNING).
void SetAudioEngine(AudioClientMaker maker);

}  // namespace win32::detail
