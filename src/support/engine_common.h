// Pieces shared by the engine modules: action registration, loading a tree
// from an XML file, the tree status record, the root-blackboard operations
// with their error mapping, and holding a Python lock for a C++ scope.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <string>
#include <utility>

#include "support/support.h"

namespace veltrax::engine {

namespace nb = nanobind;

// Text of the error raised by every operation that needs a tree before one
// was created.
extern const char *const kNoTreeMessage;

// ---------------------------------------------------------------- methods

// An instance method for a class namespace: `f` (a C++ callable taking the
// instance first) behind a builtin function whose signature inspect can read.
// `text_signature` is written like "(self, key, value)".
template <typename F, typename... Extra>
nb::object method(const char *name, const char *text_signature, const char *doc, F &&f,
                  const Extra &...extra) {
    nb::object impl = nb::cpp_function(std::forward<F>(f), nb::name(name), extra...);
    return support::signed_method(impl, name, text_signature, doc);
}

// ---------------------------------------------------------------- locks

// Holds a Python lock (anything with acquire() and release()) from
// construction until release() or the end of the scope, whichever comes
// first. The acquire waits without a time limit; a Python lock releases the
// interpreter lock while it waits.
class HeldLock {
public:
    explicit HeldLock(nb::handle lock);
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;
    ~HeldLock();

    // Releases the lock now (once); errors of release() propagate.
    void release();

private:
    nb::object lock_;
    bool held_ = false;
};

// ---------------------------------------------------------------- registration

// register_action_behavior(action_id, tick_functor, ports_list) of the
// engines that register straight into their `factory`: checks action_id (str)
// and ports_list (list), logs "注册动作节点: <id>" and calls
// factory.registerSimpleAction(action_id, tick_functor, ports_list).
void register_into_factory(nb::handle engine, nb::handle action_id, nb::handle tick_functor,
                           nb::handle ports_list);

// The registration triple of a node class: refuses a class that does not
// derive from `simple_step_node` (error log and TypeError), then takes the
// identifier (the class's name when action_id is None), the class attribute
// `tick` and the class attribute `ports` (a new empty list when the class has
// none). action_id must already have been checked.
struct ActionRegistration {
    nb::object action_id;
    nb::object tick;
    nb::object ports;
};
ActionRegistration derive_registration(nb::handle action_class, nb::handle action_id,
                                       nb::handle simple_step_node);

// register_action_class(action_class, action_id=None) of every engine:
// checks action_id (str or None), derives the triple and hands it to the
// engine's own register_action_behavior.
void register_class(nb::handle engine, nb::handle action_class, nb::handle action_id,
                    nb::handle simple_step_node);

// ---------------------------------------------------------------- tree files

// Reads a whole file as UTF-8 text (universal newlines, as Python's text
// mode reads it), closing it on every path. Errors pass unchanged.
nb::object read_utf8_file(nb::handle file_path);

// Loads a tree from an XML file: when nothing exists at file_path, logs and
// raises FileNotFoundError "行为树XML文件不存在: <path>"; then, with every
// OSError mapped to a logged IOError "读取行为树XML文件失败: <path>, 错误: <error>"
// (the caught error as its context): reads the file, logs
// "从文件创建行为树: <path>" and returns load_text(text). Other errors pass
// unchanged. file_path must already have been checked.
nb::object load_tree_file(nb::handle file_path,
                          const std::function<nb::object(nb::handle)> &load_text);

// ---------------------------------------------------------------- trees

// The existence check: when engine.tree is None, logs and raises
// RuntimeError "行为树未创建，请先创建行为树".
void check_tree_exists(nb::handle engine);

// A new status map of a tree: is_running, root_node, node_count.
nb::dict tree_status(nb::handle tree);

// The root-blackboard operations with their error mapping. `tree` is the
// engine's tree (already checked); when `blackboard_lock` is a valid handle
// it is held around the call into the core (and around the result test of
// get_all). key must already have been checked.
nb::object blackboard_get(nb::handle tree, nb::handle key, nb::handle blackboard_lock);
void blackboard_set(nb::handle tree, nb::handle key, nb::handle value,
                    nb::handle blackboard_lock);
nb::object blackboard_get_all(nb::handle tree, nb::handle blackboard_lock);

}  // namespace veltrax::engine
