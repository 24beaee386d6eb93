"""What the service has queued for one connection that the peer has not
acknowledged yet, counted by the service itself.

aioquic's public API does not show what it still holds for a connection
(unsent stream data, queued datagrams, data waiting for its acknowledgement).
The one acknowledgement it does report is `PingAcknowledged`: the peer
acknowledged the packet that carried a PING with a given uid. So the service
counts what it hands to aioquic for each connection (bytes written to the
room stream, bytes copied into each socket stream to the member, relayed
datagram bytes), and in a send round that handed something it asks for a
PING whose uid names a marker: the counts at that moment. The PING leaves in
the first packet of that round's transmit, together with or ahead of the data
it counts. When the peer acknowledges it, the peer has been taking the
packets the service sent once everything the marker counts was queued, and
that (and every older marker) counts as acknowledged. What was handed since
the newest acknowledged marker is the connection's unacknowledged backlog;
the bounds apply to it (server.RoomServerConfig):

- relayed datagrams beyond `max_unacked_datagram_bytes` for a receiver are
  dropped and counted;
- a room stream with more than `max_unacked_room_bytes` ends the session
  once the peer has also left a marker unacknowledged for `room_stall_seconds`
  (a member that reads acknowledges within a round trip, however large the
  events queued for it at once);
- a socket stream with more than `max_unacked_stream_bytes` is reset (and
  its source stopped).

A peer that stops processing packets (a stopped process, a client held in a
debugger, a dead network) acknowledges nothing, so its backlog grows by what
is queued for it and the bounds hold what the service keeps for it. What
this cannot see: a peer whose QUIC stack keeps acknowledging while its
application leaves a stream unread holds the stream back through flow
control, and aioquic keeps the data it cannot send yet without saying so.
A PING also leaves ahead of datagrams that a congested connection has not
sent yet, so under congestion the datagram bound is approximate.
"""

from __future__ import annotations

from collections import deque

# A marker is asked for when data was handed since the last one and no
# marker is outstanding or the newest one is older than this (its PING may
# be lost; a lost PING is not sent again).
MARKER_INTERVAL = 0.02
MAX_MARKERS = 16


class Backlog:
    __slots__ = ("room_sent", "room_acked", "datagram_sent", "datagram_acked", "streams",
                 "markers", "next_uid", "unmarked")

    def __init__(self) -> None:
        self.room_sent = 0
        self.room_acked = 0
        self.datagram_sent = 0
        self.datagram_acked = 0
        self.streams: dict[int, list[int]] = {}   # stream id -> [sent, acked]
        # (uid, time, room_sent, datagram_sent, {stream id: sent}), oldest first
        self.markers: deque = deque()
        self.next_uid = 1
        self.unmarked = False

    # -- what is handed to aioquic ------------------------------------------

    def room_unacked(self) -> int:
        return self.room_sent - self.room_acked

    def unanswered_for(self, now: float) -> float:
        """How long the oldest marker still outstanding has waited for its
        acknowledgement (0 when none is outstanding)."""
        return now - self.markers[0][1] if self.markers else 0.0

    def datagram_unacked(self) -> int:
        return self.datagram_sent - self.datagram_acked

    def add_room(self, n: int) -> int:
        """Counts n bytes written to the room stream; returns the backlog."""
        self.room_sent += n
        self.unmarked = True
        return self.room_sent - self.room_acked

    def add_datagram(self, n: int) -> None:
        self.datagram_sent += n
        self.unmarked = True

    def add_stream(self, stream_id: int, n: int) -> int:
        """Counts n bytes written to an outgoing stream; returns its backlog."""
        s = self.streams.get(stream_id)
        if s is None:
            s = self.streams[stream_id] = [0, 0]
        s[0] += n
        self.unmarked = True
        return s[0] - s[1]

    def forget_stream(self, stream_id: int) -> None:
        self.streams.pop(stream_id, None)

    # -- markers ----------------------------------------------------------------

    def marker_due(self, now: float) -> bool:
        return self.unmarked and (not self.markers or now - self.markers[-1][1] >= MARKER_INTERVAL)

    def new_marker(self, now: float) -> int:
        """Records the counts under a fresh uid, for the PING that carries it."""
        uid = self.next_uid
        self.next_uid += 1
        if len(self.markers) >= MAX_MARKERS:
            # the oldest stay (a peer that lags behind acknowledges them in
            # turn); the newest is replaced, so that a fresh PING is out
            # even when the older ones were lost
            self.markers.pop()
        self.markers.append((uid, now, self.room_sent, self.datagram_sent,
                             {sid: s[0] for sid, s in self.streams.items()}))
        self.unmarked = False
        return uid

    def acknowledged(self, uid: int) -> bool:
        """The PING with this uid was acknowledged: its marker and every older
        one count as acknowledged (a replaced marker's PING confirms the
        newest older one still held). False when no marker is that old."""
        markers = self.markers
        if not markers or uid < markers[0][0]:
            return False
        m = markers.popleft()
        while markers and markers[0][0] <= uid:
            m = markers.popleft()
        _, _, room, datagram, streams = m
        self.room_acked = max(self.room_acked, room)
        self.datagram_acked = max(self.datagram_acked, datagram)
        for sid, sent in streams.items():
            s = self.streams.get(sid)
            if s is not None and sent > s[1]:
                s[1] = sent
        return True

    def describe(self) -> dict:
        return {"room_unacked": self.room_unacked(), "datagram_unacked": self.datagram_unacked(),
                "stream_unacked": {str(k): v[0] - v[1] for k, v in self.streams.items()},
                "markers_outstanding": len(self.markers)}
