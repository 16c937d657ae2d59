"""Plain-Python twins of the engine operations a host calls in a loop, for
the benchmark.

Each twin takes the same steps as the engine operation it stands beside:
the same argument test, the same existence check through the object, the
same calls into the core, the same log line through loguru's `logger`, the
same error mapping, and for the loop engine the same two re-entrant locks
taken in the same places. Only the language differs, so the benchmark
compares the engines' implementations with the Python they replace.
"""
import threading

from loguru import logger

NO_TREE = "行为树未创建，请先创建行为树"


class TickTwin:
    """The two steps of a serial tick: check that the tree exists, tick it."""

    def __init__(self, tree):
        self.tree = tree

    def tick_once(self):
        if self.tree is None:
            raise RuntimeError(NO_TREE)
        return self.tree.tickOnce()


def _check_key(key):
    if type(key) is not str:
        raise TypeError(f"Argument 'key' has incorrect type (expected str, got {type(key).__name__})")


class SerialTwin:
    """The serial engine's tree operations, step by step."""

    def __init__(self, tree):
        self.factory = None
        self.tree = tree

    def _check_tree_exists(self):
        if self.tree is None:
            logger.error(NO_TREE)
            raise RuntimeError(NO_TREE)

    def tick_once(self):
        self._check_tree_exists()
        return self.tree.tickOnce()

    def get_tree_status(self):
        self._check_tree_exists()
        tree = self.tree
        status = {}
        status["is_running"] = tree.isRunning()
        status["root_node"] = tree.rootNode().name()
        status["node_count"] = tree.nodeCount()
        return status

    def get_blackboard_data(self, key):
        _check_key(key)
        self._check_tree_exists()
        try:
            return self.tree.GetRootBlackboardData(key)
        except Exception as e:
            message = f"获取黑板数据失败: {key}, 错误: {e}"
            logger.error(message)
            raise KeyError(message)

    def set_blackboard_data(self, key, value):
        _check_key(key)
        self._check_tree_exists()
        try:
            self.tree.SetRootBlackboardData(key, value)
            logger.info("设置黑板数据: " + key)
        except Exception as e:
            logger.error(f"设置黑板数据失败: {key}, 错误: {e}")
            raise


class LoopTwin(SerialTwin):
    """The loop engine's guarded operations: the serial steps inside
    `tree_lock`, the core's blackboard calls inside `blackboard_lock` too."""

    def __init__(self, tree):
        super().__init__(tree)
        self.tree_lock = threading.RLock()
        self.blackboard_lock = threading.RLock()

    def get_tree_status(self):
        with self.tree_lock:
            self._check_tree_exists()
            tree = self.tree
            status = {}
            status["is_running"] = tree.isRunning()
            status["root_node"] = tree.rootNode().name()
            status["node_count"] = tree.nodeCount()
            return status

    def get_blackboard_data(self, key):
        _check_key(key)
        with self.tree_lock:
            self._check_tree_exists()
            try:
                with self.blackboard_lock:
                    return self.tree.GetRootBlackboardData(key)
            except Exception as e:
                message = f"获取黑板数据失败: {key}, 错误: {e}"
                logger.error(message)
                raise KeyError(message)

    def set_blackboard_data(self, key, value):
        _check_key(key)
        with self.tree_lock:
            self._check_tree_exists()
            try:
                with self.blackboard_lock:
                    self.tree.SetRootBlackboardData(key, value)
                logger.info("设置黑板数据: " + key)
            except Exception as e:
                logger.error(f"设置黑板数据失败: {key}, 错误: {e}")
                raise
