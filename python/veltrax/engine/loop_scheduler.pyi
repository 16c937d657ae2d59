"""LoopScheduler: named tasks on threads of their own, each ticking its tree
once after the tasks it depends on have completed."""

import threading
from typing import TypedDict

from veltrax.core import BehaviorTreeFactory, BTreeData

__all__ = ["LoopScheduler"]

# What get_tree_status returns: the three entries for a task with a tree,
# none for a task without one.
class _TaskTreeStatus(TypedDict, total=False):
    is_running: bool
    root_node: str
    node_count: int

class LoopScheduler:
    """Named tasks, each with an optional behaviour tree and a list of the
    tasks it waits for. add_task starts a daemon thread per task, which waits
    for the tasks it depends on, ticks its tree once and then signals its own
    completion. A dependency must be added before the tasks that wait for it."""

    factory: BehaviorTreeFactory
    # Each task's dependency list, by task name.
    tasks: dict[str, list[str]]
    # Each task's completion signal, by task name.
    task_semaphores: dict[str, threading.Semaphore]
    task_trees: dict[str, BTreeData]
    def __init__(self) -> None:
        """Creates the scheduler's factory and its three empty task maps."""

    def add_task(
        self, task_name: str, dependencies: list[str] = [], tree_xml: str | None = None
    ) -> None:
        """添加任务并指定依赖的任务 (adds a task, with the tasks it waits for)."""

    def _run_task(self, task_name: str) -> None:
        """执行任务，等待依赖任务完成后执行 (the task thread)."""

    def _execute_task_tree(self, task_name: str) -> None:
        """执行当前任务的行为树操作 (ticks the task's tree once)."""

    def create_tree_from_text(self, xml_text: str) -> BTreeData:
        """从XML文本创建行为树 (builds a tree from XML text)."""

    def start_tree_thread(self) -> None:
        """启动树线程 (only logs)."""

    def stop_tree_thread(self) -> None:
        """停止树线程 (only logs)."""

    def get_tree(self, task_name: str) -> BTreeData | None:
        """获取指定任务的行为树 (the task's tree, or None)."""

    def get_tree_status(self, task_name: str) -> _TaskTreeStatus:
        """获取指定任务的行为树状态 (the task tree's status map, empty without a tree)."""

def main() -> None:
    """Runs the five-task demonstration (the veltrax-scheduler-demo command)."""
