/*
 * Builds the methods that engine classes share and the functions those methods run: registering
 * actions, turning an XML file into a tree, checking that a tree exists and reading or writing its
 * blackboard. The functions ending in _method return method objects; their bodies work through the
 * engine's Python attributes, so overrides in a subclass take part. File and blackboard errors are
 * set aside, logged and then raised again, since logging must not run with a Python error pending.
 * check_tree_exists_method and checked_tree share one global, the pointer by which the engines'
 * own check is recognised. init_engine_module puts into a module the names its classes rely on.
 */
#include "support/engine/common.h"
#include "support/capi.h"
#include "support/checks.h"
#include "support/classes.h"
#include "support/logging.h"
#include "support/methods.h"
#include "support/module_names.h"
#include "support/objects.h"
#include "support/text.h"
#include "support/unwind_safe.h"

namespace veltrax::engine {

using support::ExpectedType;
using support::Level;

const char *const kNoTreeMessage = "行为树未创建，请先创建行为树";
const char *const kNestedCommandMessage = "当前线程正在等待该行为树的回复";

// ---------------------------------------------------------------- registration

void register_into_factory(nb::handle engine, nb::handle action_id, nb::handle tick_functor,
                           nb::handle ports_list) {
    // Both checks come before the log line, so a call refused for its types leaves no registration
    // line. The line is written before the factory is called, so on its own it does not show that
    // the factory accepted the action.
    support::check_argument(action_id, "action_id", ExpectedType::Str);
    support::check_argument(ports_list, "ports_list", ExpectedType::List);
    support::log(Level::Info, "注册动作节点: " + support::to_text(action_id));
    engine.attr("factory").attr("registerSimpleAction")(action_id, tick_functor, ports_list);
}

ActionRegistration derive_registration(nb::handle action_class, nb::handle action_id,
                                       nb::handle simple_step_node) {
    // The test is issubclass(), so simple_step_node itself passes as well as its subclasses.
    int derived = PyObject_IsSubclass(action_class.ptr(), simple_step_node.ptr());
    if (derived < 0) throw nb::python_error();  // not a class at all
    if (derived == 0) {
        support::log_and_raise(PyExc_TypeError,
                               "节点类 " + support::to_text(action_class.attr("__name__")) +
                                   " 必须继承自SimpleStepNode");
    }
    ActionRegistration reg;
    // For a class Foo, an action_id of None registers it as "Foo"; a given identifier is used as
    // it is.
    reg.action_id = action_id.is_none() ? nb::object(action_class.attr("__name__"))
                                        : nb::borrow(action_id);
    reg.tick = action_class.attr("tick");
    // Only `ports` is optional. An AttributeError means the class has none and gives a fresh empty
    // list; any other error raised while reading it is passed on. A missing `tick`, read just
    // above, is an error.
    PyObject *ports = PyObject_GetAttrString(action_class.ptr(), "ports");
    if (ports) {
        reg.ports = nb::steal(ports);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        reg.ports = nb::list();
    } else {
        throw nb::python_error();
    }
    return reg;
}

void register_class(nb::handle engine, nb::handle action_class, nb::handle action_id,
                    nb::handle simple_step_node) {
    support::check_argument(action_id, "action_id", ExpectedType::Str, /*allow_none=*/true);
    ActionRegistration reg = derive_registration(action_class, action_id, simple_step_node);
    // Goes through the engine's attribute, not straight to register_into_factory, so that an
    // engine built with keep_registration_method, or a subclass with its own version, receives the
    // registration. Both versions made here refuse `ports` that are not exactly a list.
    engine.attr("register_action_behavior")(reg.action_id, reg.tick, reg.ports);
}

// ---------------------------------------------------------------- tree files

nb::object read_utf8_file(nb::handle file_path) {
    // Declared outside the try block because the forced-unwind handler needs them: objects local
    // to the block would already have been destroyed, and so released, by the time the handler
    // runs.
    nb::object open, file, text;
    SetAsideError error;
    try {
        open = support::import_attr("io", "open");
        {
            // open(file_path, "r", encoding="utf-8"); the keyword names are
            // kept for the life of the process.
            static PyObject *const keywords = Py_BuildValue("(s)", "encoding");
            if (!keywords) throw nb::python_error();
            PyObject *args[] = {file_path.ptr(), VELTRAX_NAME("r").ptr(),
                                VELTRAX_NAME("utf-8").ptr()};
            // The count 2 covers the positional arguments only, path and mode. The third entry of
            // `args` is the value for the single name in `keywords`.
            file = support::own(PyObject_Vectorcall(open.ptr(), args, 2, keywords));
        }
        // A failed read is held back until the file has been closed, then rethrown; an error from
        // that close is dropped. After a successful read the close further down is not shielded,
        // so its error reaches the caller in place of the text.
        try {
            text = support::call_method(file, VELTRAX_NAME("read"));
        } catch (nb::python_error &e) {
            error.take(e);
        }
        if (error) {
            try {
                support::call_method(file, VELTRAX_NAME("close"));
            } catch (nb::python_error &) {
                // The read error is the one worth reporting.
            }
            error.rethrow();
        }
        support::call_method(file, VELTRAX_NAME("close"));
        return text;
    } catch (abi::__forced_unwind &) {
        // A daemon thread ended at interpreter exit (file reads let other
        // threads run): nothing is released.
        support::abandon(open, file, text);
        throw;
    }
}

nb::object load_tree_file(nb::handle file_path,
                          const std::function<nb::object(nb::handle)> &load_text) {
    const std::string path = support::to_text(file_path);
    nb::object exists, text;
    SetAsideError error;
    try {
        exists = support::import_attr("os.path", "exists");
        exists = support::own(PyObject_CallOneArg(exists.ptr(), file_path.ptr()));
        if (!PyObject_IsTrue(exists.ptr())) {
            // Thrown outside the inner try. FileNotFoundError is a subclass of OSError, so inside
            // it would be caught, logged a second time and wrapped in the read-failure message.
            support::log_and_raise(PyExc_FileNotFoundError, "行为树XML文件不存在: " + path);
        }
        // Covers building the tree as well as reading the file, so an OSError raised by load_text
        // is reported as a read failure too. Errors of other kinds leave unchanged; a file that is
        // not valid UTF-8, for example, gives UnicodeDecodeError, which is a ValueError.
        try {
            text = read_utf8_file(file_path);
            support::log(Level::Info, "从文件创建行为树: " + path);
            return load_text(text);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_OSError)) throw;
            error.take(e);
        }
        std::string message = "读取行为树XML文件失败: " + path +
                              ", 错误: " + support::to_text(error.value());
        support::log(Level::Error, message);
        // nb::python_error's constructor fetches the pending Python error, so the error must be
        // restored immediately before `caught` is made. The message is built and logged ahead of
        // this, because Python code must not run while an error is pending. The caller sees a
        // plain OSError whose __context__ is the original error.
        error.restore();
        nb::python_error caught;
        support::raise_with_context(caught, PyExc_OSError, message);
    } catch (abi::__forced_unwind &) {
        support::abandon(exists, text);
        throw;
    }
}

// ---------------------------------------------------------------- trees

// The existence check on a tree already read: logs and raises when it is None.
static void require_tree(PyObject *tree) {
    if (tree == Py_None) {
        // Named as its own operation also when a caller ran its body directly.
        support::OperationScope operation("_check_tree_exists");
        support::log_and_raise(PyExc_RuntimeError, kNoTreeMessage);
    }
}

void check_tree_exists(nb::handle engine) {
    PyObject *tree = PyObject_GetAttr(engine.ptr(), VELTRAX_NAME("tree").ptr());
    if (!tree) throw nb::python_error();
    Py_DECREF(tree);  // only compared with None, which the interpreter keeps alive
    require_tree(tree);
}

namespace {
// The body of the engines' own _check_tree_exists method (set when the
// method is made; see checked_tree).
support::NativeImpl g_check_tree_exists_impl = nullptr;
}  // namespace

// Runs the existence check and returns the tree as a new raw reference that the caller must
// release. When the engines' own check applies, the result is never None. When an override is
// called, the override decides what is acceptable, so the result can be None if it lets that pass.
PyObject *checked_tree(nb::handle engine) {
    PyObject *const check = VELTRAX_NAME("_check_tree_exists").ptr();
    PyObject *const tree_name = VELTRAX_NAME("tree").ptr();
#if PY_VERSION_HEX < 0x030D0000
    // The check is looked up as the interpreter looks up a method it is
    // about to call. When that finds the engines' own method, its body runs
    // here, and the tree it reads is the one returned: as long as the class
    // defines nothing named `tree`, the attribute is the instance's own
    // value, and reading it again (nothing runs in between) gives the same.
    PyObject *found = nullptr;
    // Returns nonzero when `found` is an unbound method that needs the instance as its first
    // argument, and 0 when it is an ordinary attribute value, already bound if it needed binding.
    // In both cases `found` is a new reference.
    const int unbound = _PyObject_GetMethod(engine.ptr(), check, &found);
    if (!found) throw nb::python_error();
    // The global is null until check_tree_exists_method has run, and until then this shortcut is
    // not taken. The type lookup returns a borrowed reference, so there is nothing to release.
    if (unbound && g_check_tree_exists_impl &&
        support::native_impl_of(found) == g_check_tree_exists_impl &&
        !_PyType_Lookup(Py_TYPE(engine.ptr()), tree_name)) {
        Py_DECREF(found);
        PyObject *tree = PyObject_GetAttr(engine.ptr(), tree_name);
        if (!tree) throw nb::python_error();
        // The reference is dropped first because require_tree throws for None, and unwinding does
        // not release a raw pointer.
        if (tree == Py_None) {
            Py_DECREF(tree);
            require_tree(Py_None);
        }
        return tree;
    }
    // Anything else (an override) is called. Only raw references are held
    // across the call: see support::call_method.
    PyObject *self[1] = {engine.ptr()};
    PyObject *result = unbound ? PyObject_Vectorcall(found, self, 1, nullptr)
                               : PyObject_Vectorcall(found, nullptr, 0, nullptr);
    Py_DECREF(found);
    if (!result) throw nb::python_error();
    Py_DECREF(result);
#else
    support::call_method(engine, check);
#endif
    // Read only after the check has returned, since an override may itself create or replace the
    // tree.
    PyObject *tree = PyObject_GetAttr(engine.ptr(), tree_name);
    if (!tree) throw nb::python_error();
    return tree;
}

// Any failing call throws, so a partly filled dict never reaches the caller. The name comes from
// the root node, the other two values from the tree itself.
nb::dict tree_status(nb::handle tree) {
    nb::dict status;
    status[VELTRAX_NAME("is_running")] = VELTRAX_CALL_CORE(tree, "isRunning");
    nb::object root = VELTRAX_CALL_CORE(tree, "rootNode");
    status[VELTRAX_NAME("root_node")] = VELTRAX_CALL_CORE(root, "name");
    status[VELTRAX_NAME("node_count")] = VELTRAX_CALL_CORE(tree, "nodeCount");
    return status;
}

namespace {

// body() holding `lock` (support::holding), or without a lock when `lock` is
// not a valid handle (an engine without a blackboard lock).
template <typename Body>
auto holding_if_given(nb::handle lock, Body &&body) -> decltype(body()) {
    // Returning the call's result also works for a body that returns nothing, which blackboard_set
    // relies on.
    if (lock.is_valid()) return support::holding(lock, body);
    return body();
}

}  // namespace

// Any ordinary failure, of the lock or of the read, becomes a KeyError with the original error as
// its __context__. blackboard_set and blackboard_get_all differ here: they log and then raise the
// original error again.
nb::object blackboard_get(nb::handle tree, nb::handle key, nb::handle blackboard_lock) {
    SetAsideError error;
    try {
        return holding_if_given(
            blackboard_lock, [&] { return VELTRAX_CALL_CORE(tree, "GetRootBlackboardData", key); });
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they leave without
        // being logged or turned into a KeyError.
        if (!e.matches(PyExc_Exception)) throw;
        error.take(e);
    }
    std::string message = "获取黑板数据失败: " + support::to_text(key) +
                          ", 错误: " + support::to_text(error.value());
    support::log(Level::Error, message);
    // Same order as in load_tree_file: log first, then restore, then let `caught` fetch the error
    // at once.
    error.restore();
    nb::python_error caught;
    support::raise_with_context(caught, PyExc_KeyError, message);
}

void blackboard_set(nb::handle tree, nb::handle key, nb::handle value, nb::handle blackboard_lock) {
    SetAsideError error;
    try {
        holding_if_given(blackboard_lock,
                         [&] { VELTRAX_CALL_CORE(tree, "SetRootBlackboardData", key, value); });
        // PyUnicode_Concat takes only str objects, so this test picks the path. A subclass of str,
        // or a key of another type that the tree accepted, goes through to_text instead.
        if (PyUnicode_CheckExact(key.ptr())) {
            // The line made as a str straight away (the key has been checked).
            static PyObject *prefix = support::intern("设置黑板数据: ");
            // A plain reference: a thread ended at exit while logging must
            // find nothing in this frame to release.
            PyObject *line = PyUnicode_Concat(prefix, key.ptr());
            if (!line) throw nb::python_error();
            // Since `line` is a raw pointer, both the error path and the normal path must release
            // it by hand. Forced unwinding is not an nb::python_error, so it passes this handler
            // and leaves the string unreleased.
            try {
                support::log(Level::Info, nb::handle(line));
            } catch (nb::python_error &) {
                Py_DECREF(line);
                throw;
            }
            Py_DECREF(line);
        } else {
            support::log(Level::Info, "设置黑板数据: " + support::to_text(key));
        }
        return;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        error.take(e);
    }
    support::log(Level::Error, "设置黑板数据失败: " + support::to_text(key) +
                                   ", 错误: " + support::to_text(error.value()));
    error.rethrow();
}

nb::object blackboard_get_all(nb::handle tree, nb::handle blackboard_lock) {
    SetAsideError error;
    try {
        return holding_if_given(blackboard_lock, [&] {
            nb::object all = support::call_method(tree, VELTRAX_NAME("GetAllRootBlackboardData"));
            // None passes this check and is returned as it is. Any other value that is not exactly
            // a dict raises TypeError inside the try, so it is logged below like a failure of the
            // call itself.
            support::check_result(all, ExpectedType::Dict);
            return all;
        });
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        error.take(e);
    }
    support::log(Level::Error, "获取所有黑板数据失败, 错误: " + support::to_text(error.value()));
    error.rethrow();
}

// ---------------------------------------------------------------- classes

void init_factory_and_tree(nb::handle engine, nb::dict globals) {
    // The class is looked up in `globals` on each call, so replacing that entry affects engines
    // set up afterwards. The entry must exist by then; init_engine_module adds it to a module only
    // when kImportFactory is given.
    nb::object factory = globals["BehaviorTreeFactory"]();
    nb::setattr(engine, "factory", factory);
    // None is the value that require_tree takes to mean that no tree has been created.
    nb::setattr(engine, "tree", nb::none());
}

nb::object check_tree_exists_method() {
    nb::object made = method(
        "_check_tree_exists", "(self)",
        "Raises RuntimeError (logged) when no tree has been created yet.",
        [](nb::handle self) { check_tree_exists(self); }, nb::arg("self"));
    // Lets checked_tree recognise this body when it finds the method on an engine and run the
    // check in place. A method with the same name made in another way is still honoured, but by an
    // ordinary call.
    g_check_tree_exists_impl = support::native_impl_of(made.ptr());
    return made;
}

nb::object register_action_behavior_method() {
    return method(
        "register_action_behavior", "(self, action_id, tick_functor, ports_list)",
        "Registers a tick function and its ports list under an action identifier.",
        [](nb::handle self, nb::handle action_id, nb::handle tick_functor, nb::handle ports_list) {
            // The binding lets None through for these three arguments, so the checks in
            // register_into_factory are what refuse it for action_id and ports_list. tick_functor
            // is handed on unchecked.
            register_into_factory(self, action_id, tick_functor, ports_list);
        },
        nb::arg("self"), nb::arg("action_id").none(), nb::arg("tick_functor").none(),
        nb::arg("ports_list").none());
}

nb::object register_action_class_method(nb::dict globals) {
    return method(
        "register_action_class", "(self, action_class, action_id=None)",
        "Registers a SimpleStepNode subclass: its tick and ports, under action_id\n"
        "or the class's name.",
        [globals](nb::handle self, nb::handle action_class, nb::handle action_id) {
            // The method keeps a reference to `globals` and looks the base class up on every call,
            // so the entry need not exist yet when the method is made.
            register_class(self, action_class, action_id, globals["SimpleStepNode"]);
        },
        nb::arg("self"), nb::arg("action_class").none(), nb::arg("action_id").none() = nb::none());
}

nb::object create_tree_from_file_method() {
    return method(
        "create_tree_from_file", "(self, file_path)",
        "Reads a UTF-8 XML file and builds the engine's tree from its text.",
        [](nb::handle self, nb::handle file_path) -> nb::object {
            support::check_argument(file_path, "file_path", ExpectedType::Str);
            // Captures only a borrowed handle to the engine. That is enough because load_tree_file
            // calls the function before it returns, while the caller still holds the engine.
            return load_tree_file(file_path, [self](nb::handle text) {
                return self.attr("create_tree_from_text")(text);
            });
        },
        nb::arg("self"), nb::arg("file_path").none());
}

nb::object keep_registration_method() {
    return method(
        "register_action_behavior", "(self, action_id, tick_functor, ports_list)",
        "Keeps a tick function and its ports list under an action identifier for\n"
        "every tree created afterwards.",
        [](nb::handle self, nb::handle action_id, nb::handle tick_functor, nb::handle ports_list) {
            support::check_argument(action_id, "action_id", ExpectedType::Str);
            support::check_argument(ports_list, "ports_list", ExpectedType::List);
            support::log(Level::Info, "注册动作节点: " + support::to_text(action_id));
            // Entries are (action_id, tick_functor, ports_list) tuples in call order. Nothing
            // looks for duplicates: registering the same identifier twice leaves two entries.
            nb::object registration = nb::make_tuple(action_id, tick_functor, ports_list);
            nb::object registrations = self.attr("action_registrations");
            // Only an exact list is appended to directly. A subclass or another container may
            // define its own append, which has to be called through the attribute.
            if (PyList_CheckExact(registrations.ptr())) {
                if (PyList_Append(registrations.ptr(), registration.ptr()) < 0)
                    throw nb::python_error();
            } else {
                registrations.attr("append")(registration);
            }
        },
        nb::arg("self"), nb::arg("action_id").none(), nb::arg("tick_functor").none(),
        nb::arg("ports_list").none());
}

nb::object create_tree_by_id_from_file_method(bool logged_file_errors) {
    return method(
        "create_tree_from_file", "(self, file_path, tree_id=None)",
        "Reads a UTF-8 XML file and creates a tree from its text; returns the\n"
        "tree identifier.",
        [logged_file_errors](nb::handle self, nb::handle file_path,
                             nb::handle tree_id) -> nb::object {
            support::check_argument(file_path, "file_path", ExpectedType::Str);
            support::check_argument(tree_id, "tree_id", ExpectedType::Str, /*allow_none=*/true);
            auto create = [self, tree_id](nb::handle text) {
                nb::object created = self.attr("create_tree_from_text")(text, tree_id);
                // The result must be exactly a str or None; a result of 5 raises "Expected
                // unicode, got int".
                support::check_result(created, ExpectedType::Str, "unicode");
                return created;
            };
            // Without logged_file_errors there is no existence test, no log line and no wrapping:
            // a missing file gives the FileNotFoundError that open() itself raises.
            if (logged_file_errors) return load_tree_file(file_path, create);
            return create(read_utf8_file(file_path));
        },
        nb::arg("self"), nb::arg("file_path").none(), nb::arg("tree_id").none() = nb::none());
}

// Replaces `__all__` with a list holding just this name, so a second call on the same module would
// leave only the later class listed. The empty tuple of bases makes the class derive from object.
void publish_class(nb::module_ &m, const char *name, nb::dict ns, const char *doc) {
    m.attr(name) = support::make_class(m, name, nb::tuple(), ns, doc);
    nb::list all;
    all.append(name);
    m.attr("__all__") = all;
}

// ---------------------------------------------------------------- module init

void init_engine_module(nb::module_ &m, unsigned imports) {
    support::set_log_module(m);
    // `imports` is a set of bits. The core module is imported only when at least one of these
    // three is set, and only the requested names are copied: kImportNodeStatus alone adds
    // NodeStatus and neither of the others.
    if (imports & (kImportFactory | kImportNodeStatus | kImportTreeNode)) {
        nb::object core = nb::module_::import_(modules::kCore);
        if (imports & kImportFactory)
            m.attr("BehaviorTreeFactory") = core.attr("BehaviorTreeFactory");
        if (imports & kImportNodeStatus) m.attr("NodeStatus") = core.attr("NodeStatus");
        if (imports & kImportTreeNode) m.attr("TreeNode") = core.attr("TreeNode");
    }
    // Set whatever `imports` holds. A failed import throws and ends the initialisation at that
    // point, with the names set so far left in the module.
    m.attr("SimpleStepNode") = support::import_attr(modules::kStepNode, "SimpleStepNode");
    m.attr("logger") = support::import_attr("loguru", "logger");
    // One bit stands for both modules, `threading` and `time`.
    if (imports & kImportThreading) {
        m.attr("threading") = nb::module_::import_("threading");
        m.attr("time") = nb::module_::import_("time");
    }
}

}  // namespace veltrax::engine
