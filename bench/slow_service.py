#!/usr/bin/env python3
"""A loopback decision service that answers every POST after a fixed delay.

Used by bench/throughput to hold records in flight for a while, so that the
memory of a long run shows whether it stays flat. HTTP/1.1 with keep-alive;
each connection answers its requests in order, every answer `delay` seconds
after its request arrived.

usage: slow_service.py PORT_FILE [DELAY_SECONDS]
Binds 127.0.0.1 on a free port and writes the port to PORT_FILE once it listens.
"""
import asyncio
import os
import sys

REPLY_BODY = (b'{"answers":{"match":{"type":"noul","noul":0.9}},'
              b'"usage":{"input_tokens":10,"output_tokens":2,"cost":0.00001}}')
REPLY = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
         b"Content-Length: " + str(len(REPLY_BODY)).encode() + b"\r\n\r\n" + REPLY_BODY)


class Connection(asyncio.Protocol):
    def __init__(self, delay):
        self.delay = delay
        self.buffer = bytearray()
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.buffer += data
        loop = asyncio.get_running_loop()
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return
            length = 0
            for line in bytes(self.buffer[:end]).split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            if len(self.buffer) < end + 4 + length:
                return
            del self.buffer[:end + 4 + length]
            loop.call_later(self.delay, self.answer)

    def answer(self):
        if not self.transport.is_closing():
            self.transport.write(REPLY)


async def main():
    port_file = sys.argv[1]
    delay = float(sys.argv[2]) if len(sys.argv) > 2 else 0.05
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: Connection(delay), "127.0.0.1", 0, backlog=1024)
    port = server.sockets[0].getsockname()[1]
    with open(port_file + ".tmp", "w") as out:
        out.write(f"{port}\n")
    os.replace(port_file + ".tmp", port_file)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
