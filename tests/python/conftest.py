"""Shared pytest fixtures. Only fixtures here; helpers live in their own modules."""

import os

import pytest


@pytest.fixture(scope="session")
def room_service_state(tmp_path_factory):
    """State directory with the room service's test CA, and a trusted access
    key, for the whole test session. Sets SSL_CERT_FILE to the CA file for the
    session so that clients trust the service."""
    import room_service

    state_dir = tmp_path_factory.mktemp("room_service")
    ca_file = room_service.prepare_state(state_dir)
    key = room_service.tokens.AccessKey.parse(room_service.tokens.AccessKey.create())
    previous = os.environ.get("SSL_CERT_FILE")
    os.environ["SSL_CERT_FILE"] = ca_file
    yield {"state_dir": state_dir, "ca_file": ca_file, "access_key": key}
    if previous is None:
        os.environ.pop("SSL_CERT_FILE", None)
    else:
        os.environ["SSL_CERT_FILE"] = previous


@pytest.fixture
def room_service(room_service_state):
    """A fresh room service (room server, gateway, control handle) on free
    loopback ports, running in a background thread: a
    room_service.RoomServiceHandle."""
    import room_service

    handle = room_service.start_room_service(room_service_state["state_dir"],
                                             room_service_state["access_key"])
    yield handle
    handle.close()


@pytest.fixture
def room_service_process(room_service_state):
    """The same handle, with the service running as `python -m room_server` in
    a subprocess (no GIL shared with the test; for timing-sensitive tests)."""
    import room_service

    handle = room_service.start_room_service_process(room_service_state["state_dir"],
                                                     room_service_state["access_key"])
    yield handle
    handle.close()


@pytest.fixture
def relay_factory():
    """make(service_handle, seed=0): an impairment_relay.ImpairmentRelay in
    front of the service's room server, closed after the test. Its
    mint_token(uid, rid, **claims) makes tokens whose adr is the relay, so a
    client joining with them goes through it."""
    from impairment_relay import ImpairmentRelay

    relays = []

    def make(service, seed=0):
        relay = ImpairmentRelay((service.host, service.port), seed=seed).start()
        relay.mint_token = lambda uid="user", rid="room", **claims: service.mint_token(
            uid, rid, adr=relay.address, **claims)
        relay.service = service
        relays.append(relay)
        return relay

    yield make
    for relay in relays:
        relay.close()


@pytest.fixture
def relay(relay_factory, room_service_process):
    """An impairment relay in front of a room service subprocess
    (relay.mint_token for clients that go through it)."""
    return relay_factory(room_service_process)


@pytest.fixture
async def pool():
    """A connection pool of the module, shut down after the test."""
    import velk_voice

    p = velk_voice.VelkConnectionPool()
    yield p
    p.shutdown()
