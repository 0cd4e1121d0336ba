// A private entry of the zrtc library for the older stack's layer only: not part of the public
// flat interface, and included by nothing else.
#pragma once

#include "zrtc/zrtc.h"

// fn(context): once per audio payload any audio receiver of `pc` takes in, on the receiving
// thread, before the payload goes on to its decoder unchanged. Applies to the receivers that
// exist now and to those that come later. Returns the registration (+1); releasing it stops
// the calls (and waits for one running on another thread).
typedef void (*ZRTC_Legacy_PeerConnection_OnAudioPayload)(void* context);
ZRTC_API void* ZRTC_Legacy_AddCallback_PeerConnection_OnAudioPayload(
    ZRTC_PeerConnectionOpaque* pc, void* context, ZRTC_Legacy_PeerConnection_OnAudioPayload fn);
