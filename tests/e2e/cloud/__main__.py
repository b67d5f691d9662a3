"""Run the simulated cloud on its own: python3 -m cloud --dir <scratch dir>."""

import argparse
import os
import signal
import threading

from .inbox import watch_inbox
from .server import DEFAULT_PORT, Cloud


def main():
    parser = argparse.ArgumentParser(prog="cloud", description="Simulated Velquor cloud")
    parser.add_argument("--dir", required=True, help="scratch directory; ca.pem is written here")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT)
    parser.add_argument("--agent-id", help="accept only this agent id (with --agent-secret)")
    parser.add_argument("--agent-secret")
    args = parser.parse_args()

    os.makedirs(args.dir, exist_ok=True)
    cloud = Cloud(os.path.abspath(args.dir), port=args.port)
    if args.agent_id:
        cloud.set_credentials(args.agent_id, args.agent_secret or "")
    else:
        cloud.set_credentials(None, None)

    done = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: done.set())
    cloud.start()
    watch_inbox(cloud, os.path.join(os.path.abspath(args.dir), "inbox"), done)
    print(f"Simulated Velquor cloud ready at {cloud.base_url} (CA: {cloud.ca_file})", flush=True)
    try:
        while not done.wait(1):
            pass
    finally:
        cloud.close()
        print("Simulated Velquor cloud stopped", flush=True)


if __name__ == "__main__":
    main()
