// Pieces shared by the engine modules: action registration, loading a tree
// from an XML file, the tree status record, the root-blackboard operations
// with their error mapping, and the methods every engine class has alike.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "support/capi.h"
#include "support/checks.h"
#include "support/methods.h"
#include "support/unwind_safe.h"

namespace veltrax::engine {

namespace nb = nanobind;

// Text of the error raised by every operation that needs a tree before one
// was created.
extern const char *const kNoTreeMessage;
// Why a command to a tree is refused to a thread that already waits for a
// reply of that tree (a signal handler runs inside that wait).
extern const char *const kNestedCommandMessage;

// ---------------------------------------------------------------- methods

// An instance method for a class namespace: support::native_method under the
// name the engine code uses (see the table in support/methods.h).
// `text_signature` is written like "(self, key, value)".
template <typename F, typename... Extra>
nb::object method(const char *name, const char *text_signature, const char *doc, F &&f,
                  const Extra &...extra) {
    return support::native_method(name, text_signature, doc, std::forward<F>(f), extra...);
}

// ---------------------------------------------------------------- calls into the core

// What a call site remembers of the method it calls: the method descriptor
// found on the object's type, valid while the type keeps its version tag
// (any change to the class or its bases gives it a new one).
struct MethodCache {
    PyTypeObject *type = nullptr;
    unsigned int version = 0;
    PyObject *descriptor = nullptr;  // borrowed: the type holds it
    // A C method without arguments (such as the tree's tickOnce) is called
    // through its function, as the interpreter's own call sites do.
    PyCFunction no_arguments = nullptr;
};

// obj.<name>(args...) as support::call_method calls it, with the method found
// through `cache` when obj's type is the one remembered and unchanged. Only
// methods of objects without an instance dictionary are remembered (the
// core's types), so nothing on the instance can stand in front of them.
template <typename... Args>
nb::object call_core_method(MethodCache &cache, nb::handle obj, nb::handle name, Args... args) {
    PyObject *argv[] = {obj.ptr(), nb::handle(args).ptr()...};
    constexpr size_t count = 1 + sizeof...(Args);
    PyTypeObject *type = Py_TYPE(obj.ptr());
    if (type != cache.type || type->tp_version_tag != cache.version ||
        !PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
        cache.type = nullptr;
        if (type->tp_getattro == PyObject_GenericGetAttr && type->tp_dictoffset == 0) {
            PyObject *found = _PyType_Lookup(type, name.ptr());
            if (found && PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR) &&
                PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
                cache.type = type;
                cache.version = type->tp_version_tag;
                cache.descriptor = found;
                cache.no_arguments = nullptr;
                if (count == 1 && Py_IS_TYPE(found, &PyMethodDescr_Type)) {
                    PyMethodDef *def = reinterpret_cast<PyMethodDescrObject *>(found)->d_method;
                    PyTypeObject *owner = PyDescr_TYPE(found);
                    if ((def->ml_flags & ~METH_COEXIST) == METH_NOARGS &&
                        PyType_IsSubtype(type, owner))
                        cache.no_arguments = def->ml_meth;
                }
            }
        }
        if (!cache.type) return support::call_method(obj, name, args...);
    }
    PyObject *result;
    if (cache.no_arguments) {
        if (Py_EnterRecursiveCall(" while calling a Python object")) throw nb::python_error();
        result = cache.no_arguments(obj.ptr(), nullptr);
        Py_LeaveRecursiveCall();
        if (!result && !PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "a method returned NULL without setting an error");
    } else {
        result = PyObject_Vectorcall(cache.descriptor, argv, count, nullptr);
    }
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// call_core_method with a cache of the call site's own.
#define VELTRAX_CALL_CORE(obj, name, ...)                                                          \
    ([&]() -> ::nanobind::object {                                                                 \
        static ::veltrax::engine::MethodCache cache;                                               \
        return ::veltrax::engine::call_core_method(cache, obj, VELTRAX_NAME(name), ##__VA_ARGS__); \
    }())

// ---------------------------------------------------------------- errors set aside

// The engine code's name for support::SetAsideError (support/unwind_safe.h).
using support::SetAsideError;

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

// Runs engine._check_tree_exists() through the engine (an override is
// used), then reads engine.tree and returns it (a new reference). When the
// check found is the engines' own method, its body runs here without a
// second method call.
PyObject *checked_tree(nb::handle engine);

// Runs the existence check through the engine, then body(tree) with the
// engine's `tree` (as checked_tree reads it), and returns body's result.
// Only a raw reference to the tree is held while body runs, released on
// every way out except the forced unwinding that ends a thread at exit (see
// support::call_method).
template <typename Body>
auto with_checked_tree(nb::handle engine, Body &&body) -> decltype(body(nb::handle())) {
    PyObject *tree = checked_tree(engine);
    try {
        if constexpr (std::is_void_v<decltype(body(nb::handle()))>) {
            body(nb::handle(tree));
            Py_DECREF(tree);
        } else {
            auto result = body(nb::handle(tree));
            Py_DECREF(tree);
            return result;
        }
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        Py_DECREF(tree);
        throw;
    }
}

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

// ---------------------------------------------------------------- module init

// Names an engine module binds at init besides SimpleStepNode and loguru's
// logger, for its operations to read from the module at call time.
enum ModuleImport : unsigned {
    kImportFactory = 1u << 0,     // BehaviorTreeFactory (the core)
    kImportNodeStatus = 1u << 1,  // NodeStatus (the core)
    kImportTreeNode = 1u << 2,    // TreeNode (the core)
    kImportThreading = 1u << 3,   // the modules threading and time
};

// The start of every engine module's init: names the module in its log
// records (support::set_log_module), then binds, in this order, those of
// BehaviorTreeFactory, NodeStatus and TreeNode that `imports` asks for,
// SimpleStepNode, logger and, when asked for, threading and time.
void init_engine_module(nb::module_ &m, unsigned imports);

}  // namespace veltrax::engine
