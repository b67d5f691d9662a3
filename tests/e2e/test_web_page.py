"""The launcher page in a real Chromium (Debian's, driven by playwright-core)
against the agent, the simulated cloud and real labelled containers."""

import json
import os
import shutil
import subprocess

import pytest

import engine
from webutil import png, wait_listening

HERE = os.path.dirname(os.path.abspath(__file__))
BROWSER_DIR = os.path.normpath(os.path.join(HERE, "..", "browser"))
ONLINE = "Transitioning from autonomous mode to online mode."
AUTONOMOUS = "Transitioning from online mode to autonomous mode."


def _browser_ready():
    missing = []
    if not shutil.which("node"):
        missing.append("node")
    if not os.path.exists(os.environ.get("VQ_CHROMIUM", "/usr/bin/chromium")):
        missing.append("chromium")
    if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
        missing.append("tests/browser/node_modules (npm ci)")
    if missing:
        if os.environ.get("CI"):
            pytest.fail("browser test needs: " + ", ".join(missing))
        pytest.skip("browser test needs: " + ", ".join(missing))


def _artifact_dir():
    d = os.path.join(os.environ.get("VQ_BUILD_DIR", "/tmp"), "test-artifacts")
    os.makedirs(d, exist_ok=True)
    return d


def _run_page(port, step, expect, assets, upload=None, screenshot=None):
    env = dict(os.environ, VQ_PAGE_URL=f"http://127.0.0.1:{port}/", VQ_STEP=step,
               VQ_EXPECT=json.dumps(expect), VQ_ASSETS_DIR=str(assets))
    if upload:
        env["VQ_UPLOAD_FILE"] = str(upload)
    if screenshot:
        env["VQ_SCREENSHOT"] = screenshot
    r = subprocess.run(["node", os.path.join(BROWSER_DIR, "launcher.mjs")], cwd=BROWSER_DIR, env=env,
                       capture_output=True, text=True, timeout=240)
    assert r.returncode == 0, f"browser run failed:\n{r.stdout}\n{r.stderr}"
    return r.stdout


def test_launcher_page_in_chromium(cloud, agent_factory, labelled_containers, tmp_path):
    _browser_ready()
    tag = engine.unique_name("app")[-6:]
    shown, hidden = f"Web Console {tag}", f"Hidden Tool {tag}"
    labelled_containers(engine.app_labels("http://127.0.0.1:9/console", "true", shown, "none"))
    labelled_containers(engine.app_labels("/hidden", "false", hidden))
    labelled_containers(engine.app_labels("javascript:alert(1)", "true", f"<b>Odd</b> {tag}", "javascript:alert(2)"))
    assets = tmp_path / "assets"
    agent = agent_factory({"device_name": f"Workshop {tag}"}, log_level="info",
                          env={"VELQUOR_ASSETS_DIR": str(assets)})
    port = agent.config["http_port"]
    agent.wait_for_line(ONLINE, timeout=15)
    wait_listening(port)
    big = tmp_path / "wide.png"
    big.write_bytes(png(3000, 1000))

    out = _run_page(port, "full", {"deviceName": f"Workshop {tag}", "visible": [shown, f"<b>Odd</b> {tag}"],
                                   "hidden": [hidden], "state": "online",
                                   "linked": [shown], "unlinked": [f"<b>Odd</b> {tag}"]},
                    assets, upload=big, screenshot=os.path.join(_artifact_dir(), "launcher.png"))
    assert "[browser] ok" in out
    # The page saw both answers; their log lines may still be on the way.
    agent.wait_for_line("Stored header logo:")
    agent.wait_for_line("Removed the stored header logo.")

    # The agent turns autonomous: a fresh page shows the cloud as offline.
    from cloud import Answer
    cloud.rest.set_default("authenticate", Answer.unauthorized("gone"))
    agent.wait_for_line(AUTONOMOUS, timeout=20)
    out = _run_page(port, "offline", {}, assets)
    assert "[browser] ok" in out
