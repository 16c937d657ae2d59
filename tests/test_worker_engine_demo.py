"""The worker engine's agent demonstration (veltrax-agent-demo).

Against agno itself the demonstration talks to a fake Ollama server on
127.0.0.1 started by the test; against a stand-in agno the node kinds and
the run's steps are checked without any server."""

import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import sysconfig
import textwrap
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from helpers import run_python

QUESTIONS = ["中国上海的新闻", "中国北京的新闻"]
MODEL = "qwen3:30b"
RUN_TIMEOUT = 120


def demo_command():
    """The console script when it is installed for this interpreter, else the
    call it makes."""
    script = shutil.which("veltrax-agent-demo", path=sysconfig.get_path("scripts"))
    if script:
        return [script]
    return [
        sys.executable,
        "-c",
        "import sys; from veltrax.engine.worker_engine import main; sys.exit(main())",
    ]


def run_demo(env_extra=None, command=None):
    env = dict(os.environ)
    env.pop("OLLAMA_API_KEY", None)  # it would send the client to a hosted service
    env.update(
        {"AGNO_TELEMETRY": "false", "NO_PROXY": "127.0.0.1,localhost", "PYTHONIOENCODING": "utf-8"}
    )
    env.update(env_extra or {})
    return subprocess.run(
        command or demo_command(),
        capture_output=True,
        text=True,
        encoding="utf-8",
        env=env,
        timeout=RUN_TIMEOUT,
    )


# ---------------------------------------------------------------- import


def test_importing_the_module_does_not_load_agno():
    script = textwrap.dedent("""
        import sys
        import veltrax.engine.worker_engine as m
        print(sorted(k for k in sys.modules if k == "agno" or k.startswith("agno.")))
        print([n for n in ("CreateAgentOllama", "GetStreamResponse", "engine", "xml_text",
                           "Agent", "Ollama") if hasattr(m, n)])
        print(callable(m.main))
    """)
    done = run_python("-c", script, timeout=RUN_TIMEOUT)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "[]\n[]\nTrue\n"


# ---------------------------------------------------------------- fake Ollama server


class FakeOllama:
    """A tiny Ollama: POST /api/chat answers with NDJSON lines streamed one
    by one; `mode` chooses a normal answer, a 404, an error line or, for
    the first question, a stall after the first part (until `go` is set)."""

    def __init__(self, mode="answer"):
        self.mode = mode
        self.requests = []
        self.stalled, self.go = threading.Event(), threading.Event()
        fake = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                fake.requests.append(("GET", self.path, None))
                self.send_error(404)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = json.loads(self.rfile.read(length) or b"null")
                fake.requests.append(("POST", self.path, body))
                if self.path != "/api/chat" or fake.mode == "404":
                    payload = json.dumps({"error": f"model '{MODEL}' not found"}).encode()
                    self.send_response(404)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/x-ndjson")
                self.end_headers()
                question = body["messages"][-1]["content"]
                for part in fake.parts(question):
                    self.line(
                        {
                            "model": MODEL,
                            "created_at": "2026-01-01T00:00:00Z",
                            "message": {"role": "assistant", "content": part},
                            "done": False,
                        }
                    )
                    if fake.mode == "stall" and not fake.stalled.is_set():
                        fake.stalled.set()
                        fake.go.wait(RUN_TIMEOUT)
                if fake.mode == "error line":
                    self.line({"error": "the model ran out of memory"})
                    return
                self.line(
                    {
                        "model": MODEL,
                        "created_at": "2026-01-01T00:00:00Z",
                        "message": {"role": "assistant", "content": ""},
                        "done": True,
                        "done_reason": "stop",
                        "total_duration": 1000,
                        "prompt_eval_count": 3,
                        "eval_count": 3,
                    }
                )

            def line(self, obj):
                try:
                    self.wfile.write((json.dumps(obj, ensure_ascii=False) + "\n").encode())
                    self.wfile.flush()
                except ConnectionError:
                    pass  # the client has gone (the stalled answer of an interrupted run)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @staticmethod
    def parts(question):
        return ["今日", "新闻: ", question, " ✓"]

    @property
    def host(self):
        return f"127.0.0.1:{self.server.server_address[1]}"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.go.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


needs_agno = pytest.mark.skipif(
    importlib.util.find_spec("agno") is None,
    reason="agno is not installed (the project's demo extra)",
)


@needs_agno
def test_the_demonstration_against_a_fake_ollama():
    with FakeOllama() as server:
        done = run_demo({"OLLAMA_HOST": server.host})
    assert done.returncode == 0, done.stderr
    assert done.stdout == "".join("".join(FakeOllama.parts(q)) + "\n" for q in QUESTIONS)
    chats = [body for method, path, body in server.requests if path == "/api/chat"]
    assert [(body["model"], body["stream"]) for body in chats] == [(MODEL, True)] * 2
    assert [[m["role"] for m in body["messages"]] for body in chats] == [["system", "user"]] * 2
    assert [body["messages"][-1]["content"] for body in chats] == QUESTIONS
    assert chats[0]["messages"][0]["content"].startswith(
        "You are an enthusiastic news reporter with a flair for storytelling!"
    )
    # Both trees were stopped: the process ended on its own.
    assert "停止所有行为树" in done.stderr


@needs_agno
@pytest.mark.parametrize(
    "mode, text",
    [
        ("404", f"model '{MODEL}' not found"),
        ("error line", "the model ran out of memory"),
    ],
)
def test_a_failing_model_server_fails_the_demonstration(mode, text):
    with FakeOllama(mode) as server:
        done = run_demo({"OLLAMA_HOST": server.host})
    assert done.returncode != 0
    error_lines = [line for line in done.stderr.splitlines() if line.startswith("RuntimeError: ")]
    assert len(error_lines) == 1 and text in error_lines[0], done.stderr
    # The first failure ends the run: the second tree is never asked.
    chats = [body for method, path, body in server.requests if path == "/api/chat"]
    assert [body["messages"][-1]["content"] for body in chats] == QUESTIONS[:1]
    if mode == "error line":
        assert "".join(FakeOllama.parts(QUESTIONS[0])) in done.stdout
    assert "停止所有行为树" in done.stderr


@needs_agno
def test_ctrl_c_while_an_answer_streams_ends_the_demonstration():
    """agno answers Ctrl-C with a RunCancelled item instead of the interrupt:
    the run must end there, not print it as the answer and go on."""
    env = dict(os.environ)
    env.pop("OLLAMA_API_KEY", None)
    with FakeOllama("stall") as server:
        env.update(
            {
                "AGNO_TELEMETRY": "false",
                "NO_PROXY": "127.0.0.1,localhost",
                "PYTHONIOENCODING": "utf-8",
                "OLLAMA_HOST": server.host,
            }
        )
        demo = subprocess.Popen(
            demo_command(),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            encoding="utf-8",
            env=env,
        )
        try:
            assert server.stalled.wait(RUN_TIMEOUT), "the demonstration never asked the model"
            demo.send_signal(signal.SIGINT)
            out, err = demo.communicate(timeout=RUN_TIMEOUT)
        finally:
            if demo.poll() is None:
                demo.kill()
                demo.communicate()
    assert demo.returncode != 0, err
    assert "Operation cancelled by user" not in out and "cancelled" not in out.lower()
    assert err.rstrip().splitlines()[-1] == "KeyboardInterrupt", err
    chats = [body for method, path, body in server.requests if path == "/api/chat"]
    assert [body["messages"][-1]["content"] for body in chats] == QUESTIONS[:1]
    assert "停止所有行为树" in err


def test_the_console_script_is_declared():
    tomllib = pytest.importorskip("tomllib" if sys.version_info >= (3, 11) else "tomli")
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
    with open(os.path.join(root, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)["project"]
    assert project["scripts"]["veltrax-agent-demo"] == "veltrax.engine.worker_engine:main"
    demo = " ".join(project["optional-dependencies"]["demo"])
    for name in ("agno==", "ollama==", "openai=="):
        assert name in demo


# ---------------------------------------------------------------- stand-in agno

STAND_IN = textwrap.dedent("""
    import json, sys, threading, types
    from types import SimpleNamespace

    calls = []
    ANSWERS = json.loads(sys.argv[1])

    class Ollama:
        def __init__(self, *args, **kwargs):
            calls.append(["Ollama", list(args), kwargs, threading.current_thread().name])

    class Agent:
        def __init__(self, *args, **kwargs):
            calls.append(["Agent", list(args), list(kwargs), kwargs["description"],
                          kwargs["markdown"], type(kwargs["model"]).__name__])
            if kwargs["description"] == "fail":
                raise ValueError("no agent today")

        def run(self, question, **kwargs):
            calls.append(["run", question, kwargs, threading.current_thread().name])
            return (SimpleNamespace(**item) for item in ANSWERS[question])

    for name in ("agno", "agno.agent", "agno.models", "agno.models.ollama"):
        sys.modules[name] = types.ModuleType(name)
    sys.modules["agno.agent"].Agent = Agent
    sys.modules["agno.models.ollama"].Ollama = Ollama

    from veltrax.engine import worker_engine as we
    from veltrax.nodes.step_node import SimpleStepNode

    ticks = []

    class Recording(we.WorkerEngine):
        def tick_once(self, tree_id):
            status = super().tick_once(tree_id)
            ticks.append([tree_id, status.name])
            return status

    we.WorkerEngine = Recording
    try:
        we.main()
    finally:
        create, stream = we.CreateAgentOllama, we.GetStreamResponse
        report = {
            "calls": calls, "ticks": ticks,
            "bases": [c.__bases__ == (SimpleStepNode,) for c in (create, stream)],
            "ports": [create.ports, stream.ports],
            "docs": [bool(create.__doc__), stream.__doc__],
            "registrations": [r[0] for r in we.engine.action_registrations],
            "registered_ticks": [r[1] is c.tick and r[2] is c.ports for r, c in
                                 zip(we.engine.action_registrations, (create, stream))],
            "trees_left": we.engine.get_tree_ids(),
            "xml_length": len(we.xml_text),
            "bound": [we.Agent is Agent, we.Ollama is Ollama],
        }
        sys.stderr.write("REPORT " + json.dumps(report, ensure_ascii=False) + "\\n")
""")


def run_stand_in(answers):
    done = subprocess.run(
        [sys.executable, "-c", STAND_IN, json.dumps(answers)],
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=RUN_TIMEOUT,
        env=dict(os.environ, PYTHONIOENCODING="utf-8"),
    )
    reports = [line for line in done.stderr.splitlines() if line.startswith("REPORT ")]
    assert len(reports) == 1, done.stderr
    return done, json.loads(reports[0][len("REPORT ") :])


def test_the_run_with_a_stand_in_agno():
    answers = {
        QUESTIONS[0]: [{"content": "上海"}, {"content": 42}, {"content": None}],
        QUESTIONS[1]: [],
    }
    done, report = run_stand_in(answers)
    assert done.returncode == 0, done.stderr
    # Items back to back, one line break after each answer (alone for an empty one).
    assert done.stdout == "上海42None\n\n"
    # The root keeps running after its branch succeeds.
    assert report["ticks"] == [["tree0", "RUNNING"], ["tree1", "RUNNING"]]
    agent_builds = [c for c in report["calls"] if c[0] == "Agent"]
    description = "You are an enthusiastic news reporter with a flair for storytelling!"
    assert (
        agent_builds
        == [["Agent", [], ["model", "description", "markdown"], description, True, "Ollama"]] * 2
    )
    models = [c for c in report["calls"] if c[0] == "Ollama"]
    assert [c[1:3] for c in models] == [[[], {"id": MODEL}]] * 2
    runs = [c for c in report["calls"] if c[0] == "run"]
    assert [c[1:3] for c in runs] == [[q, {"stream": True}] for q in QUESTIONS]
    # Everything agent-side runs in each tree's own worker thread.
    assert all(c[3] != "MainThread" for c in models + runs)
    assert runs[0][3] != runs[1][3]
    assert report["bases"] == [True, True]
    assert report["ports"] == [
        [
            {"name": "model_id", "type": "string", "direction": "input", "description": ""},
            {"name": "description", "type": "string", "direction": "input", "description": ""},
            {"name": "agent", "type": "object", "direction": "output", "description": ""},
        ],
        [
            {"name": "agent", "type": "object", "direction": "input", "description": ""},
            {"name": "instructions", "type": "object", "direction": "input", "description": ""},
            {"name": "response_stream", "type": "object", "direction": "output", "description": ""},
            {"name": "user_input", "type": "string", "direction": "input", "description": ""},
        ],
    ]
    assert report["docs"] == [True, None]
    assert report["registrations"] == ["CreateAgentOllama", "GetStreamResponse"]
    assert report["registered_ticks"] == [True, True]
    assert report["trees_left"] == [] and report["xml_length"] == 779
    assert report["bound"] == [True, True]


@pytest.mark.parametrize(
    "event, text, last_line, code",
    [
        ("RunError", "服务器出错了", "RuntimeError: 服务器出错了", 1),
        # What agno streams after Ctrl-C: the run ends as the interrupt would have.
        ("RunCancelled", "Operation cancelled by user", "KeyboardInterrupt", -signal.SIGINT),
    ],
)
def test_an_error_or_cancelled_item_ends_the_run_and_stops_the_trees(event, text, last_line, code):
    answers = {
        QUESTIONS[0]: [
            {"content": "半"},
            {"content": text, "event": event},
            {"content": "never printed"},
        ],
        QUESTIONS[1]: [{"content": "never asked"}],
    }
    done, report = run_stand_in(answers)
    assert done.returncode == code
    assert done.stdout == "半"
    assert last_line in done.stderr.splitlines()
    assert report["trees_left"] == []
    assert [c[1] for c in report["calls"] if c[0] == "run"] == QUESTIONS[:1]


def test_a_failing_tick_fails_the_run_and_stops_the_trees():
    script = STAND_IN.replace('kwargs["description"] == "fail"', "True")
    done = subprocess.run(
        [sys.executable, "-c", script, json.dumps({})],
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=RUN_TIMEOUT,
        env=dict(os.environ, PYTHONIOENCODING="utf-8"),
    )
    assert done.returncode == 1
    assert done.stdout == ""
    last = done.stderr.strip().splitlines()
    error = [line for line in last if line.startswith("RuntimeError: ")]
    assert error == [
        "RuntimeError: 行为树 tree0 执行命令 tick_once 失败: "
        "处理命令 tick_once 时发生错误: no agent today"
    ]
    assert '"trees_left": []' in done.stderr


def test_without_agno_the_run_ends_before_any_engine_exists():
    script = textwrap.dedent("""
        import sys, threading
        sys.modules["agno"] = None
        from veltrax.engine import worker_engine as we
        try:
            we.main()
        except ImportError as error:
            print(type(error).__name__, hasattr(we, "engine"), threading.active_count())
    """)
    done = run_python("-c", script, timeout=RUN_TIMEOUT)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ModuleNotFoundError False 1\n"
