"""velk_voice: real-time voice rooms over QUIC, HTTP/3 and WebTransport.

Type stubs of the extension module. The first docstring line of each callable
is its signature line as help() shows it ($self stands for the instance).
Awaitable operations return asyncio futures (the streams' __anext__ returns an
awaitable that gives its item back to the stream when the awaiting coroutine is
cancelled before receiving it); every other call completes before it returns. Library failures raise VelkError carrying the failure's text.
"""

import asyncio
from collections.abc import Awaitable, Sequence
from types import TracebackType
from typing import Any, ClassVar, Literal, Protocol, final

from typing_extensions import Buffer, Self

__version__: str
"""The module version, "2.0.0"."""

_Json = Any
"""A JSON-convertible value: dict with str keys, list, tuple, str, int, float, bool, None."""

class _ArrayLike(Protocol):
    """A numpy array (numpy declares its buffer to type checkers only on Python 3.12 and later)."""

    @property
    def __array_interface__(self) -> dict[str, Any]: ...

_Samples = Sequence[float] | Buffer | _ArrayLike
"""PCM as floats in [-1, 1]: a sequence, or an object exposing a float32 buffer (numpy array, array('f'))."""

class VelkError(Exception):
    """The module's exception (its class name is PyVelkError). Carries one argument: the message text."""

# ---- rooms ---------------------------------------------------------------------

@final
class VelkConnectionPool:
    """Pool of room connections with its own network thread."""

    def __init__(self) -> None:
        """VelkConnectionPool()

        Starts the pool's runtime thread; raises VelkError "failed to start connection pool: ..."."""
    def join_room(
        self,
        gateway: str,
        token: str | None = None,
        room_name: str | None = None,
        user_data: _Json = None,
        parameters: dict[str, _Json] | None = None,
        channel_masks: dict[int, int] | None = None,
        cipher: Any = None,
        authorization: str | _Json = None,
    ) -> VelkRoom:
        """join_room($self, gateway, token=None, room_name=None, user_data=None, parameters=None, channel_masks=None, cipher=None, authorization=None)

        Returns a new VelkRoom at once, before any network traffic; await its joined().
        `gateway` is a URL or a bare host name (then https:// is used). `channel_masks`
        maps peer ids (0: every peer) to 64-bit channel masks. `authorization`, when
        given, is a complete join request and the other join arguments are ignored."""
    def shutdown(self) -> None:
        """shutdown($self)

        Closes every room of the pool (each reports "closed" with "connection pool has been
        shut down", its streams end once drained, a waiting joined() fails), cancels gateway
        exchanges in flight and returns once every thread of the pool has ended: within about
        2 s (1 s of grace for the rooms, then they are closed by force). Dropping the last
        reference does the same. Later calls do nothing."""
    def __aenter__(self) -> asyncio.Future[Self]:
        """__aenter__($self)"""
    def __aexit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_val: BaseException | None,
        _exc_tb: TracebackType | None,
    ) -> asyncio.Future[Literal[False]]:
        """__aexit__($self, _exc_type, _exc_val, _exc_tb)

        Shuts the pool down like shutdown(), waiting for it without holding the event loop;
        never suppresses the exception."""

@final
class VelkRoom:
    """One joined room, made by VelkConnectionPool.join_room(). It reconnects on
    its own; the room is closed by close(), by leaving a `with room:` block, or
    when the last reference goes."""

    @property
    def id(self) -> int:
        """The room's reference id; its datagrams carry it as room_ref."""
    @property
    def name(self) -> str | None:
        """The room id of the current join request (known after the first join)."""
    @property
    def customer(self) -> str | None:
        """The customer while joined, else None."""
    @property
    def own_peer_id(self) -> int | None:
        """This client's peer id in the room, None before the first join."""
    @property
    def stats(self) -> VelkConnectionStats | None:
        """Statistics of the current connection, None while there is no session."""
    def joined(self) -> asyncio.Future[tuple[int, str, str]]:
        """joined($self)

        Resolves to (own peer id, room id, customer) once joined; waits again during a
        reconnect; raises VelkError "failed to join room: ..." once the room has closed."""
    def send_datagram(self, data: bytes) -> None:
        """send_datagram($self, data)

        Sends a voice datagram (from VelkEncoder.pop), stamping this client's peer id
        into it; encrypted when the room has a cipher. Empty data raises ValueError."""
    def send_rpc(self, rpc: _Json) -> None:
        """send_rpc($self, rpc)

        Sends a room command, a dict with the command name as its only key, for example
        {"SendMessage": {"message": {"text": "hi"}}}. A command that is not one raises
        VelkError "invalid rpc format: ..." here; nothing is sent."""
    def set_channel_masks(self, masks: dict[int, int], reset: bool = True) -> None:
        """set_channel_masks($self, masks, reset=True)

        Sets the channels received from each peer (peer id 0: every peer); with reset,
        masks not named here are dropped."""
    def close(self) -> None:
        """close($self)"""
    def datagrams(self) -> VelkDatagramStream:
        """datagrams($self)

        An async iterator over received voice datagrams (each delivered to one reader)."""
    def rpcs(self) -> VelkRpcStream:
        """rpcs($self)

        An async iterator over room events, each a dict {event name: fields}."""
    def create_socket(
        self, remote_peer_id: int, kind: VelkSocketType = ..., priority: int = 0, label: int = 0
    ) -> VelkSocket:
        """create_socket($self, remote_peer_id, kind=..., priority=0, label=0)

        Opens a peer socket to remote_peer_id, reliable unless kind says otherwise. Nothing
        is sent before its first message; the socket belongs to the current connection and
        fails with "socket closed" after a reconnect."""
    def sockets(self) -> VelkSocketStream:
        """sockets($self)

        An async iterator over the messages of all of this room's sockets, including the
        first message of a socket the remote peer opened (each delivered to one reader)."""
    def dump(self) -> dict[str, Any]:
        """dump($self)

        The room's state for debugging; the token is shown as "<redacted>".
        `dropped_datagrams` counts datagrams dropped over the room's life: "refused"
        (sent without a session, or refused by the connection), "undecodable" (received,
        unreadable) and "unread" (received while 1024 already waited for `datagrams()`:
        the oldest goes). `dropped_events` counts events from the service that were dropped,
        whatever the reason: malformed (not a map naming the event in UTF-8 text, text that is
        not UTF-8, more than 1,048,576 elements), refused by the filters (not decryptable with
        the room's cipher) or claiming to be the room's own "RoomStatusChanged"."""
    def __enter__(self) -> None:
        """__enter__($self)"""
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        """__exit__($self, exc_type, exc_value, traceback)

        Closes the room; exceptions propagate."""

@final
class VelkConnectionStats:
    """Statistics snapshot of a room's QUIC connection."""

    @property
    def udp_tx_datagrams(self) -> int: ...
    @property
    def udp_tx_bytes(self) -> int: ...
    @property
    def udp_tx_loss(self) -> float:
        """Lost packets in percent of sent packets."""
    @property
    def udp_rx_datagrams(self) -> int: ...
    @property
    def udp_rx_bytes(self) -> int: ...
    @property
    def cwnd(self) -> int:
        """Congestion window in bytes."""
    @property
    def congestion_events(self) -> int: ...
    @property
    def rtt(self) -> float:
        """Smoothed round-trip time in milliseconds."""
    @property
    def datagrams_tx_dropped(self) -> int:
        """Datagrams dropped unsent: waited more than 100 ms (late voice), over the send
        queue's 256 KiB, or refused by the connection when written."""
    @property
    def datagrams_rx_dropped(self) -> int:
        """Received datagrams dropped because more than 256 KiB waited for the room."""
    @property
    def path_changes(self) -> int:
        """Moves of the connection to a new local port: after an outage, when the server is heard
        again while sending is still held back by what the outage lost."""

# ---- room events ---------------------------------------------------------------

@final
class VelkDatagram:
    """One received voice datagram: push `data` into the sender's VelkDecoder."""

    @property
    def room_ref(self) -> int:
        """The id of the room it arrived in."""
    @property
    def peer_id(self) -> int:
        """The sender."""
    @property
    def ssrc_id(self) -> int:
        """The sender's media stream (0 for datagrams without audio)."""
    @property
    def channel_mask(self) -> int:
        """The channels it was sent on, one bit per channel."""
    @property
    def data(self) -> bytes:
        """The whole datagram as received (decrypted when the room has a cipher)."""

@final
class VelkDatagramStream:
    """Async iterator over a room's received datagrams."""

    def __aiter__(self) -> Self:
        """__aiter__($self)"""
    def __anext__(self) -> Awaitable[VelkDatagram]:
        """__anext__($self)

        The next datagram; raises StopAsyncIteration once the room's queue has ended."""

@final
class VelkRpcStream:
    """Async iterator over a room's events."""

    def __aiter__(self) -> Self:
        """__aiter__($self)"""
    def __anext__(self) -> Awaitable[dict[str, Any]]:
        """__anext__($self)

        The next event as {event name: fields}; raises StopAsyncIteration once the room's
        queue has ended."""

# ---- peer sockets ----------------------------------------------------------------

@final
class VelkSocket:
    """A peer socket, from VelkRoom.create_socket() or a received VelkSocketMessage.
    Several objects may stand for one socket: compare their id."""

    @property
    def id(self) -> int:
        """The socket's id, stable for its life."""
    @property
    def remote_peer_id(self) -> int:
        """The peer on the other end."""
    @property
    def info(self) -> VelkSocketInfo:
        """A snapshot of the socket's state."""
    def send(self, data: bytes) -> None:
        """send($self, data)

        Queues (reliable) or sends (unreliable) one message; never waits for the network.
        Raises VelkError "message can be at most N bytes long", "socket closed", or (reliable,
        with 64 MiB already waiting in info.unsent_bytes) "send buffer full: ..."."""
    def close(self) -> None:
        """close($self)

        Ends the sending direction; queued messages still go out, and the remote peer can
        keep sending."""

@final
class VelkSocketInfo:
    """A snapshot of a socket."""

    @property
    def kind(self) -> VelkSocketType: ...
    @property
    def is_inbound(self) -> bool:
        """The remote peer opened this socket."""
    @property
    def remote_peer_id(self) -> int: ...
    @property
    def priority(self) -> int: ...
    @property
    def label(self) -> int: ...
    @property
    def unsent_bytes(self) -> int:
        """Bytes queued but not yet handed to the connection; always 0 when unreliable."""

@final
class VelkSocketMessage:
    """One message received on a peer socket."""

    @property
    def socket(self) -> VelkSocket:
        """The socket it arrived on (a new object on every read)."""
    @property
    def data(self) -> bytes:
        """The payload (a new copy on every read)."""

@final
class VelkSocketStream:
    """Async iterator over a room's socket messages (VelkRoom.sockets())."""

    def __aiter__(self) -> Self:
        """__aiter__($self)"""
    def __anext__(self) -> Awaitable[VelkSocketMessage]:
        """__anext__($self)

        The next message; raises StopAsyncIteration once the room's queue has ended."""

@final
class VelkSocketType:
    """Delivery guarantee of a socket."""

    Reliable: ClassVar[VelkSocketType]
    """Ordered and retransmitted, carried over a QUIC stream (0)."""
    Unreliable: ClassVar[VelkSocketType]
    """Fire and forget, carried in datagrams (1)."""
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

# ---- voice -----------------------------------------------------------------------

@final
class VelkEncoder:
    """PCM in, Opus voice datagrams out (20 ms each). Bound to the thread that created it."""

    def __init__(self, config: VelkAudioEncoderConfig, peer_id: int = 0) -> None:
        """VelkEncoder(config, peer_id=0)

        peer_id 0 lets the room stamp this client's peer id into each datagram."""
    def push(self, samples: _Samples) -> None:
        """push($self, samples)

        Queues PCM at the configured rate, interleaved L, R for stereo."""
    def pop(self) -> tuple[bytes, bool, bool] | None:
        """pop($self)

        The next datagram as (datagram, silence_changed, is_silent), or None when no
        20 ms block is complete. Call it until it returns None after each push: while
        redundancy is on, the copies that fell due come after the queued blocks' datagrams
        (a copy still unsent a block after it fell due is dropped)."""
    def set_position(self, x: float, y: float, z: float, channel: int = 0) -> None:
        """set_position($self, x, y, z, channel=0)

        Transmits on `channel` (0..=63) from this position."""
    def clear_position(self, channel: int) -> None:
        """clear_position($self, channel)

        Stops transmitting on `channel`."""
    def dump(self) -> dict[str, Any]:
        """dump($self)"""
    def observe_path_loss(self, udp_tx_datagrams: int, udp_tx_loss: float) -> int:
        """observe_path_loss($self, udp_tx_datagrams, udp_tx_loss)

        Feeds the sender's path statistics (a room's stats.udp_tx_datagrams and stats.udp_tx_loss, both
        cumulative) to the expected loss and returns the expected loss now in force.

        Rule: once at least 50 datagrams (about a second of voice) were sent since the last update, that
        window's loss rate is folded into a moving average that moves half way up towards a higher rate
        and a tenth of the way down towards a lower one; the first window replaces the configured
        packet_loss_perc. The expected loss is that average rounded to a whole percent (0 below 0.5 %,
        which turns in-band FEC off). Counters that go backwards (a new connection) start a new window.
        A pinned expected loss (pin_packet_loss) is kept while the estimate goes on."""
    def pin_packet_loss(self, perc: int | None) -> None:
        """pin_packet_loss($self, perc)

        Pins the expected loss to perc (0..=100), or with None lets it follow the estimate of
        observe_path_loss again at once."""
    @property
    def packet_loss_perc(self) -> int:
        """The expected loss in percent: the config's value until observe_path_loss measures
        the path, then the estimate, unless pinned. Opus tunes its in-band FEC for it, and
        redundancy, when it follows it (pin_redundancy(None)), turns on and off with it."""
    @property
    def packet_loss_pinned(self) -> bool:
        """Whether packet_loss_perc was pinned by the application."""
    def pin_redundancy(self, on: bool | None) -> None:
        """pin_redundancy($self, on)

        Pins redundancy on (True) or off (False), or with None lets it follow the expected loss
        again (the default).

        Redundancy: every voice datagram is sent a second time, unchanged, two blocks (40 ms)
        after the original, so that a loss of up to four consecutive datagrams, or of all sent
        within 40 ms, never takes a frame and its copy; receivers drop the copy of a datagram
        they have as a duplicate. Meanwhile Opus codes at 5/8 of bitrate_bps (at least 16000)
        with in-band FEC tuned for 1 % loss. Following the expected loss, it turns on when that
        reaches 3 % and off when it falls to 1 % or less, once the expected loss was measured
        (observe_path_loss) or pinned; the config's starting value alone never turns it on, so
        a clean link keeps one datagram per block at the full bitrate. Copies arrive 40 ms
        after their originals: our decoders' jitter buffers lengthen their lead (by up to
        three frames) once a late copy shows that it would have been played, and shorten it
        again on a calm link; other receivers drop late copies as too late."""
    @property
    def redundancy(self) -> bool:
        """Whether every voice datagram is sent a second time, 40 ms after the original."""
    @property
    def redundancy_pinned(self) -> bool:
        """Whether redundancy was pinned by the application."""
    @property
    def sample_rate(self) -> int: ...
    @property
    def stereo(self) -> bool: ...
    @property
    def is_silent(self) -> bool:
        """Whether the last block was silent (voice activity effect)."""
    @property
    def pipeline(self) -> VelkPipeline:
        """The encoder's effect pipeline (a new handle on the same pipeline each read)."""

@final
class VelkDecoder:
    """Voice datagrams of one sender in, PCM out, through a jitter buffer. Pop 20 ms at
    playback pace. Bound to the thread that created it."""

    def __init__(self, config: VelkAudioDecoderConfig) -> None:
        """VelkDecoder(config)"""
    def push(self, datagram: bytes) -> bool:
        """push($self, datagram)

        Queues a received datagram; returns True when the sender's positions changed."""
    def pop(self, num_samples: int) -> tuple[list[float], bool]:
        """pop($self, num_samples)

        Returns (samples, is_silent) with exactly num_samples floats (frames x 2 for stereo);
        at most ten seconds of audio per call (ValueError beyond)."""
    def pop_into(self, out: Buffer | _ArrayLike) -> bool:
        """pop_into($self, out)

        Fills a writable float32 buffer (numpy array, array('f')) completely and returns is_silent."""
    def position(self, channel: int) -> VelkPosition | None:
        """position($self, channel)

        The sender's position on `channel` (0..=63) from the latest datagram, or None."""
    def dump(self) -> dict[str, Any]:
        """dump($self)

        State and counters, the jitter buffer's under "decoder" -> "jitter_buffer", its
        adaptive lead under "decoder" -> "lead" (extra_frames now in force, pending_holds,
        late_concealed and late_played packets, holds, raised, lowered)."""
    @property
    def sample_rate(self) -> int: ...
    @property
    def stereo(self) -> bool: ...
    @property
    def peer_id(self) -> int: ...
    @property
    def ssrc_id(self) -> int: ...
    @property
    def is_silent(self) -> bool:
        """True when no talk spurt is playing."""
    @property
    def active_channels(self) -> int:
        """Bit c set for every channel c the sender transmits on."""
    @property
    def positions(self) -> list[VelkPosition]: ...
    @property
    def pipeline(self) -> VelkPipeline:
        """The decoder's effect pipeline (a new handle on the same pipeline each read)."""

class VelkAudioEncoderConfig:
    """Encoder configuration; every field is a read-write property."""

    def __init__(
        self,
        sample_rate: int = 48000,
        stereo: bool = False,
        application_voip: bool = True,
        bitrate_bps: int | None = None,
        packet_loss_perc: int = 15,
        position_update_interval_ms: int = 0,
    ) -> None:
        """VelkAudioEncoderConfig(sample_rate=48000, stereo=False, application_voip=True, bitrate_bps=None, packet_loss_perc=15, position_update_interval_ms=0)

        bitrate_bps None means 128000 for stereo, else 64000 (a mono source is coded as one channel;
        voice is coded wideband at constant bitrate). packet_loss_perc is the expected loss the encoder
        starts with; VelkEncoder.observe_path_loss makes it follow the sender's path."""
    @staticmethod
    def voice_mono(sample_rate: int) -> VelkAudioEncoderConfig:
        """voice_mono(sample_rate)

        Mono voice at 64000 bit/s, expected loss 15 %."""
    @staticmethod
    def music_stereo(sample_rate: int) -> VelkAudioEncoderConfig:
        """music_stereo(sample_rate)"""
    sample_rate: int
    stereo: bool
    application_voip: bool
    bitrate_bps: int
    packet_loss_perc: int
    position_update_interval_ms: int

class VelkAudioDecoderConfig:
    """Decoder output format; both fields are read-write properties."""

    def __init__(self, sample_rate: int = 48000, stereo: bool = False) -> None:
        """VelkAudioDecoderConfig(sample_rate=48000, stereo=False)"""
    sample_rate: int
    stereo: bool

@final
class VelkPosition:
    """A sender's position on one channel, read from a datagram."""

    @property
    def x(self) -> float: ...
    @property
    def y(self) -> float: ...
    @property
    def z(self) -> float: ...
    @property
    def channel(self) -> int: ...

# ---- effects -----------------------------------------------------------------------

@final
class VelkPipeline:
    """The effect chain of an encoder or decoder (from their `pipeline` property)."""

    def insert_vad(self, index: int, config: VelkVadConfig) -> int:
        """insert_vad($self, index, config)

        Inserts a voice activity effect; returns its effect id."""
    def insert_apm(self, index: int, playback_sample_rate: int, playback_stereo: bool, config: VelkApmConfig) -> int:
        """insert_apm($self, index, playback_sample_rate, playback_stereo, config)

        Inserts an audio processing effect; returns its effect id."""
    def insert_vi(self, index: int, config: VelkViConfig) -> int:
        """insert_vi($self, index, config)

        Inserts a voice isolation effect (a disabled one too); returns its effect id. The
        model is loaded unless another voice isolation effect holds it already."""
    def remove_effect(self, effect_id: int) -> None:
        """remove_effect($self, effect_id)"""
    def move_effect(self, effect_id: int, new_index: int) -> None:
        """move_effect($self, effect_id, new_index)"""
    def get_effect_id(self, index: int) -> int:
        """get_effect_id($self, index)"""
    def get_effect_index(self, effect_id: int) -> int:
        """get_effect_index($self, effect_id)"""
    def get_effect_type(self, effect_id: int) -> VelkEffectType:
        """get_effect_type($self, effect_id)"""
    def set_vad_config(self, effect_id: int, config: VelkVadConfig) -> None:
        """set_vad_config($self, effect_id, config)"""
    def set_apm_config(self, effect_id: int, config: VelkApmConfig) -> None:
        """set_apm_config($self, effect_id, config)"""
    def set_vi_config(self, effect_id: int, config: VelkViConfig) -> None:
        """set_vi_config($self, effect_id, config)

        Enabling a disabled effect resets its model (and recovers it from a failure)."""
    def update_apm_playback(self, effect_id: int, samples: _Samples, delay_ms: int) -> None:
        """update_apm_playback($self, effect_id, samples, delay_ms)

        Feeds what the local device plays (for echo cancellation), in the rate and layout
        given to insert_apm; delay_ms estimates playback-to-capture delay."""
    @property
    def effect_count(self) -> int: ...
    def dump(self) -> str:
        """dump($self)

        The effects and their state as compact JSON text."""

class VelkVadConfig:
    """Voice activity configuration: network detection and a level gate, each off when None."""

    def __init__(
        self,
        voice_activity: VelkVadSensitivity | None = None,
        volume_gate: VelkVadSensitivity | None = None,
    ) -> None:
        """VelkVadConfig(voice_activity=None, volume_gate=None)

        voice_activity None means VelkVadSensitivity(0.9, 0.8); volume_gate None means off."""
    @staticmethod
    def disabled() -> VelkVadConfig:
        """disabled()

        Both detectors off."""
    voice_activity: VelkVadSensitivity | None
    """Speech probability thresholds (0 to 1), or None for off."""
    volume_gate: VelkVadSensitivity | None
    """Level thresholds in dBFS, or None for off."""

class VelkVadSensitivity:
    """Attack threshold (to become active) and release threshold (to stay active)."""

    def __init__(self, attack_threshold: float = 0.9, release_threshold: float = 0.8) -> None:
        """VelkVadSensitivity(attack_threshold=0.9, release_threshold=0.8)"""
    attack_threshold: float
    release_threshold: float

class VelkApmConfig:
    """Audio processing configuration (echo cancellation, high-pass filter, transient
    suppression, noise suppression, gain control); every step is off by default."""

    def __init__(
        self,
        echo_canceller: bool = False,
        high_pass_filter: bool = False,
        transient_suppressor: bool = False,
        noise_suppression_level: VelkNoiseSuppressionLevel = ...,
        gain_controller_version: VelkGainControllerVersion = ...,
    ) -> None:
        """VelkApmConfig(echo_canceller=False, high_pass_filter=False, transient_suppressor=False, noise_suppression_level=VelkNoiseSuppressionLevel.None, gain_controller_version=VelkGainControllerVersion.None)"""
    @staticmethod
    def with_noise_suppression(level: VelkNoiseSuppressionLevel) -> VelkApmConfig:
        """with_noise_suppression(level)

        The default configuration with only noise suppression set."""
    echo_canceller: bool
    high_pass_filter: bool
    transient_suppressor: bool
    noise_suppression_level: VelkNoiseSuppressionLevel
    gain_controller_version: VelkGainControllerVersion

@final
class VelkNoiseSuppressionLevel:
    """Noise suppression level: None (0, off), Low (1), Moderate (2), High (3), VeryHigh (4)."""

    # None: ClassVar[VelkNoiseSuppressionLevel]   (0, off) -- "None" cannot follow a dot in
    #   Python; write Off or getattr(VelkNoiseSuppressionLevel, "None").
    Off: ClassVar[VelkNoiseSuppressionLevel]
    """The member None under a name Python can write after a dot."""
    Low: ClassVar[VelkNoiseSuppressionLevel]
    Moderate: ClassVar[VelkNoiseSuppressionLevel]
    High: ClassVar[VelkNoiseSuppressionLevel]
    VeryHigh: ClassVar[VelkNoiseSuppressionLevel]
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

@final
class VelkGainControllerVersion:
    """Gain controller version: None (0, off), V1 (1), V2 (2)."""

    # None: ClassVar[VelkGainControllerVersion]   (0, off) -- "None" cannot follow a dot in
    #   Python; write Off or getattr(VelkGainControllerVersion, "None").
    Off: ClassVar[VelkGainControllerVersion]
    """The member None under a name Python can write after a dot."""
    V1: ClassVar[VelkGainControllerVersion]
    V2: ClassVar[VelkGainControllerVersion]
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class VelkViConfig:
    """Voice isolation configuration: enabled, and the attenuation limit in dB (100 or
    more: no limit; 0: the model runs but the audio is left as it is)."""

    def __init__(self, enabled: bool = True, attenuation_limit_db: float = 100.0) -> None:
        """VelkViConfig(enabled=True, attenuation_limit_db=100.0)"""
    enabled: bool
    attenuation_limit_db: float

@final
class VelkEffectType:
    """Kind of an effect in a pipeline: Vad (0), Apm (1), Vi (2), Custom (3)."""

    Vad: ClassVar[VelkEffectType]
    Apm: ClassVar[VelkEffectType]
    Vi: ClassVar[VelkEffectType]
    Custom: ClassVar[VelkEffectType]
    """An effect added by an embedding program through the C++ library."""
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

# ---- tokens ----------------------------------------------------------------------------

@final
class VelkTokenGenerator:
    """Holds one access key, reports its key id and public key, and signs token payloads.
    For trusted servers only. Instances come from from_access_key() or generate()."""

    @staticmethod
    def from_access_key(access_key: str) -> VelkTokenGenerator:
        """from_access_key(access_key)

        Raises VelkError "invalid access key: ..." for an invalid key."""
    @staticmethod
    def generate() -> VelkTokenGenerator:
        """generate()

        A generator holding a freshly created access key."""
    @property
    def access_key(self) -> str:
        """The access key text (44 characters), exactly as given. Keep it secret."""
    @property
    def key_id(self) -> str:
        """The key id (12 characters) that names this key in token headers."""
    @property
    def public_key(self) -> str:
        """The Ed25519 public key, URL-safe base64 without padding (43 characters)."""
    def sign(self, payload: str) -> str:
        """sign($self, payload)

        Signs the payload text verbatim (normally JSON claims with at least uid and rid)
        and returns the token. In a JSON object, `exp`, `nbf` and `tsp` (when present and
        not null) must be whole seconds since 1970 from 0 to 253402300799
        (9999-12-31T23:59:59Z); anything else raises VelkError "invalid token claims: ..."."""

# ---- end-to-end encryption -------------------------------------------------------------

@final
class VelkCipher:
    """End-to-end encryption of one room's voice, messages and user data with a password
    shared by its peers. Pass it to join_room(cipher=...); a cipher serves one room for its
    whole life."""

    def __init__(self, password: str | bytes | bytearray | Sequence[int] | None = None) -> None:
        """VelkCipher(password=None)

        With a password the key is derived (600,000 PBKDF2 iterations) before returning;
        without one encryption stays off until set_password. TypeError "password must be str
        or bytes" for anything else."""
    def set_password(self, password: str | bytes | bytearray | Sequence[int] | None) -> None:
        """set_password($self, password)

        Replaces the password (None turns encryption off); a bound room re-sends its user
        data under the new key."""
    def peer_status(self, peer_id: int) -> VelkCryptoPeerStatus:
        """peer_status($self, peer_id)

        The encryption status of a peer; Unknown while the cipher is not bound."""

@final
class VelkCryptoPeerStatus:
    """Encryption status of a peer in an encrypted room."""

    Unknown: ClassVar[VelkCryptoPeerStatus]
    """Encryption status not yet determined (0)."""
    Encrypted: ClassVar[VelkCryptoPeerStatus]
    """Peer is using the same password (secure) (2)."""
    Unencrypted: ClassVar[VelkCryptoPeerStatus]
    """Peer is not using encryption (1)."""
    PasswordMismatch: ClassVar[VelkCryptoPeerStatus]
    """Peer is using a different password (-1)."""
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
