"""LoopScheduler: named tasks on daemon threads, each waiting for the tasks it
depends on before it ticks its tree once; and the five-task demonstration."""

import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import threading
import time
import types

import pytest
from loguru import logger

from helpers import HANG, arg_error, assert_needs_loguru, run_python, tree_xml, wait_until
from veltrax.core import NodeStatus
from veltrax.engine import loop_scheduler
from veltrax.engine.loop_scheduler import LoopScheduler

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

DEMO_GRAPH = {
    "Task A": [],
    "Task B": [],
    "Task C": ["Task A", "Task B"],
    "Task D": ["Task C"],
    "Task E": ["Task C"],
}

RECORD = '<Record task="{}"/>'


def given(signal):
    """Whether a completion signal has been given (without waiting)."""
    if signal.acquire(blocking=False):
        signal.release()
        return True
    return False


class Events:
    """One ordered record of what the task threads do: ("tick", task) from a
    tick function, ("paused", task, seconds) when a task's pause has ended."""

    def __init__(self):
        self.items = []
        self.lock = threading.Lock()
        self.local = threading.local()

    def add(self, *item):
        with self.lock:
            self.items.append(item)

    def index(self, *item):
        return self.items.index(item)

    def of(self, kind):
        return [item for item in self.items if item[0] == kind]


@pytest.fixture
def events(monkeypatch):
    """Replaces the module's clock: each pause is shortened to 10 ms and
    recorded, under the task whose tick ran last on that thread."""
    record = Events()

    def sleep(seconds):
        time.sleep(0.01)
        record.add("paused", getattr(record.local, "task", None), seconds)

    monkeypatch.setattr(loop_scheduler, "time", types.SimpleNamespace(sleep=sleep))
    return record


@pytest.fixture
def threads(monkeypatch):
    """Records every task thread that the scheduler creates; join() waits
    (bounded) until all of them have ended."""
    made = []

    class Thread(threading.Thread):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(
        loop_scheduler,
        "threading",
        types.SimpleNamespace(
            Thread=Thread, Semaphore=threading.Semaphore, current_thread=threading.current_thread
        ),
    )

    def join():
        for thread in made:
            thread.join(HANG)
            assert not thread.is_alive(), "a task thread never ended"

    return types.SimpleNamespace(made=made, join=join)


@pytest.fixture
def uncaught(monkeypatch):
    """The errors that ended task threads, as (type, value)."""
    seen = []
    monkeypatch.setattr(
        threading, "excepthook", lambda args: seen.append((args.exc_type, args.exc_value))
    )
    return seen


def recording_scheduler(events, status=NodeStatus.SUCCESS):
    """A scheduler whose factory knows "Record": a tick records the task named
    by its port "task", and whether every dependency of that task had given
    its signal at that moment."""
    scheduler = LoopScheduler()
    scheduler.checks = {}

    def record(node):
        task = node.getInputString("task")
        events.local.task = task
        scheduler.checks[task] = all(
            given(scheduler.task_semaphores[dep]) for dep in scheduler.tasks[task]
        )
        events.add("tick", task)
        if isinstance(status, BaseException):
            raise status
        return status

    scheduler.factory.registerSimpleAction(
        "Record", record, [{"name": "task", "type": "string", "direction": "input"}]
    )
    return scheduler


def task_tree(task):
    return tree_xml(RECORD.format(task))


def lines_of(logs, task):
    """The log lines about `task` itself (not those of tasks waiting for it)."""
    heads = (f"任务 {task} ", f"开始执行任务 {task} ", f"添加任务: {task}，")
    return [line for line in logs if line.split("|", 1)[1].startswith(heads)]


# ---------------------------------------------------------------- construction


def test_new_scheduler(logs):
    before = threading.active_count()
    scheduler = LoopScheduler()
    assert list(vars(scheduler)) == ["factory", "tasks", "task_semaphores", "task_trees"]
    assert isinstance(scheduler.factory, loop_scheduler.BehaviorTreeFactory)
    assert scheduler.tasks == {} and scheduler.task_semaphores == {} and scheduler.task_trees == {}
    assert logs == ["INFO|初始化循环引擎"]
    assert threading.active_count() == before
    assert loop_scheduler.__all__ == ["LoopScheduler"]


def test_module_cannot_load_without_loguru():
    assert_needs_loguru("veltrax.engine.loop_scheduler")


@pytest.mark.parametrize(
    "name, first_line",
    [
        ("add_task", "添加任务并指定依赖的任务"),
        ("_run_task", "执行任务，等待依赖任务完成后执行"),
        ("_execute_task_tree", "执行当前任务的行为树操作"),
        ("create_tree_from_text", "从XML文本创建行为树"),
        ("start_tree_thread", "启动树线程"),
        ("stop_tree_thread", "停止树线程"),
        ("get_tree", "获取指定任务的行为树"),
        ("get_tree_status", "获取指定任务的行为树状态"),
    ],
)
def test_documentation_first_lines(name, first_line):
    assert getattr(LoopScheduler, name).__doc__.splitlines()[0] == first_line


# ---------------------------------------------------------------- arguments

XML = tree_xml("<AlwaysSuccess/>")


@pytest.mark.parametrize(
    "operation, args, message",
    [
        ("add_task", (5,), arg_error("task_name", "str", "int")),
        ("add_task", ("T", ("A",)), arg_error("dependencies", "list", "tuple")),
        ("add_task", ("T", None), arg_error("dependencies", "list", "NoneType")),
        ("add_task", ("T", [], XML.encode()), arg_error("tree_xml", "str", "bytes")),
        # The arguments are tested in their order.
        ("add_task", (None, (), b""), arg_error("task_name", "str", "NoneType")),
        ("add_task", ("T", (), b""), arg_error("dependencies", "list", "tuple")),
        ("create_tree_from_text", (XML.encode(),), arg_error("xml_text", "str", "bytes")),
        ("get_tree", (1,), arg_error("task_name", "str", "int")),
        ("get_tree_status", (None,), arg_error("task_name", "str", "NoneType")),
        ("_run_task", (b"T",), arg_error("task_name", "str", "bytes")),
        ("_execute_task_tree", (["T"],), arg_error("task_name", "str", "list")),
    ],
)
def test_wrong_argument_types_change_nothing(logs, threads, operation, args, message):
    scheduler = LoopScheduler()
    logs.clear()
    with pytest.raises(TypeError) as info:
        getattr(scheduler, operation)(*args)
    assert str(info.value) == message
    assert scheduler.tasks == {} and scheduler.task_semaphores == {} and scheduler.task_trees == {}
    assert logs == [] and threads.made == []


# ---------------------------------------------------------------- tasks


def test_tasks_without_tree_warn_and_do_not_pause(logs, events, threads):
    scheduler = LoopScheduler()
    scheduler.add_task("Solo")
    scheduler.add_task("Empty", tree_xml="")
    threads.join()
    for task in ("Solo", "Empty"):
        assert f"INFO|添加任务: {task}，依赖任务: []" in logs
        assert lines_of(logs, task)[1:] == [
            f"INFO|任务 {task} 开始执行",
            f"WARNING|任务 {task} 没有关联行为树，跳过执行",
            f"INFO|任务 {task} 执行完毕",
        ]
        assert scheduler.get_tree(task) is None
        assert scheduler.get_tree_status(task) == {}
        assert given(scheduler.task_semaphores[task])
    assert events.items == []
    assert [t.daemon for t in threads.made] == [True, True]
    # Both hold the one shared default list, which nothing changes.
    assert scheduler.tasks["Solo"] is scheduler.tasks["Empty"]
    assert scheduler.tasks["Solo"] == []
    assert scheduler.task_trees == {}


def test_dependency_graph_runs_in_order(logs, events, threads):
    scheduler = recording_scheduler(events)
    for task, dependencies in DEMO_GRAPH.items():
        scheduler.add_task(task, dependencies=dependencies, tree_xml=task_tree(task))
    threads.join()
    assert sorted(t for _, t in events.of("tick")) == sorted(DEMO_GRAPH)
    assert sorted(events.of("paused")) == [("paused", task, 2) for task in sorted(DEMO_GRAPH)]
    for task, dependencies in DEMO_GRAPH.items():
        # At its tick, every task it waits for had given its signal ...
        assert scheduler.checks[task], task
        # ... after its tick and its pause had ended.
        for dep in dependencies:
            assert events.index("paused", dep, 2) < events.index("tick", task)
        assert lines_of(logs, task)[-3:] == [
            f"INFO|任务 {task} 开始执行",
            f"INFO|开始执行任务 {task} 的行为树",
            f"INFO|任务 {task} 执行完毕",
        ]
        assert scheduler.tasks[task] is dependencies
    assert "INFO|添加任务: Task C，依赖任务: ['Task A', 'Task B']" in logs
    assert lines_of(logs, "Task C")[1:3] == [
        "INFO|任务 Task C 等待依赖任务 Task A 完成",
        "INFO|任务 Task C 等待依赖任务 Task B 完成",
    ]


def test_a_long_chain_runs_link_by_link(events, threads):
    scheduler = recording_scheduler(events)
    names = [f"Link{i}" for i in range(60)]
    for i, name in enumerate(names):
        scheduler.add_task(name, names[i - 1 : i], task_tree(name))
    threads.join()
    assert events.of("tick") == [("tick", name) for name in names]
    assert all(scheduler.checks.values())


def test_task_lines_in_order(logs, events, threads):
    scheduler = recording_scheduler(events)
    scheduler.add_task("First", tree_xml=task_tree("First"))
    scheduler.add_task("Then", ["First"], task_tree("Then"))
    threads.join()
    assert lines_of(logs, "Then") == [
        "INFO|添加任务: Then，依赖任务: ['First']",
        "INFO|任务 Then 等待依赖任务 First 完成",
        "INFO|任务 Then 开始执行",
        "INFO|开始执行任务 Then 的行为树",
        "INFO|任务 Then 执行完毕",
    ]


def test_completed_and_repeated_dependencies_pass(logs, events, threads):
    scheduler = LoopScheduler()
    scheduler.add_task("Done")
    threads.join()
    scheduler.add_task("Later", ["Done", "Done"])
    threads.join()
    assert lines_of(logs, "Later")[1:] == [
        "INFO|任务 Later 等待依赖任务 Done 完成",
        "INFO|任务 Later 等待依赖任务 Done 完成",
        "INFO|任务 Later 开始执行",
        "WARNING|任务 Later 没有关联行为树，跳过执行",
        "INFO|任务 Later 执行完毕",
    ]
    # The waits take nothing away: the signal stays given.
    assert given(scheduler.task_semaphores["Done"])


@pytest.mark.parametrize(
    "outcome, error_line",
    [
        (NodeStatus.FAILURE, None),
        (NodeStatus.RUNNING, None),
        (ValueError("boom {x}"), "ERROR|任务 Work 的行为树执行失败: boom {x}"),
    ],
)
def test_tick_outcomes_all_complete_the_task(logs, events, threads, outcome, error_line):
    scheduler = recording_scheduler(events, status=outcome)
    scheduler.add_task("Work", tree_xml=task_tree("Work"))
    scheduler.add_task("After", ["Work"])
    threads.join()
    expected = ["INFO|任务 Work 开始执行", "INFO|开始执行任务 Work 的行为树"]
    expected += [error_line] if error_line else []
    expected += ["INFO|任务 Work 执行完毕"]
    assert lines_of(logs, "Work")[1:] == expected
    assert events.items == [("tick", "Work"), ("paused", "Work", 2)]
    assert "INFO|任务 After 执行完毕" in logs


class Abort(BaseException):
    pass


def test_tick_error_outside_the_exception_family_ends_the_task(logs, events, threads, uncaught):
    scheduler = recording_scheduler(events, status=Abort("stop here"))
    scheduler.add_task("Work", tree_xml=task_tree("Work"))
    scheduler.add_task("Next", ["Work"])
    scheduler.add_task("Last", ["Next"])
    threads.join()
    # No pause, no completion; the tasks waiting for it end instead of waiting for ever.
    assert events.items == [("tick", "Work")]
    assert "INFO|任务 Work 执行完毕" not in logs
    assert "ERROR|任务 Next 的依赖任务 Work 未能完成，任务不会执行" in logs
    assert "ERROR|任务 Last 的依赖任务 Next 未能完成，任务不会执行" in logs
    assert not any("开始执行" in line for line in lines_of(logs, "Next") + lines_of(logs, "Last"))
    assert sorted(type(e).__name__ for _, e in uncaught) == [
        "Abort",
        "RuntimeError",
        "RuntimeError",
    ]


def test_unknown_dependency_and_self_dependency(logs, threads, uncaught):
    scheduler = LoopScheduler()
    scheduler.add_task("Orphan", ["Nobody"])
    scheduler.add_task("Loop", ["Loop"])
    scheduler.add_task("Child", ["Orphan", "Loop"])
    threads.join()
    assert sorted(type(e).__name__ for _, e in uncaught) == [
        "KeyError",
        "RuntimeError",
        "RuntimeError",
    ]
    assert any(isinstance(e, KeyError) and e.args == ("Nobody",) for _, e in uncaught)
    assert "ERROR|任务 Loop 不能等待自身完成" in logs
    assert "ERROR|任务 Child 的依赖任务 Orphan 未能完成，任务不会执行" in logs
    for task in ("Orphan", "Loop", "Child"):
        assert f"INFO|任务 {task} 开始执行" not in logs


# ---------------------------------------------------------------- adding again


def test_a_name_added_again_gets_a_signal_of_its_own(logs, events, threads):
    scheduler = LoopScheduler()
    gates = {"old": threading.Event(), "new": threading.Event()}
    ticked = []

    def hold(node):
        which = node.getInputString("gate")
        ticked.append(which)
        assert gates[which].wait(HANG)
        return NodeStatus.SUCCESS

    scheduler.factory.registerSimpleAction(
        "Hold", hold, [{"name": "gate", "type": "string", "direction": "input"}]
    )
    scheduler.add_task("A", tree_xml=tree_xml('<Hold gate="old"/>'))
    wait_until(lambda: ticked == ["old"], "the first A to tick")
    first_signal = scheduler.task_semaphores["A"]
    scheduler.add_task("EarlyWaiter", ["A"])
    wait_until(lambda: "INFO|任务 EarlyWaiter 等待依赖任务 A 完成" in logs, "EarlyWaiter to wait")

    scheduler.add_task("A", tree_xml=tree_xml('<Hold gate="new"/>'))
    second_signal = scheduler.task_semaphores["A"]
    assert second_signal is not first_signal and not given(second_signal)
    wait_until(lambda: ticked == ["old", "new"], "the second A to tick")
    scheduler.add_task("LateWaiter", ["A"])

    # The first A completes: it gives its own signal, so the task that looked
    # that one up goes on, and the one waiting for the new A stays waiting.
    gates["old"].set()
    wait_until(lambda: "INFO|任务 EarlyWaiter 执行完毕" in logs, "EarlyWaiter to complete")
    assert given(first_signal) and not given(second_signal)
    assert "INFO|任务 LateWaiter 开始执行" not in logs

    gates["new"].set()
    threads.join()
    assert given(second_signal)
    assert logs.index("INFO|任务 LateWaiter 开始执行") > logs.index(
        "INFO|任务 EarlyWaiter 执行完毕"
    )


def test_added_again_without_tree_text_ticks_the_earlier_tree(events, threads):
    scheduler = recording_scheduler(events)
    scheduler.add_task("Twice", tree_xml=task_tree("Twice"))
    tree = scheduler.get_tree("Twice")
    threads.join()
    scheduler.add_task("Twice", [])
    threads.join()
    assert scheduler.get_tree("Twice") is tree
    assert events.of("tick") == [("tick", "Twice"), ("tick", "Twice")]


@pytest.mark.parametrize("existing", [False, True])
def test_failing_add_task_changes_nothing(logs, events, threads, existing):
    scheduler = LoopScheduler()
    if existing:
        scheduler.add_task("Same", [], XML)
        threads.join()
    before = {
        name: dict(getattr(scheduler, name)) for name in ("tasks", "task_semaphores", "task_trees")
    }
    made = len(threads.made)
    logs.clear()
    with pytest.raises(
        ValueError, match=r"^<tree> \(line 1\): the document element must be <root>$"
    ):
        scheduler.add_task("Same", ["Other"], "<tree>...</tree>")
    for name, entries in before.items():
        now = getattr(scheduler, name)
        assert now.keys() == entries.keys()
        assert all(now[key] is value for key, value in entries.items())
    assert logs == ["INFO|从XML文本创建行为树"]
    assert len(threads.made) == made


def test_a_thread_that_cannot_start_leaves_the_task_as_it_was(logs, monkeypatch):
    scheduler = LoopScheduler()

    class Refused(threading.Thread):
        def start(self):
            raise RuntimeError("can't start new thread")

    monkeypatch.setattr(
        loop_scheduler,
        "threading",
        types.SimpleNamespace(
            Thread=Refused, Semaphore=threading.Semaphore, current_thread=threading.current_thread
        ),
    )
    with pytest.raises(RuntimeError, match="can't start new thread"):
        scheduler.add_task("Never", [], XML)
    assert scheduler.tasks == {} and scheduler.task_semaphores == {} and scheduler.task_trees == {}


# ---------------------------------------------------------------- queries


def test_tree_queries(events, threads):
    scheduler = LoopScheduler()
    scheduler.add_task(
        "T", tree_xml=tree_xml("<Sequence><AlwaysSuccess/><AlwaysSuccess/></Sequence>")
    )
    tree = scheduler.get_tree("T")
    assert tree is scheduler.task_trees["T"]
    status = scheduler.get_tree_status("T")
    assert list(status) == ["is_running", "root_node", "node_count"]
    assert status == {"is_running": False, "root_node": "Sequence", "node_count": 3}
    assert scheduler.get_tree_status("T") is not status
    assert scheduler.get_tree("Never") is None
    first, second = scheduler.get_tree_status("Never"), scheduler.get_tree_status("Never")
    assert first == {} and first is not second
    threads.join()
    # The record stays after completion.
    assert scheduler.get_tree("T") is tree


def test_create_tree_from_text_stores_nothing(logs):
    scheduler = LoopScheduler()
    logs.clear()
    tree = scheduler.create_tree_from_text(XML)
    assert tree.rootNode().name() == "AlwaysSuccess"
    assert scheduler.task_trees == {}
    assert logs == ["INFO|从XML文本创建行为树"]
    logs.clear()
    with pytest.raises(
        ValueError, match=r"^<tree> \(line 1\): the document element must be <root>$"
    ):
        scheduler.create_tree_from_text("<tree>...</tree>")
    assert logs == ["INFO|从XML文本创建行为树"]


def test_start_and_stop_tree_thread_only_log(logs, threads):
    scheduler = LoopScheduler()
    scheduler.add_task("T")
    threads.join()
    logs.clear()
    assert scheduler.start_tree_thread() is None
    assert scheduler.stop_tree_thread() is None
    assert logs == ["INFO|启动树线程", "INFO|停止树线程"]
    assert len(threads.made) == 1


def test_a_subclass_overrides_are_used(logs, threads):
    calls = []

    class Mine(LoopScheduler):
        def create_tree_from_text(self, xml_text):
            calls.append(("create", xml_text))
            return super().create_tree_from_text(xml_text)

        def _execute_task_tree(self, task_name):
            calls.append(("execute", task_name))

    scheduler = Mine()
    scheduler.add_task("T", [], XML)
    threads.join()
    assert calls == [("create", XML), ("execute", "T")]
    assert "INFO|任务 T 执行完毕" in logs


def test_log_records_name_this_module_and_the_operation(events, threads):
    records = []
    sink = logger.add(
        lambda m: records.append((m.record["name"], m.record["function"], m.record["message"])),
        filter="veltrax",
        format="{message}",
    )
    try:
        scheduler = LoopScheduler()
        scheduler.add_task("T", tree_xml=XML)
        threads.join()
        logger.disable("veltrax")
        try:
            LoopScheduler().add_task("Quiet", tree_xml=XML)
            threads.join()
        finally:
            logger.enable("veltrax")
    finally:
        logger.remove(sink)
    name = "veltrax.engine.loop_scheduler"
    assert records == [
        (name, "__init__", "初始化循环引擎"),
        (name, "create_tree_from_text", "从XML文本创建行为树"),
        (name, "add_task", "添加任务: T，依赖任务: []"),
        (name, "_run_task", "任务 T 开始执行"),
        (name, "_execute_task_tree", "开始执行任务 T 的行为树"),
        (name, "_run_task", "任务 T 执行完毕"),
    ]


# ---------------------------------------------------------------- demonstration

MAIN_THREAD_LINES = (
    ["初始化循环引擎"]
    + [
        line
        for task, deps in DEMO_GRAPH.items()
        for line in ("从XML文本创建行为树", f"添加任务: {task}，依赖任务: {deps}")
    ]
    + ["启动树线程"]
)


def test_demonstration_in_process(logs, events, threads, monkeypatch):
    for name in ("engine", "dependency_graph", "task", "dependencies"):
        monkeypatch.setattr(loop_scheduler, name, None, raising=False)
    assert loop_scheduler.main() is None
    main_lines = [
        line.split("|", 1)[1] for line in logs if line.split("|", 1)[1] in MAIN_THREAD_LINES
    ]
    assert main_lines == MAIN_THREAD_LINES
    threads.join()

    scheduler = loop_scheduler.engine
    assert isinstance(scheduler, LoopScheduler)
    graph = loop_scheduler.dependency_graph
    assert graph == DEMO_GRAPH and list(graph) == list(DEMO_GRAPH)
    assert len({id(deps) for deps in graph.values()}) == 5
    assert loop_scheduler.task == "Task E" and loop_scheduler.dependencies is graph["Task E"]
    assert all(scheduler.tasks[task] is deps for task, deps in graph.items())
    # A task gives its signal before it logs its end, so a dependent may log
    # its start first; the dependency's tree has run by then in any case.
    for task, deps in graph.items():
        started = logs.index(f"INFO|任务 {task} 开始执行")
        for dep in deps:
            assert logs.index(f"INFO|开始执行任务 {dep} 的行为树") < started
    assert [p[2] for p in events.of("paused")] == [2] * 5


DEMO_SCRIPT = textwrap.dedent("""
    import sys
    from loguru import logger
    logger.remove()
    logger.add(sys.stderr, format="{thread.name}|{message}")
    from veltrax.engine.loop_scheduler import main
    sys.exit(main())
""")


def test_demonstration_as_a_program_exits_cleanly():
    for _ in range(5):
        done = run_python(
            "-c", DEMO_SCRIPT, timeout=60, env=dict(os.environ, PYTHONIOENCODING="utf-8")
        )
        assert done.returncode == 0, done.stderr
        lines = done.stderr.splitlines()
        main_lines = [line.split("|", 1)[1] for line in lines if line.startswith("MainThread|")]
        assert main_lines == MAIN_THREAD_LINES, done.stderr
        assert "Traceback" not in done.stderr and "Fatal" not in done.stderr, done.stderr


def test_import_runs_no_demonstration():
    script = textwrap.dedent("""
        import veltrax.engine.loop_scheduler as module
        print(hasattr(module, "engine"), hasattr(module, "dependency_graph"))
    """)
    done = run_python("-c", script, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "False False\n" and done.stderr == ""


def test_console_script_runs_the_demonstration():
    tomllib = pytest.importorskip("tomllib" if sys.version_info >= (3, 11) else "tomli")
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        scripts = tomllib.load(f)["project"]["scripts"]
    module, _, function = scripts["veltrax-scheduler-demo"].partition(":")
    assert (module, function) == ("veltrax.engine.loop_scheduler", "main")
    assert getattr(loop_scheduler, function) is loop_scheduler.main
    # Where the package is installed for this interpreter (as in CI), the
    # script itself runs.
    script = shutil.which("veltrax-scheduler-demo", path=sysconfig.get_path("scripts"))
    if script is not None:
        done = subprocess.run(
            [script],
            capture_output=True,
            text=True,
            timeout=60,
            env=dict(os.environ, PYTHONIOENCODING="utf-8"),
        )
        assert done.returncode == 0, done.stderr
        assert "启动树线程" in done.stderr and "Traceback" not in done.stderr
