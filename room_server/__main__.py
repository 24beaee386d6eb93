"""python -m room_server [serve] [options] | create-key | mint-token [options]"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import os
import signal
import sys
from pathlib import Path

from . import certs, tokens
from .service import RoomService


def _default_state_dir() -> str:
    base = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(base, "velk_room_server")


def _trusted_keys(args) -> list[str]:
    keys = list(args.trusted_key or [])
    for path in args.trusted_keys_file or []:
        for line in Path(path).read_text().splitlines():
            line = line.strip()
            if line and not line.startswith("#"):
                keys.append(line)
    return keys


def _room_addresses(args) -> dict[str, str]:
    routes = {}
    for item in args.room_address or []:
        room, sep, address = item.rpartition("=")
        if not sep or not room or not address:
            raise SystemExit(f"--room-address wants ROOM=HOST:PORT, not {item!r}")
        routes[room] = address
    return routes


async def _serve(args) -> int:
    service = RoomService(args.state_dir, host=args.host, port=args.port,
                          gateway_port=args.gateway_port, control_port=args.control_port,
                          trusted_keys=_trusted_keys(args), advertise=args.advertise,
                          leeway=args.leeway, room_addresses=_room_addresses(args))
    await service.start()
    info = service.describe()
    print(f"CA certificate: {info['ca_file']}")
    print(f"room server:    {info['room_url']} (UDP)")
    print(f"gateway:        {info['gateway_url']}")
    if "control_port" in info:
        print(f"control:        127.0.0.1:{info['control_port']} (secret in {info['control_secret_file']})")
    if "access_key_file" in info:
        print(f"access key:     {info['access_key_file']}")
    print("READY " + json.dumps(info), flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        try:
            loop.add_signal_handler(sig, stop.set)
        except NotImplementedError:
            pass
    await stop.wait()
    await service.close()
    return 0


def _mint(args) -> int:
    state = Path(args.state_dir)
    key_text = args.key or (state / certs.DEV_ACCESS_KEY_FILE).read_text().strip()
    key = tokens.AccessKey.parse(key_text)
    rid = args.rid[0] if len(args.rid) == 1 else args.rid
    aud = None if not args.aud else (args.aud[0] if len(args.aud) == 1 else args.aud)
    print(tokens.mint(key, uid=args.uid, rid=rid, cid=args.cid, aud=aud, adr=args.adr,
                      ttl=args.ttl, tgs=args.tag or None))
    return 0


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="python -m room_server",
                                description="Local room service (room server and gateway).")
    sub = p.add_subparsers(dest="cmd")
    serve = sub.add_parser("serve", help="run the service (default)")
    for parser in (p, serve):
        parser.add_argument("--host", default="127.0.0.1", help="address to listen on")
        parser.add_argument("--port", type=int, default=4433, help="room server UDP port (0: any)")
        parser.add_argument("--gateway-port", type=int, default=4434, help="gateway TCP port (0: any)")
        parser.add_argument("--control-port", type=int, default=None,
                            help="control channel TCP port on loopback (0: any; default: off)")
        parser.add_argument("--state-dir", default=_default_state_dir(),
                            help="where the CA, certificate and keys are kept")
        parser.add_argument("--trusted-key", action="append",
                            help="access key, or KEYID:PUBLICKEY, whose tokens are accepted")
        parser.add_argument("--trusted-keys-file", action="append",
                            help="file with one trusted key per line")
        parser.add_argument("--advertise", help="host:port of the room server put into tokens")
        parser.add_argument("--room-address", action="append", metavar="ROOM=HOST:PORT",
                            help="the gateway sends tokens for ROOM to the room server at "
                                 "HOST:PORT (another process on the same state directory)")
        parser.add_argument("--leeway", type=float, default=5.0, help="clock leeway in seconds")
        parser.add_argument("--log-level", default="WARNING")
    sub.add_parser("create-key", help="print a new access key")
    mint = sub.add_parser("mint-token", help="print a token signed with an access key")
    mint.add_argument("--state-dir", default=_default_state_dir())
    mint.add_argument("--key", help="access key (default: the state directory's developer key)")
    mint.add_argument("--uid", required=True)
    mint.add_argument("--rid", action="append", required=True)
    mint.add_argument("--cid")
    mint.add_argument("--aud", action="append", choices=tokens.AUDIENCES)
    mint.add_argument("--adr")
    mint.add_argument("--ttl", type=float, default=3600)
    mint.add_argument("--tag", action="append")
    args = p.parse_args(argv)
    if args.cmd == "create-key":
        print(tokens.AccessKey.create())
        return 0
    if args.cmd == "mint-token":
        return _mint(args)
    logging.basicConfig(level=getattr(logging, str(args.log_level).upper(), logging.WARNING))
    return asyncio.run(_serve(args))


if __name__ == "__main__":
    sys.exit(main())
