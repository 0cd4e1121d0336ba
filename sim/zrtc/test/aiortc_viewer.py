#!/usr/bin/python3
"""An outside viewer for the zrtc end-to-end tests, on aiortc.

Speaks JSON lines: writes {"type": "offer", "sdp": ...}; reads {"type": "answer", "sdp": ...},
then {"type": "candidate", "mid": ..., "index": ..., "candidate": ...} lines and finally
{"type": "done"}; answers {"type": "result", "frames": N, "echoed": M}. Every message that
arrives on "rtc" goes back unchanged; decoded VP8 frames are counted.

With --sendonly-by-default, a media section of the answer that names no direction is taken as
send-only: the legacy host drops "a=sendonly" from what it sends, and the viewers it serves read
such an answer that way.

With --ask-desktop, the viewer asks for the desktop as a real viewer does: once "rtc" opens it
signs in anonymously (a length-delimited control unit holding AuthMesg with anonymous_auth; the
host must offer anonymous logins, as with RtcAnonymousConnectionPolicy 1), then sends one
holding AddDesktopMediaStream (no audio), and it echoes nothing back; it pings every 10 s, as the
host ends a session whose viewer stays silent for 45 s. A {"type": "offer", "sdp": ...} line (the
host renegotiating, as it does to add the desktop's track) is answered with {"type": "answer",
"sdp": ...}. A {"type": "dump", "path": ...} line writes the last decoded frame's I420 planes
(Y, then U, then V, each without padding) to the path and answers {"type": "dumped", "width": W,
"height": H, "frames": N} (width and height 0 before the first frame).

Only loopback: the host addresses are 127.0.0.1 and there are no ICE servers (aiortc would add a
public STUN server otherwise).
"""
import asyncio
import json
import sys

import aioice.ice

aioice.ice.get_host_addresses = lambda *args, **kwargs: ["127.0.0.1"]

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.mediastreams import MediaStreamError  # noqa: E402
from aiortc.rtp import RtcpByePacket  # noqa: E402
from aiortc.rtcrtpreceiver import RTCRtpReceiver  # noqa: E402
from aiortc.sdp import candidate_from_sdp  # noqa: E402


# The host's engine sends an RTCP BYE each time it rebuilds a send stream (as it does while it
# applies a renegotiation, e.g. the one that adds the desktop's track) and goes on sending on the
# same SSRC; aiortc's receiver stops its decoder for good on any BYE, and would then drop every
# later frame. The receivers therefore never see a BYE: the session's end comes by signalling.
_handle_rtcp_packet = RTCRtpReceiver._handle_rtcp_packet


async def _handle_rtcp_packet_but_bye(self, packet):
    if not isinstance(packet, RtcpByePacket):
        await _handle_rtcp_packet(self, packet)


RTCRtpReceiver._handle_rtcp_packet = _handle_rtcp_packet_but_bye


def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


async def read_message(reader):
    line = await reader.readline()
    if not line:
        return {"type": "done"}
    return json.loads(line)


DIRECTIONS = ("a=sendrecv", "a=sendonly", "a=recvonly", "a=inactive")


def sendonly_by_default(sdp):
    sections = sdp.split("\r\nm=")
    for i in range(1, len(sections)):
        lines = sections[i].split("\r\n")
        if lines[0].split(" ")[0] in ("audio", "video") and not any(
            line in DIRECTIONS for line in lines
        ):
            ending = lines[-1] == ""
            lines = [line for line in lines if line] + ["a=sendonly"] + ([""] if ending else [])
            sections[i] = "\r\n".join(lines)
    return "\r\nm=".join(sections)


# ControlPeer { auth: AuthMesg { anonymous_auth: {} } }, preceded by its length as a varint.
ANONYMOUS_AUTH = bytes([0x04, 0x0A, 0x02, 0x32, 0x00])
# ControlPeer { desktop_client: DesktopClientMesg { add_media_stream: { with_audio: false } } },
# preceded by its length as a varint, as the host reads the control stream.
ADD_DESKTOP_MEDIA_STREAM = bytes([0x06, 0x12, 0x04, 0x12, 0x02, 0x10, 0x00])
# ControlPeer { ping: {} }, preceded by its length.
PING = bytes([0x02, 0x2A, 0x00])


def write_i420(frame, path):
    """Writes the planes of an aiortc VideoFrame as tightly packed I420; answers (w, h)."""
    planes = frame.reformat(format="yuv420p").to_ndarray()  # (h * 3 / 2) rows of w bytes
    with open(path, "wb") as out:
        out.write(planes.tobytes())
    return frame.width, frame.height


async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    counts = {"frames": 0, "echoed": 0}
    ask_desktop = "--ask-desktop" in sys.argv[1:]
    last = {"frame": None}

    channel = pc.createDataChannel("rtc")

    @channel.on("open")
    def on_open():
        if ask_desktop:
            channel.send(ANONYMOUS_AUTH)
            channel.send(ADD_DESKTOP_MEDIA_STREAM)

            async def ping():
                while channel.readyState == "open":
                    channel.send(PING)
                    await asyncio.sleep(10)

            asyncio.ensure_future(ping())

    @channel.on("message")
    def on_message(message):
        if ask_desktop:
            return
        channel.send(message)
        counts["echoed"] += 1

    @pc.on("track")
    def on_track(track):
        if track.kind != "video":
            return

        async def count_frames():
            try:
                while True:
                    last["frame"] = await track.recv()
                    counts["frames"] += 1
            except MediaStreamError:
                pass

        asyncio.ensure_future(count_frames())

    pc.addTransceiver("video", direction="recvonly")
    await pc.setLocalDescription(await pc.createOffer())
    send({"type": "offer", "sdp": pc.localDescription.sdp})

    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    while True:
        message = await read_message(reader)
        if message["type"] == "answer":
            sdp = message["sdp"]
            if "--sendonly-by-default" in sys.argv[1:]:
                sdp = sendonly_by_default(sdp)
            await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))
        elif message["type"] == "offer":
            await pc.setRemoteDescription(RTCSessionDescription(sdp=message["sdp"], type="offer"))
            await pc.setLocalDescription(await pc.createAnswer())
            send({"type": "answer", "sdp": pc.localDescription.sdp})
        elif message["type"] == "candidate":
            candidate = candidate_from_sdp(message["candidate"].split(":", 1)[1])
            candidate.sdpMid = message["mid"]
            candidate.sdpMLineIndex = message["index"]
            await pc.addIceCandidate(candidate)
        elif message["type"] == "dump":
            width, height = 0, 0
            if last["frame"] is not None:
                width, height = write_i420(last["frame"], message["path"])
            send({"type": "dumped", "width": width, "height": height, "frames": counts["frames"]})
        elif message["type"] == "done":
            break

    send({"type": "result", "frames": counts["frames"], "echoed": counts["echoed"]})
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
