"""`Cloud`: the simulator's HTTPS server on its own event loop thread."""

from __future__ import annotations

import asyncio
import logging
import os
import secrets
import socket
import ssl
import threading
import urllib.parse
from typing import Optional

from aiohttp import web

from .ca import TestCA, server_context
from .message_service import CONSUMER_PREFIX, LOG_PREFIX, PRODUCER_PREFIX, MessageService
from .records import Recorder
from .rest import RestService

# The port the agent under test was built for: the build passes its REST base
# URL to the harness, so two checkouts can run their suites side by side.
DEFAULT_PORT = int(urllib.parse.urlsplit(
    os.environ.get("VQ_API_BASE_URL", "https://127.0.0.1:47443")).port or 443)
DEFAULT_AGENT_ID = "agent-e2e-0001"
DEFAULT_AGENT_SECRET = "secret-e2e-0001"


class Tokens:
    """Access tokens the default authentication answer hands out."""

    def __init__(self):
        new = lambda: secrets.token_hex(12)  # noqa: E731
        self.command = new()
        self.relay_consumer = new()
        self.relay_producer = new()
        self.terminal_requests = new()
        self.terminal_responses = new()


class Cloud:
    """The simulated cloud: REST API and message service on one HTTPS server.

    All methods may be called from any thread. Records and scripts survive
    stop()/start(); reset() clears them.
    """

    def __init__(self, directory: str, port: int = DEFAULT_PORT, host: str = "127.0.0.1",
                 ca: Optional[TestCA] = None):
        self.directory = directory
        self.host = host
        self.port = port
        self.ca = ca or TestCA(directory)
        self.ca_file = self.ca.ca_file
        self.agent_id = DEFAULT_AGENT_ID
        self.agent_secret = DEFAULT_AGENT_SECRET
        self.tokens = Tokens()
        self._rec = Recorder()
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._thread: Optional[threading.Thread] = None
        self._runner: Optional[web.AppRunner] = None
        self._servers: list = []       # extra raw asyncio servers
        self._held: list = []          # transports held open by the silent listener
        self.stopping: Optional[asyncio.Event] = None
        self.ms = MessageService(self._rec, self)
        self.rest = RestService(self._rec, self)

    # ---- addresses ----

    @property
    def base_url(self) -> str:
        return f"https://{self.host}:{self.port}"

    @property
    def ws_base(self) -> str:
        return f"wss://{self.host}:{self.port}"

    @property
    def consumer_gateway(self) -> str:
        return self.ws_base + CONSUMER_PREFIX.rstrip("/")

    @property
    def producer_gateway(self) -> str:
        return self.ws_base + PRODUCER_PREFIX.rstrip("/")

    # ---- life cycle ----

    @property
    def running(self) -> bool:
        return self._runner is not None

    def start(self):
        if self.running:
            return
        if self._loop is None:
            self._loop = asyncio.new_event_loop()
            self._thread = threading.Thread(target=self._loop.run_forever,
                                            name="cloud-loop", daemon=True)
            self._thread.start()
        self._files = self.ca.server_files()
        self.call(self._start())

    async def _start(self):
        self.stopping = asyncio.Event()
        # Handshake and handler noise of the server is not the agent's output.
        logging.getLogger("aiohttp").setLevel(logging.CRITICAL)
        app = web.Application(client_max_size=64 * 1024 * 1024)
        app.add_routes(self.ms.routes())
        app.add_routes(self.rest.routes())  # catch-all, must come last
        runner = web.AppRunner(app, handle_signals=False, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, self.host, self.port, ssl_context=server_context(self._files),
                           shutdown_timeout=0.5, reuse_address=True)
        try:
            await site.start()
        except BaseException:
            await runner.cleanup()
            raise
        self._runner = runner

    def stop(self):
        """Stop serving: hung requests and handshakes end, sockets are cut."""
        if not self.running:
            return
        self.call(self._stop(), timeout=15)

    async def _stop(self):
        self.stopping.set()
        await self.ms.shutdown()
        for t in self._held:
            t.abort()
        self._held.clear()
        for s in self._servers:
            s.close()
        self._servers.clear()
        runner, self._runner = self._runner, None
        await runner.cleanup()

    def close(self):
        """stop() and end the event loop thread."""
        self.stop()
        if self._loop is not None:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(5)
            self._loop.close()
            self._loop = None

    def reset(self):
        """Back to the defaults: scripts, records, switches, tokens; open
        sockets are cut. Starts the server if it was stopped."""
        self.tokens = Tokens()
        self.agent_id = DEFAULT_AGENT_ID
        self.agent_secret = DEFAULT_AGENT_SECRET
        self.ms.reset()
        self.rest.reset()
        if self.running:
            self.call(self._release_hangs())
        self.start()

    def cut_connections(self):
        """Abort every open client connection (kept-alive REST connections and
        WebSockets alike); the server keeps listening."""
        if self.running:
            self.call(self._cut_connections())

    async def _cut_connections(self):
        for handler in list(self._runner.server.connections):
            if handler.transport is not None:
                handler.transport.abort()

    async def _release_hangs(self):
        # Requests and handshakes left hanging by the previous test end now.
        self.stopping.set()
        await asyncio.sleep(0)
        self.stopping = asyncio.Event()

    def set_credentials(self, agent_id: str, agent_secret: str):
        """The agent identity the cloud accepts (None, None: accept anyone)."""
        self.agent_id, self.agent_secret = agent_id, agent_secret
        self.rest.credentials = None if agent_id is None else (agent_id, agent_secret)

    # ---- running code on the loop ----

    def call(self, coro, timeout: float = 10):
        """Run a coroutine on the simulator's loop and return its result."""
        if self._loop is None:
            coro.close()
            raise RuntimeError("the simulated cloud is not running")
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    def call_soon(self, fn, *args):
        if self._loop is not None and self._loop.is_running():
            self._loop.call_soon_threadsafe(fn, *args)

    # ---- answers and grants ----

    def auth_response(self, agent_id: Optional[str] = None, terminal: bool = True,
                      terminal_channels: bool = True, terminal_urls: bool = True) -> dict:
        """A valid authentication answer carrying this cloud's tokens."""
        agent_id = agent_id or self.agent_id
        t = self.tokens
        body = {
            "commandAndControlChannel": {"channel": f"commands-{agent_id}", "token": t.command},
            "lumivexTunnel": {"consumerToken": t.relay_consumer,
                              "producerToken": t.relay_producer},
        }
        if terminal:
            tt = {"requestsToken": t.terminal_requests, "responsesToken": t.terminal_responses}
            if terminal_channels:
                tt["requestsChannel"] = f"terminal-requests-{agent_id}"
                tt["responsesChannel"] = f"terminal-responses-{agent_id}"
            if terminal_urls:
                tt["consumeWsUrl"] = self.consumer_gateway
                tt["produceWsUrl"] = self.producer_gateway
            body["terminalTunnel"] = tt
        return body

    def log_channel_grant(self, program_id: str, channel_name: Optional[str] = None,
                          token: Optional[str] = None, channel_type: str = "program-log-channel",
                          url: Optional[str] = None) -> dict:
        """A channel grant whose URL points at this cloud's log-channel producer
        socket; its token is accepted there."""
        name = channel_name or f"program-log-channel-{program_id}"
        token = token or secrets.token_hex(12)
        self.ms.allow_log_channel(name, token)
        if url is None:
            url = (f"{self.ws_base}{LOG_PREFIX}{urllib.parse.quote(name, safe='')}"
                   f"?token={urllib.parse.quote(token, safe='')}")
        return {"url": url, "channelName": name,
                "channelType": {"type": channel_type, "programId": program_id}}

    # ---- extra listeners ----

    def serve_extra(self, dns_names=("wrong.example",), ip_addresses=(), port: int = 0) -> int:
        """Serve the same app on another port with a certificate for other names
        (signed by the same CA). Returns the port. Ends with stop()."""
        files = self.ca.issue(dns_names=dns_names, ip_addresses=ip_addresses)
        return self.call(self._serve_extra(server_context(files), port))

    async def _serve_extra(self, ctx: ssl.SSLContext, port: int) -> int:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.host, port))
        site = web.SockSite(self._runner, sock, ssl_context=ctx, shutdown_timeout=0.5)
        await site.start()
        return sock.getsockname()[1]

    def silent_listener(self, port: int = 0) -> int:
        """A raw TCP listener that accepts connections and never says a word
        (no TLS handshake, no HTTP). Returns the port. Ends with stop()."""
        return self.call(self._silent_listener(port))

    async def _silent_listener(self, port: int) -> int:
        cloud = self

        class Silent(asyncio.Protocol):
            def connection_made(self, transport):
                cloud._held.append(transport)

            def data_received(self, data):
                pass

        server = await asyncio.get_running_loop().create_server(
            Silent, self.host, port, reuse_address=True)
        self._servers.append(server)
        return server.sockets[0].getsockname()[1]
