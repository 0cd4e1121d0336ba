#!/usr/bin/python3
"""An outside viewer on aiortc that pushes bytes through one data channel and checks the echo.

Usage: aiortc_tunnel_viewer.py LABEL BYTES. Speaks JSON lines: writes {"type": "offer", ...};
reads {"type": "answer", "sdp": ...} and {"type": "candidate", ...} lines; once the channel
opens, sends BYTES pseudo-random bytes on it and, when as many came back, writes
{"type": "result", "bytes": N, "intact": true|false}. Only loopback addresses are used.
"""
import asyncio
import json
import random
import sys

import aioice.ice

aioice.ice.get_host_addresses = lambda *args, **kwargs: ["127.0.0.1"]

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.sdp import candidate_from_sdp  # noqa: E402

CHUNK = 16384


def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


async def main():
    label = sys.argv[1]
    total = int(sys.argv[2])
    payload = random.Random(47).randbytes(total)
    received = bytearray()
    done = asyncio.Event()

    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    channel = pc.createDataChannel(label)

    @channel.on("open")
    def on_open():
        for at in range(0, total, CHUNK):
            channel.send(payload[at:at + CHUNK])

    @channel.on("message")
    def on_message(message):
        received.extend(message if isinstance(message, bytes) else message.encode())
        if len(received) >= total:
            done.set()

    await pc.setLocalDescription(await pc.createOffer())
    send({"type": "offer", "sdp": pc.localDescription.sdp})

    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    async def read_signals():
        while True:
            line = await reader.readline()
            if not line:
                return
            message = json.loads(line)
            if message["type"] == "answer":
                await pc.setRemoteDescription(
                    RTCSessionDescription(sdp=message["sdp"], type="answer"))
            elif message["type"] == "candidate":
                candidate = candidate_from_sdp(message["candidate"].split(":", 1)[1])
                candidate.sdpMid = message["mid"]
                candidate.sdpMLineIndex = message["index"]
                await pc.addIceCandidate(candidate)

    signals = asyncio.ensure_future(read_signals())
    await done.wait()
    send({"type": "result", "bytes": len(received), "intact": bytes(received) == payload})
    signals.cancel()
    await pc.close()


asyncio.run(main())
