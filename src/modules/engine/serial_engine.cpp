// veltrax.engine.serial_engine: SerialEngine, one behaviour tree built by the
// engine's own core factory and ticked on request in the caller's thread.

#include <nanobind/nanobind.h>

#include <climits>
#include <vector>

#include "support/capi.h"
#include "support/checks.h"
#include "support/engine/common.h"
#include "support/handover.h"
#include "support/logging.h"

namespace nb = nanobind;
namespace support = veltrax::support;
namespace engine = veltrax::engine;

using support::ExpectedType;
using support::Level;

namespace {

// The tick loops run without a pause; they answer Ctrl-C and let other
// threads have the interpreter as a loop written in Python would (see
// support/handover.h).
// Ticks through the engine's own tick_once until the status equals
// NodeStatus.<member>; returns the number of ticks before that one.
nb::object tick_until(nb::handle self, nb::handle globals, const char *member) {
    self.attr("_check_tree_exists")();
    unsigned long long count = 0;
    support::InterpreterHandOver hand_over;
    for (;;) {
        nb::object status = self.attr(VELTRAX_NAME("tick_once"))();
        nb::object awaited = nb::borrow<nb::dict>(globals)[VELTRAX_NAME("NodeStatus")].attr(member);
        if (status.equal(awaited)) break;
        ++count;
        if (!hand_over.step()) throw nb::python_error();
    }
    return nb::steal(PyLong_FromUnsignedLongLong(count));
}

const char *const kClassDoc =
    "SerialEngine()\n--\n\n"
    "One behaviour tree, built from BehaviorTree.CPP version 4 XML by the\n"
    "engine's own factory and ticked on request in the caller's thread.\n\n"
    "Attributes: ``factory`` (the engine's BehaviorTreeFactory) and ``tree``\n"
    "(the current tree, None until the first successful load).";

// ---------------------------------------------------------------- hot operations
//
// tick_once, get_tree_status, get_blackboard_data and set_blackboard_data:
// C functions behind method descriptors (see the module init). Each
// translates C++ errors into Python ones and lets the forced unwinding that
// ends a thread at exit pass (support::guarded). Those that write log lines
// run under their own name (OperationScope); the other two log nothing
// themselves (the existence check names its own line).

// Binds the arguments of a method descriptor's call (`args` without the
// instance) to its parameters `names`, the instance's first, as the engine's
// other methods bind theirs (the same messages, the instance counted).
void bind_after_instance(const char *function, PyObject *self, PyObject *const *args,
                         Py_ssize_t nargs, PyObject *kwnames, const char *const *names,
                         Py_ssize_t count, PyObject **out) {
    if (!kwnames && nargs == count - 1) {
        for (Py_ssize_t i = 1; i < count; ++i) out[i] = args[i - 1];
        return;
    }
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    std::vector<PyObject *> all;
    all.reserve(size_t(1 + nargs + keywords));
    all.push_back(self);
    all.insert(all.end(), args, args + nargs + keywords);
    support::bind_function_arguments(function, all.data(), nargs + 1, kwnames, names, count, count,
                                     out);
}

PyObject *tick_once(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return support::guarded([&]() -> nb::object {
        static const char *const names[] = {"self"};
        PyObject *bound[1] = {self};
        bind_after_instance("tick_once", self, args, nargs, kwnames, names, 1, bound);
        return engine::with_checked_tree(
            self, [](nb::handle tree) { return VELTRAX_CALL_CORE(tree, "tickOnce"); });
    });
}

PyObject *get_tree_status(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) {
    return support::guarded([&]() -> nb::object {
        static const char *const names[] = {"self"};
        PyObject *bound[1] = {self};
        bind_after_instance("get_tree_status", self, args, nargs, kwnames, names, 1, bound);
        return engine::with_checked_tree(self,
                                         [](nb::handle tree) { return engine::tree_status(tree); });
    });
}

// The root blackboard, reached without a lock: ticks run in the caller's
// thread.
PyObject *get_blackboard_data(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) {
    support::OperationScope operation("get_blackboard_data");
    return support::guarded([&]() -> nb::object {
        static const char *const names[] = {"self", "key"};
        PyObject *bound[2] = {self, nullptr};
        bind_after_instance("get_blackboard_data", self, args, nargs, kwnames, names, 2, bound);
        PyObject *key = bound[1];
        support::check_argument(key, "key", ExpectedType::Str);
        return engine::with_checked_tree(self, [key](nb::handle tree) {
            return engine::blackboard_get(tree, key, nb::handle());
        });
    });
}

PyObject *set_blackboard_data(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) {
    support::OperationScope operation("set_blackboard_data");
    return support::guarded([&]() -> nb::object {
        static const char *const names[] = {"self", "key", "value"};
        PyObject *bound[3] = {self, nullptr, nullptr};
        bind_after_instance("set_blackboard_data", self, args, nargs, kwnames, names, 3, bound);
        nb::handle key = bound[1], value = bound[2];
        support::check_argument(key, "key", ExpectedType::Str);
        engine::with_checked_tree(self, [key, value](nb::handle tree) {
            engine::blackboard_set(tree, key, value, nb::handle());
        });
        return nb::none();
    });
}

PyMethodDef hot_methods[] = {
    {"get_tree_status", (PyCFunction) (void (*)(void)) get_tree_status,
     METH_FASTCALL | METH_KEYWORDS,
     "get_tree_status($self)\n--\n\nReturns a new map: is_running, root_node, node_count."},
    {"tick_once", (PyCFunction) (void (*)(void)) tick_once, METH_FASTCALL | METH_KEYWORDS,
     "tick_once($self)\n--\n\nTicks the tree once and returns the root's status."},
    {"get_blackboard_data", (PyCFunction) (void (*)(void)) get_blackboard_data,
     METH_FASTCALL | METH_KEYWORDS,
     "get_blackboard_data($self, key)\n--\n\nReturns the root blackboard's entry `key` (KeyError, "
     "logged, when it\ncannot be read)."},
    {"set_blackboard_data", (PyCFunction) (void (*)(void)) set_blackboard_data,
     METH_FASTCALL | METH_KEYWORDS,
     "set_blackboard_data($self, key, value)\n--\n\nWrites the root blackboard's entry `key`."},
};

}  // namespace

NB_MODULE(serial_engine, m) {
    m.doc() = "SerialEngine: one behaviour tree ticked on request in the caller's thread.";
    engine::init_engine_module(
        m, engine::kImportFactory | engine::kImportNodeStatus | engine::kImportTreeNode);

    // The operations read the names above from the module at call time, as
    // functions of a Python module read their globals.
    nb::dict g = nb::borrow<nb::dict>(m.attr("__dict__"));
    nb::dict ns;

    ns["__init__"] = engine::method(
        "__init__", "(self)", "Creates the engine's factory; no tree yet.",
        [g](nb::handle self) {
            engine::init_factory_and_tree(self, g);
            support::log(Level::Info, "初始化顺序引擎");
        },
        nb::arg("self"));

    ns["_check_tree_exists"] = engine::check_tree_exists_method();
    ns["register_action_behavior"] = engine::register_action_behavior_method();
    ns["register_action_class"] = engine::register_action_class_method(g);

    ns["create_tree_from_text"] = engine::method(
        "create_tree_from_text", "(self, xml_text)",
        "Builds a tree from XML text, makes it the engine's tree and returns it.",
        [](nb::handle self, nb::handle xml_text) -> nb::object {
            support::check_argument(xml_text, "xml_text", ExpectedType::Str);
            support::log(Level::Info, "从XML文本创建行为树");
            nb::object tree = self.attr("factory").attr("createTreeFromText")(xml_text);
            nb::setattr(self, "tree", tree);
            return tree;
        },
        nb::arg("self"), nb::arg("xml_text").none());

    ns["create_tree_from_file"] = engine::create_tree_from_file_method();

    ns["get_tree"] = engine::method(
        "get_tree", "(self)", "Returns the current tree object.",
        [](nb::handle self) -> nb::object {
            self.attr("_check_tree_exists")();
            return self.attr("tree");
        },
        nb::arg("self"));

    ns["reset_tree"] = engine::method(
        "reset_tree", "(self)", "Resets the current tree.",
        [](nb::handle self) {
            self.attr("_check_tree_exists")();
            self.attr("tree").attr("reset")();
            support::log(Level::Info, "行为树已重置");
        },
        nb::arg("self"));

    // Placed here to keep the declared order; made after the class (below).
    ns["get_tree_status"] = nb::none();
    ns["tick_once"] = nb::none();

    ns["tick_until_failure"] = engine::method(
        "tick_until_failure", "(self)",
        "Ticks until a tick returns FAILURE; returns the number of ticks before it.",
        [g](nb::handle self) { return tick_until(self, g, "FAILURE"); }, nb::arg("self"));

    ns["tick_until_success"] = engine::method(
        "tick_until_success", "(self)",
        "Ticks until a tick returns SUCCESS; returns the number of ticks before it.",
        [g](nb::handle self) { return tick_until(self, g, "SUCCESS"); }, nb::arg("self"));

    ns["tick_n_times"] = engine::method(
        "tick_n_times", "(self, n)", "Ticks n times; returns the statuses in tick order.",
        [](nb::handle self, nb::handle n) -> nb::object {
            support::check_argument(n, "n", ExpectedType::Int);
            self.attr("_check_tree_exists")();
            int overflow = 0;
            long long count = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
            if (count == -1 && PyErr_Occurred()) throw nb::python_error();
            if (overflow > 0) count = LLONG_MAX;
            nb::list statuses;
            support::InterpreterHandOver hand_over;
            for (long long i = 0; i < count; ++i) {
                statuses.append(self.attr(VELTRAX_NAME("tick_once"))());
                if (!hand_over.step()) throw nb::python_error();
            }
            return statuses;
        },
        nb::arg("self"), nb::arg("n").none());

    ns["get_blackboard_data"] = nb::none();
    ns["set_blackboard_data"] = nb::none();

    ns["get_all_blackboard_data"] = engine::get_all_blackboard_data_method([](nb::handle self) {
        self.attr("_check_tree_exists")();
        return engine::blackboard_get_all(self.attr("tree"), nb::handle());
    });

    engine::publish_class(m, "SerialEngine", ns, kClassDoc);

    // The operations a host calls in a loop are method descriptors of the
    // class, as methods written in C are: the interpreter calls them straight
    // from its call sites. A descriptor belongs to its class, so these are
    // made now, each into the place kept for it in the class's namespace.
    nb::handle cls = m.attr("SerialEngine");
    for (PyMethodDef &def : hot_methods) {
        nb::object descriptor = support::own(PyDescr_NewMethod((PyTypeObject *) cls.ptr(), &def));
        if (PyObject_SetAttrString(cls.ptr(), def.ml_name, descriptor.ptr()) < 0)
            throw nb::python_error();
    }
}
