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

    def record_datagrams(self, on: bool = True) -> None:
        """Keeps every room datagram (without its session prefix) a peer sends,
        as it arrives, before the service looks at it."""
        self.server.datagram_recorder = self._record if on else None

    def _record(self, peer_id: int, data: bytes) -> None:
        self.recorded[peer_id].append(bytes(data))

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
        self.server.hello_answers.append(bytes(data))
