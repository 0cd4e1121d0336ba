#!/usr/bin/python3
"""The test viewer's outside WebRTC peer, on aiortc: the media and data-channel half of a viewer
whose signalling and control protocol the C++ side speaks.

JSON lines on standard input and output:
  out {"type": "offer", "sdp": ...}         the viewer's offer ("rtc" channel, video receive-only,
                                            with --offer-audio also audio both ways)
  in  {"type": "answer", "sdp": ...}        the host's answer
  in  {"type": "candidate", "mid", "index", "candidate"}
  in  {"type": "offer", "sdp": ...}         the host renegotiates; out {"type": "answer", "sdp": ...}
  in  {"type": "send", "data": base64}      bytes to send on "rtc"
  in  {"type": "stats"}                     out {"type": "stats", "frames": N, "fps": F, "width": W,
                                            "height": H, "codec": C, "tracks": [...]}: frames
                                            decoded, their rate since the first one, the last
                                            one's size and the codec it was decoded with
                                            ("video/VP8", "video/H264"; null before a frame)
  out {"type": "ice", "state": ...}, {"type": "open"}, {"type": "closed"},
      {"type": "message", "data": base64}, {"type": "track", "kind": ...},
      {"type": "error", "error": ...}
End of input closes the connection.

With --save-frame PATH the last decoded video frame is written to PATH, at most five times a
second and once more when the peer ends (written beside and renamed, so a reader never sees half
a frame): a PNG when PATH ends in ".png", else its I420 planes (Y, then U, then V, without
padding).

With --counter-log PATH each decoded video frame appends {"frame": ns, "counter": n} to PATH, and
the offer {"offer": ns} when it is sent: ns of the monotonic clock, n the counter the frame's band
shows (sim/host/testing/CounterBand.h) or -1 when it shows none.

With --offer-audio the offer also holds an audio section the viewer sends (silence) and receives,
as a viewer with a microphone offers it.

With --prefer-codec MIME (e.g. video/H264) the viewer lists that video codec first, the others
after it: in its offer (RTCRtpTransceiver.setCodecPreferences) and in its answers, also for a
video section the host's offer adds (aiortc applies a transceiver's preferences only to one the
viewer added itself).

With --sendonly-by-default, a media section of an answer that names no direction is taken as
send-only (the older stack drops "a=sendonly" from what it sends, and its viewers read it so).
With ZARN_SIM_VIEWER_NICE=N in the environment the viewer runs at nice N.

Only loopback or the namespace's private addresses: there are no ICE servers (aiortc would add a
public STUN server otherwise).
"""
import asyncio
import base64
import json
import os
import struct
import sys
import time
import zlib

import aioice.ice
import numpy

_host_addresses = aioice.ice.get_host_addresses


def _addresses(use_ipv4=True, use_ipv6=True):
    # Loopback as well: the host may listen there only.
    return ["127.0.0.1"] + [a for a in _host_addresses(use_ipv4, False) if a != "127.0.0.1"]


aioice.ice.get_host_addresses = _addresses

import aiortc.rtcpeerconnection  # noqa: E402
import aiortc.rtcrtpreceiver  # noqa: E402
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc import RTCRtpReceiver  # noqa: E402
from aiortc.codecs import is_rtx  # noqa: E402
from aiortc.mediastreams import AudioStreamTrack, MediaStreamError  # noqa: E402
from aiortc.sdp import candidate_from_sdp  # noqa: E402

# The codec of the decoder that gave the last picture: the receivers' decoder thread makes each
# decoder through get_decoder, which notes it here.
decoded = {"codec": None}
_get_decoder = aiortc.rtcrtpreceiver.get_decoder


def _noting_decoder(codec):
    decoder = _get_decoder(codec)
    decode = decoder.decode

    def decode_and_note(encoded_frame):
        pictures = decode(encoded_frame)
        if pictures:
            decoded["codec"] = codec.mimeType
        return pictures

    decoder.decode = decode_and_note
    return decoder


aiortc.rtcrtpreceiver.get_decoder = _noting_decoder

# --prefer-codec: the codecs both sides have, the preferred one (and its retransmission) first.
preferred_codec = {"mime": None}
_find_common_codecs = aiortc.rtcpeerconnection.find_common_codecs


def _common_codecs_preferred_first(local_codecs, remote_codecs):
    common = _find_common_codecs(local_codecs, remote_codecs)
    if not preferred_codec["mime"]:
        return common
    mime = {c.payloadType: c.mimeType.lower() for c in common}

    def later(codec):
        base = mime.get(codec.parameters.get("apt")) if is_rtx(codec) else codec.mimeType.lower()
        return base != preferred_codec["mime"]

    return sorted(common, key=later)  # stable: the order within each group stays


aiortc.rtcpeerconnection.find_common_codecs = _common_codecs_preferred_first

DIRECTIONS = ("a=sendrecv", "a=sendonly", "a=recvonly", "a=inactive")


def send(message):
    try:
        sys.stdout.write(json.dumps(message) + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        pass  # the viewer has gone; the peer ends with its input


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


def unique_extension_ids(sdp):
    """aiortc numbers each media section's header extensions from 1, so one id names different
    extensions in the bundled audio and video sections; a bundle must keep one meaning per id,
    and the host refuses an offer that does not. Renumbered as browsers do: one id per extension
    across the offer."""
    ids = {}
    lines = sdp.split("\r\n")
    for i, line in enumerate(lines):
        if line.startswith("a=extmap:"):
            rest = line.split(" ", 1)[1]
            uri = rest.split(" ")[0]
            if uri not in ids:
                ids[uri] = len(ids) + 1
            lines[i] = "a=extmap:%d %s" % (ids[uri], rest)
    return "\r\n".join(lines)


def without_fec_streams(sdp):
    """aiortc receives no forward error correction, and links a resend (RTX) stream to its media
    only in a section that names exactly two SSRCs: beside the host's FlexFEC stream every resent
    packet came from an "unknown SSRC" and was dropped, so each lost packet cost a key frame.
    The FlexFEC groups and their streams' SSRC lines are left out of the host's descriptions, as
    a viewer that cannot use them would ignore them."""
    lines = sdp.split("\r\n")
    fec = set()
    for line in lines:
        if line.startswith("a=ssrc-group:FEC-FR "):
            fec.update(line.split(" ")[2:])
    if not fec:
        return sdp
    kept = [
        line
        for line in lines
        if not line.startswith("a=ssrc-group:FEC-FR ")
        and not (line.startswith("a=ssrc:") and line[len("a=ssrc:") :].split(" ")[0] in fec)
    ]
    return "\r\n".join(kept)


def write_frame(frame, path):
    """Writes an aiortc VideoFrame to `path` through a file beside it: PNG (8-bit RGB) for a
    ".png" path, else tightly packed I420 planes."""
    if path.endswith(".png"):
        rgb = frame.to_ndarray(format="rgb24")
        height, width = rgb.shape[0], rgb.shape[1]
        rows = b"".join(b"\x00" + rgb[y].tobytes() for y in range(height))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

        data = (
            b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 6))
            + chunk(b"IEND", b"")
        )
    else:
        data = frame.reformat(format="yuv420p").to_ndarray().tobytes()
    partial = path + ".partial"
    with open(partial, "wb") as out:
        out.write(data)
    os.replace(partial, path)


# The counter band across the top of the host's screen (sim/host/testing/CounterBand.h): 16
# blocks, two bits each as one of four greys, white guards at both ends, the 16-bit counter and a
# 12-bit check of it between them. The greys in the BT.601 studio range the host encodes them in:
BAND_LEVELS = (16, 89, 162, 235)
BAND_BLOCKS = 16


def read_counter(frame):
    """The counter the frame's band shows; -1 when it shows none (or the check refuses it)."""
    if frame.format.name != "yuv420p":
        frame = frame.reformat(format="yuv420p")
    plane = frame.planes[0]
    rows = numpy.frombuffer(plane, numpy.uint8).reshape(-1, plane.line_size)
    # Rows well inside the 48-row band, also when the host scales the picture down.
    band = rows[12:20, : frame.width]
    digits = []
    for block in range(BAND_BLOCKS):
        x0 = block * frame.width // BAND_BLOCKS
        x1 = (block + 1) * frame.width // BAND_BLOCKS
        margin = (x1 - x0) // 4
        luma = float(band[:, x0 + margin : x1 - margin].mean())
        digit = min(range(4), key=lambda d: abs(BAND_LEVELS[d] - luma))
        if abs(BAND_LEVELS[digit] - luma) > 30:
            return -1
        digits.append(digit)
    if digits[0] != 3 or digits[-1] != 3:
        return -1
    value = 0
    for digit in digits[1:-1]:
        value = value << 2 | digit
    counter, check = value >> 12, value & 0xFFF
    if (((counter * 2654435761) & 0xFFFFFFFF) >> 20) & 0xFFF != check:
        return -1
    return counter


def with_candidate(sdp, message):
    text = message["candidate"]
    if not text.startswith("candidate:"):
        text = "candidate:" + text
    section = "a=mid:%s\r\n" % message.get("mid")
    at = sdp.find(section)
    if at < 0:
        return sdp
    at += len(section)
    return sdp[:at] + "a=" + text + "\r\n" + sdp[at:]


def apply_nice():
    """ZARN_SIM_VIEWER_NICE=N runs the viewer at nice N (its threads, the decoder's among them,
    inherit it), so that a benchmark on a busy machine measures the host rather than a viewer
    starved of the CPU; not allowed (no privilege), the viewer says so and keeps its own."""
    value = os.environ.get("ZARN_SIM_VIEWER_NICE")
    if not value:
        return
    try:
        os.setpriority(os.PRIO_PROCESS, 0, int(value))
    except (OSError, ValueError) as error:
        sys.stderr.write("viewer: nice %s not applied: %s\n" % (value, error))


async def main():
    apply_nice()
    directions = (
        sendonly_by_default if "--sendonly-by-default" in sys.argv[1:] else (lambda sdp: sdp)
    )

    def fix(sdp):
        return directions(without_fec_streams(sdp))

    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    arguments = sys.argv[1:]
    save_to = arguments[arguments.index("--save-frame") + 1] if "--save-frame" in arguments else None
    counter_log = (
        open(arguments[arguments.index("--counter-log") + 1], "a", buffering=1)
        if "--counter-log" in arguments
        else None
    )
    frames = {"count": 0, "first": None, "last": None, "width": 0, "height": 0, "frame": None}
    pending = {}
    tracks = []
    channel = pc.createDataChannel("rtc")

    @channel.on("open")
    def on_open():
        send({"type": "open"})

    @channel.on("close")
    def on_close():
        send({"type": "closed"})

    @channel.on("message")
    def on_message(message):
        if isinstance(message, str):
            message = message.encode()
        send({"type": "message", "data": base64.b64encode(message).decode()})

    @pc.on("iceconnectionstatechange")
    def on_ice():
        send({"type": "ice", "state": pc.iceConnectionState})

    @pc.on("track")
    def on_track(track):
        tracks.append(track.kind)
        send({"type": "track", "kind": track.kind})
        if track.kind != "video":
            return

        async def count_frames():
            saved = 0.0
            try:
                while True:
                    frame = await track.recv()
                    now = time.monotonic()
                    if counter_log:
                        decoded = time.monotonic_ns()
                        counter_log.write(
                            json.dumps({"frame": decoded, "counter": read_counter(frame)}) + "\n"
                        )
                    frames["count"] += 1
                    frames["first"] = frames["first"] or now
                    frames["last"] = now
                    frames["width"], frames["height"] = frame.width, frame.height
                    frames["frame"] = frame
                    if save_to and now - saved >= 0.2:
                        write_frame(frame, save_to)
                        saved = now
            except MediaStreamError:
                pass

        asyncio.ensure_future(count_frames())

    video = pc.addTransceiver("video", direction="recvonly")
    if "--prefer-codec" in arguments:
        preferred = arguments[arguments.index("--prefer-codec") + 1].lower()
        preferred_codec["mime"] = preferred
        codecs = RTCRtpReceiver.getCapabilities("video").codecs
        first = [c for c in codecs if c.mimeType.lower() == preferred]
        if not first:
            send({"type": "error", "error": "no video codec " + preferred})
        video.setCodecPreferences(first + [c for c in codecs if c not in first])
    if "--offer-audio" in sys.argv[1:]:
        pc.addTransceiver(AudioStreamTrack(), direction="sendrecv")
    await pc.setLocalDescription(await pc.createOffer())
    if counter_log:
        counter_log.write(json.dumps({"offer": time.monotonic_ns()}) + "\n")
    send({"type": "offer", "sdp": unique_extension_ids(pc.localDescription.sdp)})

    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    while True:
        line = await reader.readline()
        if not line:
            break
        try:
            message = json.loads(line)
            kind = message.get("type")
            if kind == "answer":
                # aiortc starts its checks with the candidates the answer holds: the answer waits
                # for the host's first candidate, which goes into it.
                answer = fix(message["sdp"])
                if "\r\na=candidate:" in answer:
                    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
                else:
                    pending["answer"] = answer
            elif kind == "offer":
                await pc.setRemoteDescription(
                    RTCSessionDescription(sdp=fix(message["sdp"]), type="offer")
                )
                await pc.setLocalDescription(await pc.createAnswer())
                send({"type": "answer", "sdp": pc.localDescription.sdp})
            elif kind == "candidate" and pending.get("answer"):
                answer = with_candidate(pending.pop("answer"), message)
                await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
            elif kind == "candidate":
                text = message["candidate"]
                if text.startswith("candidate:"):
                    text = text.split(":", 1)[1]
                candidate = candidate_from_sdp(text)
                candidate.sdpMid = message.get("mid")
                candidate.sdpMLineIndex = message.get("index")
                await pc.addIceCandidate(candidate)
            elif kind == "send":
                channel.send(base64.b64decode(message["data"]))
            elif kind == "stats":
                span = (frames["last"] or 0) - (frames["first"] or 0)
                send(
                    {
                        "type": "stats",
                        "frames": frames["count"],
                        "fps": round((frames["count"] - 1) / span, 2) if span > 0 else 0,
                        "width": frames["width"],
                        "height": frames["height"],
                        "codec": decoded["codec"],
                        "tracks": tracks,
                    }
                )
        except Exception as error:  # reported, the peer goes on
            send({"type": "error", "error": "%s: %s" % (type(error).__name__, error)})

    if save_to and frames["frame"] is not None:
        write_frame(frames["frame"], save_to)
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
