"""Plain-Python twins of the engine operations a host calls in a loop, for
the benchmark.

Each twin takes the same steps as the engine operation it stands beside:
the same argument test (written inline, as plain Python writes it), the
same existence check through the object, the same calls into the core, the
same log line through loguru's `logger`, the same error mapping, and for the
loop engine the same two re-entrant locks taken in the same places. Only
the language differs, so the benchmark compares the engines'
implementations with the Python they replace.
"""

import threading

from loguru import logger

NO_TREE = "行为树未创建，请先创建行为树"
KEY_TYPE = "Argument 'key' has incorrect type (expected str, got {})"


class TickTwin:
    """The two steps of a serial tick: check that the tree exists, tick it."""

    def __init__(self, tree):
        self.tree = tree

    def tick_once(self):
        if self.tree is None:
            raise RuntimeError(NO_TREE)
        return self.tree.tickOnce()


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
        if type(key) is not str:
            raise TypeError(KEY_TYPE.format(type(key).__name__))
        self._check_tree_exists()
        try:
            return self.tree.GetRootBlackboardData(key)
        except Exception as e:
            message = f"获取黑板数据失败: {key}, 错误: {e}"
            logger.error(message)
            raise KeyError(message) from e

    def set_blackboard_data(self, key, value):
        if type(key) is not str:
            raise TypeError(KEY_TYPE.format(type(key).__name__))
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
        if type(key) is not str:
            raise TypeError(KEY_TYPE.format(type(key).__name__))
        with self.tree_lock:
            self._check_tree_exists()
            try:
                with self.blackboard_lock:
                    return self.tree.GetRootBlackboardData(key)
            except Exception as e:
                message = f"获取黑板数据失败: {key}, 错误: {e}"
                logger.error(message)
                raise KeyError(message) from e

    def set_blackboard_data(self, key, value):
        if type(key) is not str:
            raise TypeError(KEY_TYPE.format(type(key).__name__))
        with self.tree_lock:
            self._check_tree_exists()
            try:
                with self.blackboard_lock:
                    self.tree.SetRootBlackboardData(key, value)
                logger.info("设置黑板数据: " + key)
            except Exception as e:
                logger.error(f"设置黑板数据失败: {key}, 错误: {e}")
                raise


class WorkerTwin:
    """The worker engine's command round trip, step by step: a record per
    tree with a Condition, a command box and a result box; a worker thread
    that serves one command at a time on its own serial twin; the caller's
    `_send_command` with its existence check, hand-off, wait and reply
    unpacking. `tick_once(tree_id)` is one round trip."""

    def __init__(self):
        self.trees = {}

    def create_tree(self, tree_id, tree):
        record = {
            "condition": threading.Condition(threading.RLock()),
            "command": [None],
            "result": [None],
        }
        self.trees[tree_id] = record
        record["thread"] = threading.Thread(
            target=self._run_tree, args=(tree_id, tree), daemon=True
        )
        record["thread"].start()

    def _check_tree_exists(self, tree_id):
        if tree_id not in self.trees:
            message = f"行为树ID {tree_id} 不存在"
            logger.error(message)
            raise ValueError(message)

    def _run_tree(self, tree_id, tree):
        engine = SerialTwin(tree)
        record = self.trees[tree_id]
        condition, command, result = record["condition"], record["command"], record["result"]
        while True:
            with condition:
                while command[0] is None:
                    condition.wait()
                if command[0] is False:
                    return
                self._process_command(engine, command[0], tree_id, result)
                command[0] = None
                condition.notify()

    def _process_command(self, engine, command, tree_id, result):
        command_type = command.get("type")
        params = command.get("params", {})
        try:
            if command_type == "tick_once":
                result[0] = (command_type, tree_id, engine.tick_once())
            elif command_type == "get_blackboard_data":
                result[0] = (command_type, tree_id, engine.get_blackboard_data(params.get("key")))
            else:
                message = f"未知命令类型: {command_type}"
                logger.error(message)
                result[0] = ("error", tree_id, message)
        except Exception as e:
            message = f"处理命令 {command_type} 时发生错误: {e}"
            logger.error(message)
            result[0] = ("error", tree_id, message)

    def _send_command(self, tree_id, command_type, params=None):
        self._check_tree_exists(tree_id)
        record = self.trees[tree_id]
        condition, command, result = record["condition"], record["command"], record["result"]
        with condition:
            command[0] = {"type": command_type, "params": params if params else {}}
            condition.notify()
            while result[0] is None:
                condition.wait()
            result_type, _, payload = result[0]
            result[0] = None
            if result_type == "error":
                message = f"行为树 {tree_id} 执行命令 {command_type} 失败: {payload}"
                logger.error(message)
                raise RuntimeError(message)
            return payload

    def tick_once(self, tree_id):
        if type(tree_id) is not str:
            raise TypeError("tree_id")
        return self._send_command(tree_id, "tick_once")

    def stop_all_trees(self):
        for record in self.trees.values():
            with record["condition"]:
                record["command"][0] = False
                record["condition"].notify()
            record["thread"].join()
        self.trees.clear()


class ConditionHandOff:
    """The bare hand-off between two Python threads, the floor of a round
    trip: the caller writes a command box under a Condition, notifies and
    waits for the result box; the server answers each command with a fixed
    reply."""

    def __init__(self, reply):
        self.cond = threading.Condition()
        self.command, self.result = [None], [None]
        self.reply = reply
        self.server = threading.Thread(target=self.serve, daemon=True)
        self.server.start()

    def serve(self):
        cond, command, result, reply = self.cond, self.command, self.result, self.reply
        with cond:
            while True:
                while command[0] is None:
                    cond.wait()
                if command[0] is False:
                    return
                result[0] = reply
                command[0] = None
                cond.notify()

    def tick_once(self, _tree_id):
        cond, command, result = self.cond, self.command, self.result
        with cond:
            command[0] = {"type": "tick_once", "params": {}}
            cond.notify()
            while result[0] is None:
                cond.wait()
            reply, result[0] = result[0], None
            return reply[2]

    def stop(self):
        with self.cond:
            self.command[0] = False
            self.cond.notify()
        self.server.join()
