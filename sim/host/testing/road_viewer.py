#!/usr/bin/python3
"""The outside viewer of the host's end-to-end road test, on aiortc.

JSON lines on its pipes. Writes {"type": "offer", "sdp": ...} first, then as things happen:
{"type": "channel", "state": "open"} when the "rtc" channel opens, {"type": "rtc", "data": B64}
for every message the host sends on it, {"type": "answer", "sdp": ...} for every offer of the
host (its renegotiations), {"type": "track", "kind": K} for every track the host adds and
{"type": "frame", "kind": K} for the first frame received on it. Reads {"type": "answer"},
{"type": "candidate", "mid", "index", "candidate"}, {"type": "offer", "sdp"} (the host's),
{"type": "send", "data": B64} (one message on "rtc") and {"type": "done"}.

--address A: the one host address the viewer gathers (the test network's, not loopback, which
the host's engine ignores). --sendonly-by-default: a media section the host sends without a
direction is read as send-only (the legacy host drops "a=sendonly").
"""
import argparse
import asyncio
import base64
import json
import os
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import MediaStreamError
from aiortc.sdp import candidate_from_sdp

# The answer reading of the zrtc stand-in's viewer (its host-address choice is replaced below).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../zrtc/test"))
from aiortc_viewer import sendonly_by_default  # noqa: E402

def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--sendonly-by-default", action="store_true")
    options = parser.parse_args()
    aioice.ice.get_host_addresses = lambda *args, **kwargs: [options.address]

    def remote(sdp):
        return sendonly_by_default(sdp) if options.sendonly_by_default else sdp

    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    channel = pc.createDataChannel("rtc")

    @channel.on("open")
    def on_open():
        send({"type": "channel", "state": "open"})

    @channel.on("message")
    def on_message(message):
        if isinstance(message, str):
            message = message.encode()
        send({"type": "rtc", "data": base64.b64encode(message).decode()})

    @pc.on("track")
    def on_track(track):
        send({"type": "track", "kind": track.kind})

        async def first_frame():
            try:
                await track.recv()
                send({"type": "frame", "kind": track.kind})
            except MediaStreamError:
                pass

        asyncio.ensure_future(first_frame())

    pc.addTransceiver("video", direction="recvonly")
    await pc.setLocalDescription(await pc.createOffer())
    send({"type": "offer", "sdp": pc.localDescription.sdp})

    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    while True:
        line = await reader.readline()
        if not line:
            break
        message = json.loads(line)
        kind = message["type"]
        if kind == "answer":
            await pc.setRemoteDescription(
                RTCSessionDescription(sdp=remote(message["sdp"]), type="answer"))
        elif kind == "offer":
            await pc.setRemoteDescription(
                RTCSessionDescription(sdp=remote(message["sdp"]), type="offer"))
            await pc.setLocalDescription(await pc.createAnswer())
            send({"type": "answer", "sdp": pc.localDescription.sdp})
        elif kind == "candidate":
            candidate = candidate_from_sdp(message["candidate"].split(":", 1)[1])
            candidate.sdpMid = message["mid"]
            candidate.sdpMLineIndex = message["index"]
            await pc.addIceCandidate(candidate)
        elif kind == "send":
            channel.send(base64.b64decode(message["data"]))
        elif kind == "done":
            break

    await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
