"""Fixtures of the end-to-end tests: the simulated cloud and the agent runner.

The simulator's modules are imported inside the fixtures, so test modules
that use none of these fixtures do not depend on them.
"""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="session")
def cloud_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("cloud")


@pytest.fixture(scope="session")
def cloud_ca(cloud_dir):
    """The session's throwaway CA; cloud_ca.ca_file is what SSL_CERT_FILE names."""
    from cloud.ca import TestCA
    return TestCA(str(cloud_dir))


@pytest.fixture(scope="session")
def _cloud_session(cloud_dir, cloud_ca):
    from cloud import Cloud
    c = Cloud(str(cloud_dir), ca=cloud_ca)
    yield c
    c.close()


@pytest.fixture
def cloud(_cloud_session):
    """The simulated cloud on https://127.0.0.1:47443, reset to its defaults
    (scripts, records, switches, tokens) and running."""
    _cloud_session.reset()
    yield _cloud_session
    # Cut what the test left open so nothing leaks into the next test.
    if _cloud_session.running:
        _cloud_session.ms.reset()


@pytest.fixture
def no_cloud(_cloud_session):
    """Nothing listens on the cloud's port during the test."""
    _cloud_session.stop()
    yield


@pytest.fixture
def agent_factory(tmp_path, cloud_ca):
    """make(config=None, *, agent_id=..., agent_secret=..., log_level="debug",
    docker_host=None, env=None, args=("start",), start=True) -> AgentProcess

    Each agent gets its own working directory under tmp_path with a
    config/default.yml holding agent_id, agent_secret (the identity the cloud
    accepts by default), a free http_port and `config`; a key given as None is
    left out. Every agent is stopped at the end of the test."""
    from agent import AgentProcess, agent_binary, agent_env, free_port, write_config
    from cloud.server import DEFAULT_AGENT_ID, DEFAULT_AGENT_SECRET

    binary = agent_binary()
    if not binary:
        pytest.skip("VQ_AGENT_BIN is not set")
    started = []

    def make(config=None, *, agent_id=DEFAULT_AGENT_ID, agent_secret=DEFAULT_AGENT_SECRET,
             log_level="debug", docker_host=None, env=None, args=("start",), start=True,
             write_config_file=True):
        workdir = tmp_path / f"agent{len(started)}"
        workdir.mkdir()
        values = {"agent_id": agent_id, "agent_secret": agent_secret,
                  "http_port": free_port()}
        values.update(config or {})
        values = {k: v for k, v in values.items() if v is not None}
        if write_config_file:
            write_config(str(workdir / "config" / "default.yml"), values)
        proc = AgentProcess(binary, str(workdir),
                            agent_env(cloud_ca.ca_file, log_level, docker_host, env), args)
        proc.config = values
        started.append(proc)
        if start:
            proc.start()
        return proc

    yield make
    for proc in started:
        if proc.proc is not None:
            proc.stop()


@pytest.fixture
def containers():
    """Program containers on the real Docker Engine; the containers made
    through it (and their log positions) are removed after the test. Name it
    before agent_factory, so that the agents have stopped (and written their
    last positions) when it cleans up."""
    from program_containers import Engine
    e = Engine()
    yield e
    e.cleanup()


@pytest.fixture
def labelled_containers():
    """make(labels, start=True) -> name: a container on the real Docker
    Engine with these labels, for the launcher list; removed after the test."""
    import engine
    made = []

    def make(labels, start=True):
        name = engine.unique_name()
        made.append(name)
        engine.run_container(name, labels, start=start)
        return name

    yield make
    for name in made:
        engine.remove_container(name)


@pytest.fixture
def service():
    """A scripted HTTP service on 127.0.0.1 behind the relay tunnel."""
    from relay_services import Service
    s = Service()
    yield s
    s.close()


@pytest.fixture
def relay(cloud, agent_factory):
    """(agent, conn): an agent whose relay tunnel is connected, and the
    relay's consumer connection on the simulated cloud."""
    from relay_services import CONNECTED
    agent = agent_factory()
    agent.wait_for_line(CONNECTED, timeout=30)
    conn = cloud.ms.wait_for_connection("consumer", topic=f"lumivex-requests-{cloud.agent_id}")
    return agent, conn
