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
                                            "height": H, "codec": C, "dropped": D, "tracks": [...]}:
                                            frames decoded, their rate since the first one, the
                                            last one's size, the codec it was decoded with
                                            ("video/VP8", "video/H264"; null before a frame) and
                                            the frames left undecoded because decoding fell
                                            behind
  out {"type": "ice", "state": ...}, {"type": "open"}, {"type": "closed"},
      {"type": "message", "data": base64}, {"type": "track", "kind": ...},
      {"type": "error", "error": ...}
End of input closes the connection.

Video is decoded in a process of its own, never on the event loop's process: the loop answers the
host's connectivity checks and data channel at once however slow decoding is. When decoding falls
about two seconds behind, the frames up to the next key frame are dropped and a key frame is asked
for. Audio is received and not decoded, unless it is recorded (--audio-out).

With --save-frame PATH the last decoded video frame is written to PATH, at most five times a
second and once more when the peer ends (written beside and renamed, so a reader never sees half
a frame): a PNG when PATH ends in ".png", else its I420 planes (Y, then U, then V, without
padding).

With --counter-log PATH each decoded video frame appends {"frame": ns, "arrived": ns, "counter": n}
to PATH, and the offer {"offer": ns} when it is sent: "frame" when it was decoded, "arrived" when
the last of its packets reached the viewer (aiortc's jitter buffer hands a frame on only once a
packet of the next one arrives, so a sender's frame rate would otherwise count as latency), both
ns of the monotonic clock; n the counter the frame's band shows (sim/host/testing/CounterBand.h)
or -1 when it shows none.

With --vp8-from HOST:PORT the viewer takes no WebRTC connection: it connects to HOST:PORT over
TCP and decodes the VP8 frames it reads there, each a 4-byte big-endian length and the frame, as
it decodes a connection's video (same decoding process, same --counter-log lines, "arrived" when
the frame's last byte was read), until the sender closes. A road benchmark's shortest path.

With --audio-out PATH the audio track received is decoded and recorded to PATH as a WAV file
(16-bit, at the track's rate and channels), its header kept whole after every frame so that a
reader sees a valid file at any time. Frames are placed by their RTP timestamps: what did not
arrive within the track's timeline (up to MAX_AUDIO_GAP_SECONDS at a time) is written as silence,
so a gap in the sound shows as one in the file; a frame older than what is written is dropped.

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
import functools
import itertools
import json
import multiprocessing
import os
import socket
import struct
import sys
import time
import wave
import zlib

import aioice.ice
import numpy

_host_addresses = aioice.ice.get_host_addresses


def _addresses(use_ipv4=True, use_ipv6=True):
    # Loopback as well: the host may listen there only.
    return ["127.0.0.1"] + [a for a in _host_addresses(use_ipv4, False) if a != "127.0.0.1"]


aioice.ice.get_host_addresses = _addresses

# The ICE sockets take a few seconds of the host's media into their receive buffers (the system's
# limit allowing): on a busy machine the viewer's loop may not run for a while, and what arrives
# meanwhile must wait rather than be dropped, connectivity checks and the data channel included.
RECEIVE_BUFFER_BYTES = 4 * 1024 * 1024
_connection_made = aioice.ice.StunProtocol.connection_made


def _connection_made_with_room(self, transport):
    sock = transport.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER_BYTES)
        except OSError:
            pass  # the system's default stays
    _connection_made(self, transport)


aioice.ice.StunProtocol.connection_made = _connection_made_with_room

import aiortc.rtcpeerconnection  # noqa: E402
import aiortc.rtcrtpreceiver  # noqa: E402
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc import RTCRtpCodecParameters, RTCRtpReceiver  # noqa: E402
from aiortc.codecs import get_decoder, is_rtx  # noqa: E402
from aiortc.jitterbuffer import JitterBuffer, JitterFrame  # noqa: E402
from aiortc.mediastreams import AudioStreamTrack  # noqa: E402
from aiortc.sdp import candidate_from_sdp  # noqa: E402

# Pictures are decoded in a process of their own (VideoDecoding below): the event loop, which
# answers the host's connectivity checks, RTCP and data channel, must never wait for decoding.
# aiortc would decode on a thread of this process, whose Python work (a row-by-row copy of every
# picture) takes the interpreter's lock from the loop many times a frame; on a busy machine the
# loop then fell behind and the host lost the viewer. Each receiver's decoder thread is replaced:
# a video receiver's forwards the encoded frames to the decoding process, an audio receiver's
# drops them (nothing here plays or checks the host's sound, and undecoded audio left in the
# track's queue would grow for as long as the viewer stays).
video_decoding = {"process": None}
# Encoded frames the decoding process may be behind before the viewer drops frames until the next
# key frame (and asks the host for one): about two seconds of video.
MAX_DECODE_BACKLOG = 60
KEY_FRAME_REQUEST_INTERVAL = 1.0  # seconds between requests while waiting for a key frame


def is_key_frame(codec, data):
    """Whether the depayloaded frame starts a picture of its own (VP8: the frame tag's key frame
    bit is 0; H.264: an IDR slice or a sequence parameter set)."""
    if not data:
        return False
    mime = codec.mimeType.lower()
    if mime == "video/vp8":
        return data[0] & 1 == 0
    if mime == "video/h264":
        at = data.find(b"\x00\x00\x01")
        while 0 <= at < len(data) - 3:
            if data[at + 3] & 0x1F in (5, 7):
                return True
            at = data.find(b"\x00\x00\x01", at + 3)
        return False
    return True


def forward_video(receiver, loop, input_q, output_q):
    """The video receiver's decoder thread: hands each encoded frame to the decoding process,
    and when that process falls MAX_DECODE_BACKLOG frames behind, drops frames until a key frame,
    which it asks the host for."""
    decoding = video_decoding["process"]
    skipping = False
    asked = 0.0
    while True:
        task = input_q.get()
        if task is None:
            asyncio.run_coroutine_threadsafe(output_q.put(None), loop)
            break
        codec, encoded_frame = task
        # Behind: frames sent and not yet decoded, and those waiting here (a send blocks while the
        # pipe to the decoding process is full).
        if not skipping and decoding.backlog() + input_q.qsize() > MAX_DECODE_BACKLOG:
            skipping = True
            decoding.dropped_runs += 1
        if skipping:
            if not is_key_frame(codec, encoded_frame.data):
                decoding.dropped += 1
                # Asked again every second: a request or the key frame itself may be lost.
                if time.monotonic() - asked >= KEY_FRAME_REQUEST_INTERVAL:
                    asked = time.monotonic()
                    loop.call_soon_threadsafe(request_key_frame, receiver)
                continue
            skipping = False
        decoding.send(codec, encoded_frame)


def drop_audio(receiver, loop, input_q, output_q):
    """An audio receiver's decoder thread: takes the frames and decodes none."""
    while input_q.get() is not None:
        pass
    asyncio.run_coroutine_threadsafe(output_q.put(None), loop)


# --audio-out: where the audio track is recorded.
audio_recording = {"path": None}
# The longest stretch of silence written for a jump in the sender's timestamps: a longer jump (a
# sender that restarted its timeline) starts the timeline afresh rather than filling the file.
MAX_AUDIO_GAP_SECONDS = 5


def record_audio(receiver, loop, input_q, output_q):
    """An audio receiver's decoder thread under --audio-out: decodes each frame and appends it
    to the WAV file at its place in the sender's timeline."""
    out, decoder, decoder_name, following = None, None, None, None
    try:
        while True:
            task = input_q.get()
            if task is None:
                break
            codec, encoded_frame = task
            if codec.name != decoder_name:
                decoder, decoder_name = get_decoder(codec), codec.name
            try:
                frames = decoder.decode(encoded_frame)
            except Exception as error:  # one bad frame does not end the recording
                sys.stderr.write("viewer: audio frame not decoded: %s\n" % error)
                continue
            for frame in frames:
                data = frame.to_ndarray().astype(numpy.int16).tobytes()
                channels = len(frame.layout.channels)
                if out is None:
                    out = wave.open(audio_recording["path"], "wb")
                    out.setnchannels(channels)
                    out.setsampwidth(2)
                    out.setframerate(frame.sample_rate)
                    rate, width = frame.sample_rate, channels
                if channels != width:
                    continue  # the file's layout is fixed by its first frame
                if following is not None and frame.pts is not None:
                    ahead = (frame.pts - following) & 0xFFFFFFFF  # RTP timestamps wrap
                    if ahead >= 0x80000000:
                        continue  # older than what is written: late or repeated
                    if ahead <= MAX_AUDIO_GAP_SECONDS * rate:
                        out.writeframes(b"\x00" * (ahead * 2 * width))
                out.writeframes(data)
                following = (
                    (frame.pts + frame.samples) & 0xFFFFFFFF if frame.pts is not None else None
                )
    finally:
        if out is not None:
            out.close()
        asyncio.run_coroutine_threadsafe(output_q.put(None), loop)


def request_key_frame(receiver):
    """On the event loop: a picture loss indication for the receiver's media stream."""
    resent = getattr(receiver, "_RTCRtpReceiver__rtx_ssrc", {})
    streams = getattr(receiver, "_RTCRtpReceiver__remote_streams", {})
    for ssrc in list(streams):
        if ssrc not in resent:
            asyncio.ensure_future(receiver._send_rtcp_pli(ssrc))


_jitter_add = JitterBuffer.add


def _add_noting_arrival(self, packet):
    """JitterBuffer.add that notes when each video frame's last packet came (by RTP timestamp)
    and hands it on with the frame as `arrived` (monotonic ns)."""
    if not self._is_video:
        return _jitter_add(self, packet)
    arrived = self.__dict__.setdefault("arrived_ns", {})
    arrived[packet.timestamp] = time.monotonic_ns()
    pli_flag, frame = _jitter_add(self, packet)
    if frame is not None:
        frame.arrived = arrived.pop(frame.timestamp, None)
        # Frames before it will not come any more (lost, or dropped by the buffer).
        for stamp in [t for t in arrived if (t - frame.timestamp) & 0x80000000]:
            del arrived[stamp]
    return pli_flag, frame


JitterBuffer.add = _add_noting_arrival

_receive = RTCRtpReceiver.receive


async def _receive_without_local_decoding(self, parameters):
    # receive() starts the decoder thread with the module's decoder_worker before it first waits.
    if self._RTCRtpReceiver__kind == "video":
        worker = forward_video
    else:
        worker = record_audio if audio_recording["path"] else drop_audio
    aiortc.rtcrtpreceiver.decoder_worker = functools.partial(worker, self)
    await _receive(self, parameters)


RTCRtpReceiver.receive = _receive_without_local_decoding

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


# What the decoding process shares with the viewer, by index into its array of doubles.
TAKEN, DECODED, FIRST, LAST, WIDTH, HEIGHT, CODEC = range(7)
DECODED_CODECS = (None, "video/VP8", "video/H264")


def decode_frames(frames_in, state, save_to, counter_log_path):
    """The decoding process: decodes every encoded frame it is sent, notes each picture in
    `state`, logs its counter band (--counter-log) and keeps the last one in `save_to`
    (--save-frame), until the viewer closes its end."""
    # Standard output is the viewer's channel to its program: this process writes nothing there
    # and does not hold it open.
    os.dup2(2, 1)
    counter_log = open(counter_log_path, "a", buffering=1) if counter_log_path else None
    decoder, decoder_name, last, saved = None, None, None, 0.0
    while True:
        try:
            task = frames_in.recv()
        except (EOFError, OSError):
            break
        codec, data, timestamp, arrived = task
        if codec.name != decoder_name:
            decoder, decoder_name = get_decoder(codec), codec.name
        try:
            pictures = decoder.decode(JitterFrame(data, timestamp))
        except Exception as error:  # one bad frame does not end the viewer's video
            sys.stderr.write("viewer: frame not decoded: %s\n" % error)
            pictures = []
        for frame in pictures:
            now = time.monotonic()
            if counter_log:
                decoded = time.monotonic_ns()
                entry = {"frame": decoded, "counter": read_counter(frame)}
                if arrived is not None:
                    entry["arrived"] = arrived
                counter_log.write(json.dumps(entry) + "\n")
            with state.get_lock():
                state[DECODED] += 1
                state[FIRST] = state[FIRST] or now
                state[LAST] = now
                state[WIDTH], state[HEIGHT] = frame.width, frame.height
                if codec.mimeType in DECODED_CODECS:
                    state[CODEC] = DECODED_CODECS.index(codec.mimeType)
            last = frame
            if save_to and now - saved >= 0.2:
                write_frame(frame, save_to)
                saved = now
        with state.get_lock():
            state[TAKEN] += 1
    if save_to and last is not None:
        write_frame(last, save_to)


class VideoDecoding:
    """The viewer's side of the decoding process (decode_frames)."""

    def __init__(self, save_to, counter_log_path):
        context = multiprocessing.get_context("spawn")
        self.state = context.Array("d", 7)
        receiving, self._sending = context.Pipe(duplex=False)
        self.process = context.Process(
            target=decode_frames,
            args=(receiving, self.state, save_to, counter_log_path),
            name="viewer-decoder",
            daemon=True,
        )
        self.process.start()
        receiving.close()
        self.sent = 0
        self.dropped = 0  # frames not decoded because the decoding process fell behind
        self.dropped_runs = 0

    def send(self, codec, encoded_frame):
        try:
            self._sending.send(
                (
                    codec,
                    encoded_frame.data,
                    encoded_frame.timestamp,
                    getattr(encoded_frame, "arrived", None),
                )
            )
            self.sent += 1
        except (BrokenPipeError, OSError):
            pass  # the decoding process has gone; the stats show no more frames

    def backlog(self):
        return self.sent - int(self.state[TAKEN])

    def stats(self):
        with self.state.get_lock():
            values = list(self.state)
        count = int(values[DECODED])
        span = values[LAST] - values[FIRST]
        return {
            "frames": count,
            "fps": round((count - 1) / span, 2) if span > 0 else 0,
            "width": int(values[WIDTH]),
            "height": int(values[HEIGHT]),
            "codec": DECODED_CODECS[int(values[CODEC])],
            "dropped": self.dropped,
        }

    def finish(self):
        """Lets the process decode what it was sent (and save the last picture), then ends it."""
        self._sending.close()
        self.process.join(5)
        if self.process.is_alive():
            self.process.kill()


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


def read_exactly(connection, count):
    """`count` bytes from the socket; None once it has closed."""
    data = bytearray()
    while len(data) < count:
        chunk = connection.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def receive_vp8_stream(address, counter_path):
    """--vp8-from: decodes the length-prefixed VP8 frames a sender writes on a TCP connection."""
    host, port = address.rsplit(":", 1)
    decoding = VideoDecoding(None, counter_path)
    codec = RTCRtpCodecParameters(mimeType="video/VP8", clockRate=90000, payloadType=96)
    if counter_path:
        with open(counter_path, "a") as counter_log:
            counter_log.write(json.dumps({"offer": time.monotonic_ns()}) + "\n")
    with socket.create_connection((host, int(port)), timeout=30) as connection:
        connection.settimeout(None)
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER_BYTES)
        send({"type": "open"})
        for number in itertools.count():
            header = read_exactly(connection, 4)
            data = read_exactly(connection, struct.unpack(">I", header)[0]) if header else None
            if data is None:
                break
            frame = JitterFrame(data, number * 1500)
            frame.arrived = time.monotonic_ns()
            decoding.send(codec, frame)
    decoding.finish()


async def main():
    apply_nice()
    if "--vp8-from" in sys.argv[1:]:
        arguments = sys.argv[1:]
        counter_path = (
            arguments[arguments.index("--counter-log") + 1]
            if "--counter-log" in arguments
            else None
        )
        receive_vp8_stream(arguments[arguments.index("--vp8-from") + 1], counter_path)
        return
    directions = (
        sendonly_by_default if "--sendonly-by-default" in sys.argv[1:] else (lambda sdp: sdp)
    )

    def fix(sdp):
        return directions(without_fec_streams(sdp))

    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    arguments = sys.argv[1:]
    save_to = arguments[arguments.index("--save-frame") + 1] if "--save-frame" in arguments else None
    counter_path = (
        arguments[arguments.index("--counter-log") + 1] if "--counter-log" in arguments else None
    )
    counter_log = open(counter_path, "a", buffering=1) if counter_path else None
    if "--audio-out" in arguments:
        audio_recording["path"] = arguments[arguments.index("--audio-out") + 1]
    decoding = VideoDecoding(save_to, counter_path)
    video_decoding["process"] = decoding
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
                send(dict(decoding.stats(), type="stats", tracks=tracks))
        except Exception as error:  # reported, the peer goes on
            send({"type": "error", "error": "%s: %s" % (type(error).__name__, error)})

    await pc.close()
    decoding.finish()


if __name__ == "__main__":
    asyncio.run(main())
