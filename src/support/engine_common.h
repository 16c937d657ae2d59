// Pieces shared by the engine modules: action registration, loading a tree
// from an XML file, the tree status record, the root-blackboard operations
// with their error mapping, holding a Python lock for a C++ scope, and the
// methods every engine class has alike.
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
    return support::native_method(name, text_signature, doc, std::forward<F>(f), extra...);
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

// A Python error taken out of flight as plain pointers. A handler that must
// call Python about an error (log it, release a lock) takes it here and
// leaves the handler first: the interpreter may end a daemon thread inside
// any such call, and that unwinding must neither pass a handler still in
// progress nor meet a C++ error object whose release calls the interpreter.
class SetAsideError {
public:
    SetAsideError() = default;
    SetAsideError(const SetAsideError &) = delete;
    SetAsideError &operator=(const SetAsideError &) = delete;
    // Releases an error that was neither raised again nor dropped, when the
    // thread holds the interpreter lock (else it is abandoned).
    ~SetAsideError();

    // Takes the error of `e` (which is then empty).
    void take(nb::python_error &e);
    explicit operator bool() const { return type_ != nullptr; }
    nb::handle value() const { return value_; }
    // Makes it the pending Python error again.
    void restore();
    // Raises it again, unchanged.
    [[noreturn]] void rethrow();
    // Lets go of it.
    void drop();

private:
    PyObject *type_ = nullptr, *value_ = nullptr, *traceback_ = nullptr;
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
void blackboard_set(nb::handle tree, nb::handle key, nb::handle value, nb::handle blackboard_lock);
nb::object blackboard_get_all(nb::handle tree, nb::handle blackboard_lock);

// ---------------------------------------------------------------- classes

// The state every engine starts with: `factory`, a new factory made by the
// module's BehaviorTreeFactory (read from `globals` at call time), and no
// `tree`.
void init_factory_and_tree(nb::handle engine, nb::dict globals);

// The methods that every engine has with the same behaviour, for its class
// namespace:
// _check_tree_exists(self): check_tree_exists.
nb::object check_tree_exists_method();
// register_action_behavior(self, action_id, tick_functor, ports_list):
// register_into_factory.
nb::object register_action_behavior_method();
// register_action_class(self, action_class, action_id=None): register_class,
// with the module's SimpleStepNode (read from `globals` at call time).
nb::object register_action_class_method(nb::dict globals);
// create_tree_from_file(self, file_path): checks file_path (str), then
// load_tree_file through the engine's own create_tree_from_text.
nb::object create_tree_from_file_method();

// The methods of the engines that hold many trees by identifier and replay
// their registrations into every tree they create afterwards:
// register_action_behavior(self, action_id, tick_functor, ports_list): checks
// action_id (str) and ports_list (list), logs "注册动作节点: <id>" and appends
// the triple (action_id, tick_functor, ports_list) to `action_registrations`.
nb::object keep_registration_method();
// create_tree_from_file(self, file_path, tree_id=None): checks file_path (str)
// and tree_id (str or None), reads the file and returns the engine's own
// create_tree_from_text(text, tree_id), which must give text or None
// (TypeError "Expected unicode, got <type>"). With `logged_file_errors` the
// file is read as load_tree_file reads it (existence test, logged
// FileNotFoundError / IOError, info log); without, it is read plainly and its
// errors pass unchanged, with no log.
nb::object create_tree_by_id_from_file_method(bool logged_file_errors);

// The root-blackboard methods: their signatures and documentation, and the
// check of `key`; `body` (taking the engine first, then the arguments)
// reaches the tree, as the engine's locking requires.
// get_blackboard_data(self, key)
template <typename Body>
nb::object get_blackboard_data_method(Body body) {
    return method(
        "get_blackboard_data", "(self, key)",
        "Returns the root blackboard's entry `key` (KeyError, logged, when it\n"
        "cannot be read).",
        [body](nb::handle self, nb::handle key) -> nb::object {
            support::check_argument(key, "key", support::ExpectedType::Str);
            return body(self, key);
        },
        nb::arg("self"), nb::arg("key").none());
}

// set_blackboard_data(self, key, value)
template <typename Body>
nb::object set_blackboard_data_method(Body body) {
    return method(
        "set_blackboard_data", "(self, key, value)", "Writes the root blackboard's entry `key`.",
        [body](nb::handle self, nb::handle key, nb::handle value) {
            support::check_argument(key, "key", support::ExpectedType::Str);
            body(self, key, value);
        },
        nb::arg("self"), nb::arg("key").none(), nb::arg("value").none());
}

// get_all_blackboard_data(self)
template <typename Body>
nb::object get_all_blackboard_data_method(Body body) {
    return method(
        "get_all_blackboard_data", "(self)",
        "Returns the map of all root-blackboard entries (or None).",
        [body](nb::handle self) -> nb::object { return body(self); }, nb::arg("self"));
}

// Makes the engine class `name` (no bases) from `ns` and `doc`, and publishes
// it as the module's attribute `name` and its only export (`__all__`).
void publish_class(nb::module_ &m, const char *name, nb::dict ns, const char *doc);

}  // namespace veltrax::engine
