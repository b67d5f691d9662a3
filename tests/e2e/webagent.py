"""A module-scoped agent for the local web server tests: one agent serves a
whole table of raw HTTP exchanges."""

import os

import pytest

from agent import AgentProcess, agent_binary, agent_env, free_port, write_config
from webutil import wait_listening


class WebAgent:
    def __init__(self, root, ca_file, extra_config=None):
        self.root = root
        self.workdir = os.path.join(root, "agent")
        self.assets = os.path.join(root, "assets")
        self.port = free_port()
        self.ca_file = ca_file
        os.makedirs(self.workdir, exist_ok=True)
        from cloud.server import DEFAULT_AGENT_ID, DEFAULT_AGENT_SECRET
        values = {"agent_id": DEFAULT_AGENT_ID, "agent_secret": DEFAULT_AGENT_SECRET, "http_port": self.port}
        values.update(extra_config or {})
        write_config(os.path.join(self.workdir, "config", "default.yml"), values)
        self.proc = None
        self.extra_env = {}

    def start(self) -> AgentProcess:
        env = agent_env(self.ca_file, "info", None, {"VELQUOR_ASSETS_DIR": self.assets, **self.extra_env})
        self.proc = AgentProcess(agent_binary(), self.workdir, env).start()
        self.proc.wait_for_line("Agent version", timeout=30)
        wait_listening(self.port)
        return self.proc

    def stop(self):
        if self.proc is not None:
            self.proc.stop()

    def path(self, name: str) -> str:
        return os.path.join(self.assets, name)

    def files(self) -> list:
        return sorted(os.listdir(self.assets)) if os.path.isdir(self.assets) else []


def web_agent_fixture(extra_config=None):
    @pytest.fixture(scope="module")
    def web_agent(tmp_path_factory, _cloud_session, cloud_ca):
        if not agent_binary():
            pytest.skip("VQ_AGENT_BIN is not set")
        _cloud_session.reset()
        a = WebAgent(str(tmp_path_factory.mktemp("web")), cloud_ca.ca_file, extra_config)
        a.start()
        yield a
        a.stop()
    return web_agent
