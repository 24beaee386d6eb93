#!/usr/bin/env python3
"""A live call with your microphone and speaker.

With a gateway and a token, joins that room: your microphone goes to the room,
every other peer's voice comes out of your speaker (one decoder per peer,
mixed). Without them, starts the local room service and joins it twice, as a
talker (your microphone) and as a listener (your speaker), so you hear yourself
through the whole path: encoder, QUIC, room server, jitter buffer, decoder.

    python examples/live_call.py                                # local, hear yourself
    python examples/live_call.py --gateway https://gw.example/ --token TOKEN
    python examples/live_call.py --seconds 10 --vad             # gate silence with VAD

Needs the optional package sounddevice (pip install sounddevice, or
pip install velk_voice[audio]) and an audio device. Press Ctrl-C to leave.
"""
from __future__ import annotations

import argparse
import asyncio
import collections
import json
import os
import sys
import tempfile
import time

from typing import Any

import numpy as np
import numpy.typing as npt

try:
    import sounddevice as sd
except (ImportError, OSError) as e:      # OSError: the PortAudio library is missing
    sd = None
    SD_ERROR = e

import velk_voice

RATE = 48000
FRAME = RATE // 50        # 20 ms, the encoder's block


def audio_devices_problem() -> str | None:
    """Why a live call cannot run here, or None."""
    if sd is None:
        return f"live_call.py needs the sounddevice package and PortAudio ({SD_ERROR}); pip install sounddevice"
    try:
        sd.query_devices(kind="input")
        sd.query_devices(kind="output")
    except Exception as e:  # PortAudioError, ValueError: no default device
        return f"no audio device to use: {e}"
    return None


class Call:
    """Microphone -> encoder -> room, and room -> a decoder per peer -> speaker.

    Encoders and decoders belong to the thread that creates them, so all codec
    work happens in the audio callback on PortAudio's thread: the asyncio side
    only hands received datagrams over through a deque."""

    def __init__(self, talker: velk_voice.VelkRoom, listener: velk_voice.VelkRoom, vad: bool):
        self.talker, self.listener, self.vad = talker, listener, vad
        self.encoder: velk_voice.VelkEncoder | None = None
        self.decoders: dict[int, velk_voice.VelkDecoder] = {}
        self.inbox: collections.deque[tuple[int, bytes]] = collections.deque()
        self.sent = self.received = 0
        self.talking = False
        # The talker's path statistics (datagrams sent, loss %), posted once a second by the
        # asyncio side and fed to the encoder on the audio thread.
        self.path: tuple[int, float] | None = None

    def audio(self, indata: npt.NDArray[np.float32], outdata: npt.NDArray[np.float32], frames: int,
              time_info: Any, status: Any) -> None:
        if self.encoder is None:
            self.encoder = velk_voice.VelkEncoder(velk_voice.VelkAudioEncoderConfig.voice_mono(RATE))
            if self.vad:
                self.encoder.pipeline.insert_vad(0, velk_voice.VelkVadConfig())
        if (path := self.path) is not None:
            self.path = None
            self.encoder.observe_path_loss(*path)  # the expected loss follows the talker's path
        self.encoder.push(indata[:, 0])
        while (packet := self.encoder.pop()) is not None:
            datagram, _silence_changed, is_silent = packet
            self.talking = not is_silent
            self.talker.send_datagram(datagram)
            self.sent += 1
        while self.inbox:
            peer_id, data = self.inbox.popleft()
            dec = self.decoders.get(peer_id)
            if dec is None:
                dec = self.decoders[peer_id] = velk_voice.VelkDecoder(
                    velk_voice.VelkAudioDecoderConfig(sample_rate=RATE))
            dec.push(data)
        mix = np.zeros(frames, dtype=np.float32)
        for dec in self.decoders.values():
            samples, is_silent = dec.pop(frames)
            if not is_silent:
                mix += np.asarray(samples, dtype=np.float32)
        outdata[:, 0] = np.clip(mix, -1.0, 1.0)

    async def receive(self) -> None:
        async for datagram in self.listener.datagrams():
            self.inbox.append((datagram.peer_id, datagram.data))
            self.received += 1

    async def events(self, room: velk_voice.VelkRoom, who: str) -> None:
        async for event in room.rpcs():
            name, fields = next(iter(event.items()))
            if name in ("PeerJoined", "PeerLeft"):
                print(f"[{who}] {name} peer {fields.get('peer_id')}")
            elif name == "RoomStatusChanged":
                print(f"[{who}] {fields['status']} {fields['message']}".rstrip())
            elif name == "MessageReceived":
                print(f"[{who}] message from peer {fields.get('sender_peer_id')}: {fields.get('message')}")


async def run(args: argparse.Namespace, local_info: dict[str, Any] | None,
              gen: velk_voice.VelkTokenGenerator | None) -> int:
    async with velk_voice.VelkConnectionPool() as pool:
        if local_info is not None and gen is not None:
            now = int(time.time())
            claims = {"rid": ["live"], "cid": "local", "iat": now, "exp": now + 3600, "aud": ["gateway"]}
            talker = pool.join_room(local_info["gateway_url"], token=gen.sign(json.dumps({**claims, "uid": "mic"})))
            listener = pool.join_room(local_info["gateway_url"],
                                      token=gen.sign(json.dumps({**claims, "uid": "speaker"})))
        else:
            talker = listener = pool.join_room(args.gateway, token=args.token, room_name=args.room_name)
        for room in {id(talker): talker, id(listener): listener}.values():
            peer, room_id, _customer = await asyncio.wait_for(room.joined(), 15)
            print(f"joined room {room_id!r} as peer {peer}")
        call = Call(talker, listener, args.vad)
        tasks = [asyncio.ensure_future(call.receive()), asyncio.ensure_future(call.events(listener, "room"))]
        with sd.Stream(samplerate=RATE, blocksize=FRAME, channels=1, dtype="float32",
                       latency="low", callback=call.audio):
            print("live: speak now" + (" (you hear yourself through the room)" if local_info else ""))
            started = time.monotonic()
            try:
                while args.seconds is None or time.monotonic() - started < args.seconds:
                    await asyncio.sleep(1.0)
                    stats = talker.stats
                    if stats is not None:
                        call.path = (stats.udp_tx_datagrams, stats.udp_tx_loss)
                    rtt = f", rtt {stats.rtt:.1f} ms" if stats is not None else ""
                    print(f"\rsent {call.sent}, received {call.received}{rtt}, "
                          f"{'talking' if call.talking else 'quiet  '}", end="", flush=True)
            except asyncio.CancelledError:
                pass
        print()
        for t in tasks:
            t.cancel()
        talker.close()
        listener.close()
    return 0


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 epilog=__doc__.split("\n\n", 2)[2],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--gateway", help="gateway URL of the service (default: the local room service)")
    ap.add_argument("--token", help="room token (with --gateway)")
    ap.add_argument("--room-name", help="room to join when the token allows several")
    ap.add_argument("--seconds", type=float, help="leave after this many seconds (default: at Ctrl-C)")
    ap.add_argument("--vad", action="store_true", help="send nothing while you are silent (voice activity)")
    args = ap.parse_args(argv)
    if args.gateway and not args.token:
        ap.error("--gateway needs --token")
    problem = audio_devices_problem()
    if problem:
        print(problem, file=sys.stderr)
        return 2
    if args.gateway:
        return asyncio.run(run(args, None, None))

    # Local: the room service of this repository, trusting a fresh access key.
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from voice_call import start_service

    gen = velk_voice.VelkTokenGenerator.generate()
    with tempfile.TemporaryDirectory() as tmp:
        proc, info = start_service(os.path.join(tmp, "state"), gen.access_key)
        try:
            os.environ["SSL_CERT_FILE"] = info["ca_file"]
            print(f"local room service on {info['room_address']}")
            return asyncio.run(run(args, info, gen))
        except KeyboardInterrupt:
            return 0
        finally:
            proc.terminate()
            proc.wait(5)


if __name__ == "__main__":
    sys.exit(main())
