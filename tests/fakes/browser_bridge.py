#!/usr/bin/python3
"""A stand-in for the Mac's browser bridge: a WebSocket server on loopback that plays a script.

Usage: browser_bridge.py SCRIPT PORT_FILE LOG [TOKEN_FILE]

SCRIPT is JSON:
  "status":  list of "status" reply payloads, one per connection (the last one repeats);
  "replies": list of steps, one per other command, taken in order across connections:
     "before":      messages sent first: objects as JSON text ("$ID" values become the command's id),
                    {"raw": text} as is, {"bytes": text} as a binary message;
     "type":        "result" (default) or "error";
     "payload":     the reply's payload (default {});
     "silent":      true: no reply at all;
     "close":       true: a close frame instead of a reply;
     "abort_after": true: after the reply, reset the TCP connection (RST).
  Commands past the end of the list get an empty result.
LOG gets one JSON line per event: connect (with the token header), refused, command, aborted.
With TOKEN_FILE, a handshake whose x-kestrune-dudove differs from the file's content is refused.
"""
import asyncio
import json
import os
import socket
import struct
import sys

import websockets

script_path, port_file, log_path = sys.argv[1:4]
token_file = sys.argv[4] if len(sys.argv) > 4 else None
with open(script_path) as f:
    script = json.load(f)
statuses = script.get("status", [{"protocol": 6, "connected": True}])
replies = list(script.get("replies", []))
connections = 0


def log(event, **fields):
    with open(log_path, "a") as f:
        f.write(json.dumps(dict(event=event, **fields)) + "\n")


def with_id(value, command_id):
    if isinstance(value, dict):
        return {k: with_id(v, command_id) for k, v in value.items()}
    if isinstance(value, list):
        return [with_id(v, command_id) for v in value]
    return command_id if value == "$ID" else value


async def process_request(path, headers):
    sent = headers.get("x-kestrune-dudove")
    if token_file is not None:
        with open(token_file) as f:
            expected = f.read()
        if sent != expected:
            log("refused", token=sent)
            return (403, [], b"forbidden\n")
    return None


async def handler(ws, path=None):
    global connections
    index = connections
    connections += 1
    log("connect", index=index, token=ws.request_headers.get("x-kestrune-dudove"), path=ws.path)
    try:
        async for message in ws:
            command = json.loads(message)
            log("command", index=index, command=command)
            command_id = command["id"]
            if command["action"] == "status":
                status = statuses[min(index, len(statuses) - 1)]
                await ws.send(json.dumps({"id": command_id, "type": "result", "payload": status}))
                continue
            step = replies.pop(0) if replies else {}
            for item in step.get("before", []):
                if "raw" in item:
                    await ws.send(item["raw"])
                elif "bytes" in item:
                    await ws.send(item["bytes"].encode())
                else:
                    await ws.send(json.dumps(with_id(item, command_id)))
            if step.get("silent"):
                continue
            if step.get("close"):
                await ws.close()
                return
            reply = {"id": command_id, "type": step.get("type", "result"), "payload": step.get("payload", {})}
            await ws.send(json.dumps(reply))
            if step.get("abort_after"):
                sock = ws.transport.get_extra_info("socket")
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                ws.transport.abort()
                log("aborted", index=index)
                return
    except websockets.ConnectionClosed:
        pass


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, process_request=process_request,
                                max_size=None, ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        with open(port_file + ".tmp", "w") as f:
            f.write(str(port))
        os.rename(port_file + ".tmp", port_file)
        await asyncio.Future()


asyncio.run(main())
