"""What a malicious room service can do to its clients, for tests of the
client's defences: record what peers send and offer it again later, and
answer a hello with arbitrary bytes. Everything here goes through the control
handle (operations record_datagrams, recorded_datagrams, stored_user_data,
answer_next_hello_raw); the honest service never uses it."""

from __future__ import annotations

from collections import defaultdict, deque

# datagrams kept per sending peer
RECORD_LIMIT = 1024


class Hostile:
    def __init__(self, server) -> None:
        self.server = server
        self.recorded: dict[int, deque] = defaultdict(lambda: deque(maxlen=RECORD_LIMIT))
        self._recording = False
        self._hello_answers: list[bytes] = []

    def record_datagrams(self, on: bool = True) -> None:
        """Keeps every room datagram (without its session prefix) a peer sends,
        as it arrives, before the service looks at it."""
        self._recording = on
        if on and "on_datagram" not in vars(self.server):
            relay = self.server.on_datagram

            def on_datagram(s, data):
                if self._recording and s.peer is not None:
                    self.recorded[s.peer.id].append(bytes(data))
                relay(s, data)

            self.server.on_datagram = on_datagram

    def recorded_datagrams(self, peer_id: int) -> list[bytes]:
        return list(self.recorded.get(peer_id, ()))

    def stored_user_data(self, peer_id: int, room_id: str | None = None,
                         customer: str | None = None) -> bytes:
        """The user data of a peer as the service keeps it (encrypted in a
        password room)."""
        return bytes(self.server.find_peer(peer_id, room_id, customer).user_data)

    def answer_next_hello_raw(self, data: bytes) -> None:
        """Answers the next room hello with these bytes on the room stream
        instead of {"Ok": {}} and the events."""
        self._hello_answers.append(bytes(data))
        if "_on_hello" not in vars(self.server):
            handle = self.server._on_hello

            def on_hello(s, frame):
                if not self._hello_answers:
                    handle(s, frame)
                    return
                s.write_room(self._hello_answers.pop(0))
                s.state = "rejected"

            self.server._on_hello = on_hello
