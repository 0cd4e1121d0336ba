#!/usr/bin/python3
"""An outside viewer for the zrtc end-to-end tests, on aiortc.

Speaks JSON lines: writes {"type": "offer", "sdp": ...}; reads {"type": "answer", "sdp": ...},
then {"type": "candidate", "mid": ..., "index": ..., "candidate": ...} lines and finally
{"type": "done"}; answers {"type": "result", "frames": N, "echoed": M}. Every message that
arrives on "rtc" goes back unchanged; decoded VP8 frames are counted.

With --sendonly-by-default, a media section of the host's answer or offer that names no direction
is taken as send-only: the legacy host drops "a=sendonly" from what it sends, and the viewers it
serves read such a description that way (aiortc would fail to answer a later offer holding a
section without a direction).

Its offers and answers leave out the audio level extension (see without_audio_level); with
--keep-extension-ids the offer goes out as aiortc numbers it, one id with two meanings in the
bundle, which the host refuses.

With --ask-desktop, the viewer asks for the desktop as a real viewer does: once "rtc" opens it
signs in anonymously (a length-delimited control unit holding AuthMesg with anonymous_auth; the
host must offer anonymous logins, as with RtcAnonymousConnectionPolicy 1), then sends one
holding AddDesktopMediaStream (no audio), and it echoes nothing back; it pings every 10 s, as the
host ends a session whose viewer stays silent for 45 s. A {"type": "offer", "sdp": ...} line (the
host renegotiating, as it does to add the desktop's track) is answered with {"type": "answer",
"sdp": ...}. A {"type": "dump", "path": ...} line writes the last decoded frame's I420 planes
(Y, then U, then V, each without padding) to the path and answers {"type": "dumped", "width": W,
"height": H, "frames": N} (width and height 0 before the first frame).

With --ask-desktop, these add to the viewer (each line they answer comes on its own):
- --input: {"type": "text", "text": ...} types the text (TextEvent), {"type": "key", "usage": U}
  presses and releases the key of USB usage U, {"type": "click", "x": X, "y": Y} moves to the
  partner point and clicks the left button, each as the host reads DesktopClientMesg.input.
- --clipboard: text the host announces is asked for and reported as {"type": "clipboard", "text":
  ...}; {"type": "copy", "text": ...} announces the viewer's text, sent when the host asks for it.
- --pointer-updates: once the host has sent its displays, asks for pointer updates with positions; reports each
  PointerUpdateMesg.Changed as {"type": "pointer"} with the fields it holds ("id", "x", "y",
  "visible"), asks for the picture of every new id and reports it as {"type": "pointer-image",
  "id": ..., "hotspot": [X, Y], "width": W, "height": H, "format": F, "scale_percent": S,
  "data": hex of the pixel bytes}. Asking is reported as {"type": "pointer-asked",
  "after_displays": whether the displays had arrived}.
- --pointer-updates-early: the same, but asked as soon as the host reports the viewer's rights
  (signed in), before a desktop proxy serves the session. (Asked with the sign-in itself, the
  request would be dropped: before authentication the host keeps only the sign-in, the peer
  description, pings, compression and the desktop stream request.)
- --audio PATH: asks for the desktop with its audio, sends a 440 Hz tone on an audio track of
  its own and writes the host's audio to PATH as 16-bit mono PCM at 8 kHz; {"type": "audio"} is
  answered with {"type": "audio", "codec": the first audio codec of the host's last description
  (e.g. "PCMU/8000"), "samples": the samples written so far}; {"type": "quiet"} stops sending
  audio packets altogether (the viewer's microphone muted) and {"type": "tone"} sends again.
- --usb: every USB redirection payload the host sends (ControlPeer field 23, its data) is
  reported as {"type": "usb", "data": hex of the payload}; {"type": "usb", "data": hex} sends
  that payload to the host.
- --no-sign-in: the viewer does not sign in; whoever runs the test's service authenticates the
  connection (e.g. with rights of its choosing).
- Any of them reports the first display configuration the host sends as {"type":
  "display-config"}: the desktop proxy serves the session from then on.

Only loopback: the host addresses are 127.0.0.1 and there are no ICE servers (aiortc would add a
public STUN server otherwise).
"""
import asyncio
import fractions
import json
import math
import sys
import time

import aioice.ice

aioice.ice.get_host_addresses = lambda *args, **kwargs: ["127.0.0.1"]

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.mediastreams import AudioStreamTrack, MediaStreamError  # noqa: E402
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
ADD_DESKTOP_WITH_AUDIO = bytes([0x06, 0x12, 0x04, 0x12, 0x02, 0x10, 0x01])
# ControlPeer { ping: {} }, preceded by its length.
PING = bytes([0x02, 0x2A, 0x00])


# The control stream in the host's wire format, written and read by hand (its schemas are not
# compiled for Python here): varints, keys and length-delimited fields are all the viewer needs.
def varint(value):
    value &= (1 << 64) - 1  # negative int32 values go as ten bytes, as protobuf writes them
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if not value:
            out.append(byte)
            return bytes(out)
        out.append(byte | 0x80)


def read_varint(data, at):
    """(value, next position); IndexError when `data` ends inside the varint."""
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


def pb_int(field, value):
    return varint(field << 3) + varint(value)


def pb_bytes(field, payload):
    return varint(field << 3 | 2) + varint(len(payload)) + payload


def pb_fields(data):
    """{field number: [values]}: ints for varints, bytes for everything else."""
    fields, at = {}, 0
    while at < len(data):
        key, at = read_varint(data, at)
        wire = key & 7
        if wire == 0:
            value, at = read_varint(data, at)
        elif wire == 2:
            size, at = read_varint(data, at)
            value, at = data[at : at + size], at + size
        elif wire in (1, 5):
            size = 8 if wire == 1 else 4
            value, at = data[at : at + size], at + size
        else:
            raise ValueError("unsupported wire type %d" % wire)
        fields.setdefault(key >> 3, []).append(value)
    return fields


def pb_int32(fields, field, default=0):
    value = fields.get(field, [default])[-1]
    return value - (1 << 64) if value >= 1 << 63 else value


def desktop_client_unit(part_field, part):
    """ControlPeer { desktop_client { <part_field>: part } }, preceded by its length."""
    unit = pb_bytes(2, pb_bytes(part_field, part))
    return varint(len(unit)) + unit


class HostControl:
    """Splits what the host writes on "rtc" into its length-delimited control units and hands each
    part of a DesktopServerMesg to the handler of its field number."""

    def __init__(self):
        self.buffer = b""
        self.handlers = {}
        # Called with each AuthMesg the host sends (ControlPeer field 1), e.g. its access report.
        self.auth_handlers = []
        # Called with the payload of each other ControlPeer field, by field number.
        self.peer_handlers = {}

    def feed(self, data):
        self.buffer += data
        while True:
            try:
                size, at = read_varint(self.buffer, 0)
            except IndexError:
                return
            if len(self.buffer) < at + size:
                return
            unit, self.buffer = self.buffer[at : at + size], self.buffer[at + size :]
            fields = pb_fields(unit)
            for auth in fields.get(1, []):
                for handler in list(self.auth_handlers):
                    handler(auth)
            for field, handler in self.peer_handlers.items():
                for value in fields.get(field, []):
                    handler(value)
            for server in fields.get(6, []):
                for field, values in pb_fields(server).items():
                    for value in values:
                        if field in self.handlers:
                            self.handlers[field](value)


def report_display_config(host, on_displays):
    """Reports the host's first display configuration, then runs `on_displays`."""

    def on_config(_):
        send({"type": "display-config"})
        del host.handlers[2]
        for start in on_displays:
            start()

    host.handlers[2] = on_config


def send_input(channel, commands):
    """--input: DesktopClientMesg.input (field 1) from the test's lines."""

    def event(field, body):
        channel.send(desktop_client_unit(1, pb_bytes(field, body)))

    def text(message):
        event(3, pb_bytes(1, message["text"].encode()))

    def key(message):
        for pressed in (1, 0):
            event(2, pb_int(2, pressed) + pb_int(3, message["usage"]))

    def click(message):
        event(1, pb_int(1, message["x"]) + pb_int(2, message["y"]))
        for pressed in (1, 0):
            event(1, pb_int(5, 1) + pb_int(6, pressed))  # MouseButtonLeft

    commands.update(text=text, key=key, click=click)


def sync_clipboard(channel, host, commands):
    """--clipboard: text both ways as ClipboardMesg (DesktopClientMesg field 3 to the host,
    DesktopServerMesg field 1 from it); only type 1, UTF-8 text."""
    copied = {"text": None}

    def clipboard(body):
        return desktop_client_unit(3, body)

    def from_host(data):
        message = pb_fields(data)
        for available in message.get(1, []):
            types = pb_fields(available).get(1, [])
            # A packed list arrives as one bytes value.
            types = [t for v in types for t in (list(v) if isinstance(v, bytes) else [v])]
            if 1 in types:
                channel.send(clipboard(pb_bytes(2, pb_int(1, 1))))
        for request in message.get(2, []):
            if pb_int32(pb_fields(request), 1) == 1 and copied["text"] is not None:
                content = pb_int(1, 1) + pb_bytes(2, copied["text"].encode())
                channel.send(clipboard(pb_bytes(3, content)))
        for content in message.get(3, []):
            fields = pb_fields(content)
            if pb_int32(fields, 1) == 1:
                text = fields.get(2, [b""])[-1].decode("utf-8", "replace")
                send({"type": "clipboard", "text": text})

    def copy(message):
        copied["text"] = message["text"]
        channel.send(clipboard(pb_bytes(1, pb_int(1, 1))))

    host.handlers[1] = from_host
    commands["copy"] = copy


def follow_pointer(channel, host, on_displays, early):
    """--pointer-updates: PointerUpdatesRequest (DesktopClientMesg field 5) out, PointerUpdateMesg
    (DesktopServerMesg field 3) in. With `early` the request goes as soon as the host reports the
    viewer's rights, before any desktop serves the session."""
    asked = set()
    displays = {"seen": False}

    def point(data):
        fields = pb_fields(data)
        return pb_int32(fields, 1), pb_int32(fields, 2)

    def request(body):
        channel.send(desktop_client_unit(5, body))

    def from_host(data):
        update = pb_fields(data)
        for changed in update.get(1, []):
            fields = pb_fields(changed)
            report = {"type": "pointer"}
            if 1 in fields:
                report["id"] = fields[1][-1].decode()
                if report["id"] not in asked:
                    asked.add(report["id"])
                    request(pb_bytes(2, fields[1][-1]))
            if 2 in fields:
                report["x"], report["y"] = point(fields[2][-1])
            if 3 in fields:
                report["visible"] = bool(fields[3][-1])
            send(report)
        for picture in update.get(2, []):
            fields = pb_fields(picture)
            image = pb_fields(fields.get(3, [b""])[-1])
            width, height = point(image.get(1, [b""])[-1])
            send(
                {
                    "type": "pointer-image",
                    "id": fields.get(1, [b""])[-1].decode(),
                    "hotspot": list(point(fields.get(2, [b""])[-1])),
                    "width": width,
                    "height": height,
                    "format": pb_int32(image, 2),
                    "scale_percent": pb_int32(image, 4),
                    "data": image.get(3, [b""])[-1].hex(),
                }
            )

    def ask():
        request(pb_int(1, 1) + pb_int(3, 1))
        send({"type": "pointer-asked", "after_displays": displays["seen"]})

    def seen_displays():
        displays["seen"] = True
        if not early:
            ask()

    def on_rights(auth):
        # The first report of a non-zero access mask: signed in.
        if pb_int32(pb_fields(auth), 4) != 0:
            host.auth_handlers.remove(on_rights)
            ask()

    host.handlers[3] = from_host
    # Asked once the desktop is shown, as a viewer that draws the pointer over it does, or, when
    # early, once signed in.
    on_displays.append(seen_displays)
    if early:
        host.auth_handlers.append(on_rights)


def redirect_usb(channel, host, commands):
    """--usb: UsbRedirector (ControlPeer field 23) payloads both ways, as hex."""

    def from_host(redirector):
        send({"type": "usb", "data": pb_fields(redirector).get(1, [b""])[-1].hex()})

    def to_host(message):
        unit = pb_bytes(23, pb_bytes(1, bytes.fromhex(message["data"])))
        channel.send(varint(len(unit)) + unit)

    host.peer_handlers[23] = from_host
    commands["usb"] = to_host


class ToneTrack(AudioStreamTrack):
    """A sine tone in 20 ms frames of 16-bit mono at 8 kHz, paced in real time."""

    RATE = 8000

    def __init__(self, frequency):
        super().__init__()
        self.frequency = frequency
        self.sent = 0
        self.start = None
        self.speaking = asyncio.Event()
        self.speaking.set()

    async def recv(self):
        import av  # noqa: E402 (aiortc brings it)

        if self.readyState != "live":
            raise MediaStreamError
        samples = self.RATE // 50
        if not self.speaking.is_set():
            # No frame, so no packet, until the tone is asked for again; the pace restarts then.
            await self.speaking.wait()
            self.start = time.time() - self.sent / self.RATE
        if self.start is None:
            self.start = time.time()
        else:
            await asyncio.sleep(self.start + self.sent / self.RATE - time.time())
        frame = av.AudioFrame(format="s16", layout="mono", samples=samples)
        wave = bytearray()
        for n in range(self.sent, self.sent + samples):
            value = int(12000 * math.sin(2 * math.pi * self.frequency * n / self.RATE))
            wave += value.to_bytes(2, "little", signed=True)
        frame.planes[0].update(bytes(wave))
        frame.pts = self.sent
        frame.sample_rate = self.RATE
        frame.time_base = fractions.Fraction(1, self.RATE)
        self.sent += samples
        return frame


def exchange_audio(pc, path, commands):
    """--audio PATH: the tone out, the host's audio into PATH."""
    import av  # noqa: E402 (aiortc brings it)

    tone = ToneTrack(440)
    pc.addTransceiver(tone, direction="sendrecv")
    written = {"samples": 0}

    def on_track(track):
        async def record():
            resampler = av.AudioResampler(format="s16", layout="mono", rate=ToneTrack.RATE)
            with open(path, "wb") as out:
                try:
                    while True:
                        for frame in resampler.resample(await track.recv()):
                            data = frame.to_ndarray().tobytes()
                            out.write(data)
                            out.flush()
                            written["samples"] += len(data) // 2
                except MediaStreamError:
                    pass

        asyncio.ensure_future(record())

    def codec():
        sdp = pc.remoteDescription.sdp if pc.remoteDescription else ""
        for section in sdp.split("\r\nm=")[1:]:
            lines = section.split("\r\n")
            if not lines[0].startswith("audio "):
                continue
            first = lines[0].split(" ")[3] if len(lines[0].split(" ")) > 3 else ""
            for line in lines:
                if line.startswith("a=rtpmap:%s " % first):
                    return line.split(" ", 1)[1]
        return ""

    def report(_):
        send({"type": "audio", "codec": codec(), "samples": written["samples"]})

    commands["audio"] = report
    commands["quiet"] = lambda _: tone.speaking.clear()
    commands["tone"] = lambda _: tone.speaking.set()
    return on_track


def without_audio_level(sdp):
    """aiortc gives header extension id 2 to abs-send-time in its video section and to the audio
    level in its audio section; the host refuses an offer that gives one id two meanings in its
    bundle (its engine keeps one meaning per id there). The audio level is not needed here."""
    return "\r\n".join(line for line in sdp.split("\r\n") if "ssrc-audio-level" not in line)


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
    host, commands, on_displays, audio = HostControl(), {}, [], {}
    report_display_config(host, on_displays)
    if "--pointer-updates" in sys.argv[1:] or "--pointer-updates-early" in sys.argv[1:]:
        follow_pointer(channel, host, on_displays, "--pointer-updates-early" in sys.argv[1:])
    if "--input" in sys.argv[1:]:
        send_input(channel, commands)
    if "--clipboard" in sys.argv[1:]:
        sync_clipboard(channel, host, commands)
    if "--usb" in sys.argv[1:]:
        redirect_usb(channel, host, commands)

    @channel.on("open")
    def on_open():
        if ask_desktop:
            if "--no-sign-in" not in sys.argv[1:]:
                channel.send(ANONYMOUS_AUTH)
            channel.send(ADD_DESKTOP_MEDIA_STREAM if not audio else ADD_DESKTOP_WITH_AUDIO)

            async def ping():
                while channel.readyState == "open":
                    channel.send(PING)
                    await asyncio.sleep(10)

            asyncio.ensure_future(ping())

    @channel.on("message")
    def on_message(message):
        if ask_desktop:
            host.feed(message if isinstance(message, bytes) else message.encode())
            return
        channel.send(message)
        counts["echoed"] += 1

    @pc.on("track")
    def on_track(track):
        if track.kind == "audio" and audio:
            audio["record"](track)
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
    if "--audio" in sys.argv[1:]:
        path = sys.argv[sys.argv.index("--audio") + 1]
        audio["record"] = exchange_audio(pc, path, commands)
    await pc.setLocalDescription(await pc.createOffer())
    offer = pc.localDescription.sdp
    if "--keep-extension-ids" not in sys.argv[1:]:
        offer = without_audio_level(offer)
    send({"type": "offer", "sdp": offer})

    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    fix = sendonly_by_default if "--sendonly-by-default" in sys.argv[1:] else (lambda sdp: sdp)
    while True:
        message = await read_message(reader)
        if message["type"] == "answer":
            await pc.setRemoteDescription(
                RTCSessionDescription(sdp=fix(message["sdp"]), type="answer")
            )
        elif message["type"] == "offer":
            await pc.setRemoteDescription(
                RTCSessionDescription(sdp=fix(message["sdp"]), type="offer")
            )
            await pc.setLocalDescription(await pc.createAnswer())
            send({"type": "answer", "sdp": without_audio_level(pc.localDescription.sdp)})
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
        elif message["type"] in commands:
            commands[message["type"]](message)
        elif message["type"] == "done":
            break

    send({"type": "result", "frames": counts["frames"], "echoed": counts["echoed"]})
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
