"""Simulated Velquor cloud for the agent's end-to-end tests.

One HTTPS server carries the REST API and the message service's WebSocket
gateways; `Cloud` runs it on a background event loop and gives tests a
synchronous, thread-safe handle on it.
"""

from .answers import Answer
from .message_service import b64
from .server import Cloud, DEFAULT_PORT

__all__ = ["Answer", "Cloud", "DEFAULT_PORT", "b64"]
