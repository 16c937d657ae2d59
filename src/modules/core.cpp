// veltrax.core: the behaviour-tree core as seen from Python.
#include <Python.h>
#include <structmember.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "core/blackboard.h"
#include "core/convert.h"
#include "core/error.h"
#include "core/factory.h"
#include "core/pynodes.h"
#include "core/tree.h"
#include "support/support.h"

namespace nb = nanobind;
using namespace veltrax::core;

namespace {

// ---------------------------------------------------------------------------
// Python-side objects

// TreeNode objects are a plain CPython type (no binding-library bookkeeping):
// one is made for every node at build, so creating them must be cheap.
struct TreeNodeObject {
    PyObject_HEAD
    Node *node;
    TreeCore *core;      // counted reference
    PyObject *dict;      // instance attributes
    PyObject *weaklist;
    PyObject *path;      // fullPath(), made on first request
};

PyTypeObject *g_tree_node_type = nullptr;   // kept alive by the module
PyTypeObject *g_sync_step_type = nullptr;

struct PyTree {
    TreeCore *core;
    explicit PyTree(TreeCore *c) : core(c) {}
    PyTree(const PyTree &) = delete;
    PyTree &operator=(const PyTree &) = delete;
    ~PyTree() {
        if (core) {
            core->detach();
            core->release();
        }
    }
};

struct PyFactory {
    FactoryCore core;
};

struct PyNodeConfig {
    std::string name;
    nb::object attributes;
};

PyObject *g_no_default = nullptr;   // sentinel for "no default passed" (kept by the module)

// ---------------------------------------------------------------------------
// GC support: the tree object owns every Python reference of its nodes and
// blackboards; the factory owns its registered callables.

int tree_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    PyTree *t = nb::inst_ptr<PyTree>(self);
    return t->core ? t->core->traverse(visit, arg) : 0;
}

int tree_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    PyTree *t = nb::inst_ptr<PyTree>(self);
    if (t->core) t->core->detach();
    return 0;
}

PyType_Slot tree_slots[] = {{Py_tp_traverse, (void *)tree_traverse}, {Py_tp_clear, (void *)tree_clear}, {0, nullptr}};

int factory_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<PyFactory>(self)->core.traverse(visit, arg);
}

int factory_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    nb::inst_ptr<PyFactory>(self)->core.clear_py();
    return 0;
}

PyType_Slot factory_slots[] = {
    {Py_tp_traverse, (void *)factory_traverse}, {Py_tp_clear, (void *)factory_clear}, {0, nullptr}};

int config_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    Py_VISIT(nb::inst_ptr<PyNodeConfig>(self)->attributes.ptr());
    return 0;
}

int config_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    nb::inst_ptr<PyNodeConfig>(self)->attributes = nb::object();
    return 0;
}

PyType_Slot config_slots[] = {
    {Py_tp_traverse, (void *)config_traverse}, {Py_tp_clear, (void *)config_clear}, {0, nullptr}};

// ---------------------------------------------------------------------------
// helpers

nb::object status_obj(Status s) { return nb::borrow(status_object(s)); }

// ---------------------------------------------------------------------------
// errors of the core: each becomes the Python exception it stands for where
// the call entered the core

PyObject *python_exception_type(ErrorType type) {
    switch (type) {
    case ErrorType::Type: return PyExc_TypeError;
    case ErrorType::Value: return PyExc_ValueError;
    case ErrorType::Runtime: return PyExc_RuntimeError;
    }
    return PyExc_RuntimeError;
}

void set_python_error(const Error &e) { PyErr_SetString(python_exception_type(e.type()), e.what()); }

// Runs `f`, turning an Error of the core into the Python exception it stands
// for, carried on as a Python error (for entry points whose dispatch is not
// this file's own).
template <class F>
decltype(auto) translating_core_errors(F &&f) {
    try {
        return f();
    } catch (const Error &e) {
        set_python_error(e);
        throw nb::python_error();
    }
}

[[noreturn]] void raise(PyObject *type, const std::string &msg) {
    PyErr_SetString(type, msg.c_str());
    throw nb::python_error();
}

std::string utf8(nb::handle s) {
    Py_ssize_t n;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw nb::python_error();
    return std::string(p, size_t(n));
}

std::string tp_name_of(nb::handle h) { return Py_TYPE(h.ptr())->tp_name; }

void require_str(nb::handle h, const char *arg) {
    if (!PyUnicode_Check(h.ptr())) veltrax::support::raise_argument_type(arg, "str", h);
}

nb::object make_str(std::string_view s) {
    PyObject *o = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "surrogateescape");
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

PyObject *make_handle(Node *node, TreeCore *core, bool simple_action) {
    PyTypeObject *tp = simple_action ? g_sync_step_type : g_tree_node_type;
    PyObject *o = tp->tp_alloc(tp, 0);
    if (!o) throw nb::python_error();
    // Untracked until it gets a __dict__: without one it cannot be part of a
    // cycle, and the collector need not look at it.
    PyObject_GC_UnTrack(o);
    TreeNodeObject *t = reinterpret_cast<TreeNodeObject *>(o);
    t->node = node;
    t->core = core;
    core->retain();
    return o;
}

// A port value as seen by a Python node: the literal text, or the entry's
// object; nullptr when the port is unset or the entry is missing (`why`
// tells which).
struct PortRead {
    const Port *port = nullptr;
    PyObject *value = nullptr;   // borrowed (entry) or null
    bool literal = false;
    std::string why;
};

PortRead read_port(const Node &node, std::string_view name) {
    PortRead r;
    r.port = node.find_port(name);
    if (!r.port || r.port->source == Port::Source::Absent) {
        r.why = "is not set";
        return r;
    }
    if (r.port->source == Port::Source::Literal) {
        r.literal = true;
        return r;
    }
    r.value = r.port->slot->value;
    if (!r.value) r.why = "refers to the missing entry '" + clip(r.port->text) + "'";
    return r;
}

// Returns true when the caller should return `def` (unset port or missing
// entry with a default passed); raises when there is no default.
bool use_default(const Node &node, std::string_view name, const PortRead &r, PyObject *def) {
    if (r.literal || r.value) return false;
    if (def != g_no_default) return true;
    raise(PyExc_ValueError, node.describe() + ": port '" + clip(name) + "' " + r.why);
}

[[noreturn]] void not_convertible(const Node &node, std::string_view name, const std::string &what,
                                  const char *type) {
    raise(PyExc_ValueError, node.describe() + ": port '" + clip(name) + "' has the value " + what +
                                ", which is not " + type);
}

nb::object int_from_text(const Node &tn, std::string_view name, std::string_view text, nb::handle shown) {
    std::string_view t = trim_ws(text);
    std::string_view digits = t;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    bool ok = !digits.empty();
    for (char c : digits)
        if (c < '0' || c > '9') ok = false;
    if (!ok) {
        std::string what = shown ? describe_value(shown.ptr()) : "'" + clip(text) + "'";
        not_convertible(tn, name, what, "an integer");
    }
    std::string s(t);
    PyObject *v = PyLong_FromString(s.c_str(), nullptr, 10);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

nb::object get_input_string(const Node &tn, std::string_view port, PyObject *def) {
    PortRead r = read_port(tn, port);
    if (use_default(tn, port, r, def)) return nb::borrow(def);
    if (r.literal) return make_str(r.port->text);
    if (PyUnicode_Check(r.value)) return nb::borrow(r.value);
    nb::object keep = nb::borrow(r.value);
    PyObject *s = PyObject_Str(keep.ptr());
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

nb::object get_input_int(const Node &tn, std::string_view port, PyObject *def) {
    PortRead r = read_port(tn, port);
    if (use_default(tn, port, r, def)) return nb::borrow(def);
    if (r.literal) return int_from_text(tn, port, r.port->text, nb::handle());
    nb::object v = nb::borrow(r.value);
    if (PyBool_Check(v.ptr())) return nb::steal(PyLong_FromLong(v.ptr() == Py_True ? 1 : 0));
    if (PyLong_Check(v.ptr())) return v;
    if (PyUnicode_Check(v.ptr())) return int_from_text(tn, port, utf8(v), v);
    not_convertible(tn, port, describe_value(v.ptr()), "an integer");
}

nb::object get_input_bool(const Node &tn, std::string_view port, PyObject *def) {
    PortRead r = read_port(tn, port);
    if (use_default(tn, port, r, def)) return nb::borrow(def);
    bool b = false;
    if (r.literal) {
        if (!parse_bool(r.port->text, b)) not_convertible(tn, port, "'" + clip(r.port->text) + "'", "a bool");
    } else {
        nb::object v = nb::borrow(r.value);
        if (!py_to_bool(v.ptr(), b)) not_convertible(tn, port, describe_value(v.ptr()), "a bool");
    }
    return nb::borrow(b ? Py_True : Py_False);
}

nb::object get_input_object(const Node &tn, std::string_view port, PyObject *def) {
    PortRead r = read_port(tn, port);
    if (use_default(tn, port, r, def)) return nb::borrow(def);
    if (r.literal) return make_str(r.port->text);
    return nb::borrow(r.value);
}

std::vector<std::string> read_ports_list(nb::handle ports) {
    if (!PyList_Check(ports.ptr()) && !PyTuple_Check(ports.ptr()))
        raise(PyExc_TypeError, "ports must be a list of PortDescriptor dicts, not " + tp_name_of(ports));
    std::vector<std::string> names;
    nb::object seq = nb::borrow(ports);
    Py_ssize_t n = PySequence_Size(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object entry = nb::steal(PySequence_GetItem(seq.ptr(), i));
        if (!entry) throw nb::python_error();
        std::string where = "ports[" + std::to_string(i) + "]";
        if (!PyDict_Check(entry.ptr()))
            raise(PyExc_TypeError, where + " must be a PortDescriptor dict, not " + tp_name_of(entry));
        nb::dict d = nb::borrow<nb::dict>(entry);
        auto text_field = [&](const char *key, bool required) -> std::string {
            PyObject *v = PyDict_GetItemString(d.ptr(), key);
            if (!v) {
                if (required) raise(PyExc_ValueError, where + " has no \"" + key + "\"");
                return {};
            }
            if (!PyUnicode_Check(v))
                raise(PyExc_TypeError, where + "[\"" + key + "\"] must be a str, not " + tp_name_of(v));
            return utf8(v);
        };
        std::string name = text_field("name", true);
        text_field("type", true);
        if (PyDict_GetItemString(d.ptr(), "direction")) {
            std::string dir = text_field("direction", false);
            if (dir != "input" && dir != "output" && dir != "inout")
                raise(PyExc_ValueError, where + " has the direction '" + dir +
                                            "'; expected \"input\", \"output\" or \"inout\"");
        }
        if (PyDict_GetItemString(d.ptr(), "description")) text_field("description", false);
        if (!is_valid_port_name(name))
            raise(PyExc_ValueError, where + " has the name '" + name + "', which is not a valid port name");
        names.push_back(std::move(name));
    }
    return names;
}

// ---------------------------------------------------------------------------
// the TreeNode type

TreeNodeObject *as_tree_node(PyObject *self) { return reinterpret_cast<TreeNodeObject *>(self); }

template <class F>
PyObject *guarded(F &&f) {
    try {
        return f();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const Error &e) {
        set_python_error(e);
    } catch (nb::builtin_exception &e) {
        PyErr_SetString(e.type() == nb::exception_type::type_error ? PyExc_TypeError : PyExc_ValueError, e.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// Positional-or-keyword arguments of a fastcall method.
void parse_args(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                const char *const *names, int required, int count, PyObject **out) {
    if (nargs > count)
        raise(PyExc_TypeError, std::string(fname) + "() takes at most " + std::to_string(count) + " arguments (" +
                                   std::to_string(nargs) + " given)");
    for (int i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) {
            PyObject *kw = PyTuple_GET_ITEM(kwnames, k);
            int found = -1;
            for (int i = 0; i < count; ++i)
                if (PyUnicode_CompareWithASCIIString(kw, names[i]) == 0) found = i;
            if (found < 0)
                raise(PyExc_TypeError, std::string(fname) + "() got an unexpected keyword argument '" + utf8(kw) + "'");
            if (out[found])
                raise(PyExc_TypeError, std::string(fname) + "() got multiple values for argument '" + names[found] + "'");
            out[found] = args[nargs + k];
        }
    }
    for (int i = 0; i < required; ++i)
        if (!out[i])
            raise(PyExc_TypeError, std::string(fname) + "() missing required argument '" + names[i] + "'");
}

std::string_view text_arg(PyObject *v, const char *arg) {
    require_str(v, arg);
    Py_ssize_t n;
    const char *p = PyUnicode_AsUTF8AndSize(v, &n);
    if (!p) throw nb::python_error();
    return std::string_view(p, size_t(n));
}

using InputReader = nb::object (*)(const Node &, std::string_view, PyObject *);

constexpr char kGetInputString[] = "getInputString";
constexpr char kGetInputInt[] = "getInputInt";
constexpr char kGetInputBool[] = "getInputBool";
constexpr char kGetInputObject[] = "getInputObject";

template <InputReader Read, const char *Name>
PyObject *tn_get_input(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guarded([&] {
        static const char *const names[] = {"port", "default"};
        PyObject *a[2];
        parse_args(Name, args, nargs, kwnames, names, 1, 2, a);
        std::string_view port = text_arg(a[0], "port");
        return Read(*as_tree_node(self)->node, port, a[1] ? a[1] : g_no_default).release().ptr();
    });
}

PyObject *tn_name(PyObject *self, PyObject *) {
    return guarded([&] { return make_str(as_tree_node(self)->node->name()).release().ptr(); });
}

PyObject *tn_status(PyObject *self, PyObject *) {
    return status_obj(as_tree_node(self)->node->status()).release().ptr();
}

// Full paths: unique within a tree, the names of the SubTree nodes that
// enclose a node and its own name, joined by "/", then "::" and its number in
// document order (counting from 1). One pass over the tree's nodes in
// document order, keeping the open ancestors, gives every node's path; it is
// kept on the node's TreeNode object.
template <class Visit>
void walk_paths(const TreeCore &tree, Visit &&visit) {
    struct Open {
        size_t left;          // children not yet passed
        std::string prefix;   // what the paths of those children begin with
    };
    std::vector<Open> open;
    for (size_t i = 0; i < tree.nodes.size(); ++i) {
        const Node *node = tree.nodes[i].get();
        while (!open.empty() && open.back().left == 0) open.pop_back();
        std::string prefix = open.empty() ? std::string() : open.back().prefix;
        if (!open.empty()) --open.back().left;
        if (!visit(node, prefix + std::string(node->name()) + "::" + std::to_string(i + 1))) return;
        if (node->child_count() > 0)
            open.push_back({node->child_count(),
                            node->kind_name() == "SubTree" ? prefix + std::string(node->name()) + "/" : prefix});
    }
}

PyObject *tn_full_path(PyObject *self, PyObject *) {
    return guarded([&] {
        TreeNodeObject *t = as_tree_node(self);
        if (!t->path) {
            // Every node of a tree that still holds its TreeNode objects
            // gets its path at once; otherwise only this one.
            walk_paths(*t->core, [&](const Node *node, std::string path) {
                auto *obj = static_cast<PyObject *>(node->info().py_handle);
                if (node == t->node) obj = self;
                if (obj && !as_tree_node(obj)->path) as_tree_node(obj)->path = make_str(path).release().ptr();
                return true;
            });
        }
        if (!t->path) raise(PyExc_RuntimeError, "the node is not part of its tree");
        Py_INCREF(t->path);
        return t->path;
    });
}

PyObject *tn_registration_name(PyObject *self, PyObject *) {
    return guarded([&] { return make_str(as_tree_node(self)->node->kind_name()).release().ptr(); });
}

PyObject *tn_line(PyObject *self, PyObject *) { return PyLong_FromLong(as_tree_node(self)->node->info().line); }

PyObject *tn_attributes(PyObject *self, PyObject *) {
    return guarded([&] {
        nb::dict d;
        for (auto &a : as_tree_node(self)->node->info().attributes()) d[make_str(a.first)] = make_str(a.second);
        return d.release().ptr();
    });
}

PyObject *tn_get_blackboard_data(PyObject *self, PyObject *key) {
    return guarded([&] {
        std::string_view k = text_arg(key, "key");
        Slot *s = as_tree_node(self)->node->blackboard()->resolve(k, false);
        if (!s || !s->value) {
            PyErr_SetObject(PyExc_KeyError, key);
            throw nb::python_error();
        }
        return nb::borrow(s->value).release().ptr();
    });
}

PyObject *tn_set_output(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guarded([&] {
        static const char *const names[] = {"port", "value"};
        PyObject *a[2];
        parse_args("setOutput", args, nargs, kwnames, names, 2, 2, a);
        std::string_view port = text_arg(a[0], "port");
        // A dropped tree keeps nothing: a value stored now would be lost
        // (and kept alive out of the collector's sight).
        if (!as_tree_node(self)->core->attached)
            raise(PyExc_RuntimeError, "this tree has been dropped");
        Node *node = as_tree_node(self)->node;
        const Port *p = node->find_port(port);
        if (!p || p->source != Port::Source::Reference)
            raise(PyExc_ValueError, node->describe() + ": port '" + clip(port) + "' maps to no blackboard entry");
        Blackboard::set(p->slot, a[1]);
        return nb::none().release().ptr();
    });
}

// tick(*ignored): one execution of this node.
PyObject *tn_tick(PyObject *self, PyObject *const *, Py_ssize_t, PyObject *) {
    return guarded([&] {
        TreeNodeObject *t = as_tree_node(self);
        TreeCore::Use use(*t->core);
        return status_obj(t->node->execute()).release().ptr();
    });
}

// BTreeData.tickOnce as a plain method descriptor (METH_NOARGS): the binding
// library's general argument dispatch would cost more than ticking a small
// tree.
PyObject *tree_tick_once(PyObject *self, PyObject *) {
    if (!nb::inst_ready(self)) {
        PyErr_SetString(PyExc_TypeError, "tickOnce(): this BTreeData object was not made by createTreeFromText");
        return nullptr;
    }
    return guarded([&] { return status_obj(nb::inst_ptr<PyTree>(self)->core->tick_once()).release().ptr(); });
}

PyMethodDef tree_tick_once_def = {
    "tickOnce", tree_tick_once, METH_NOARGS,
    "tickOnce($self, /)\n--\n\nOne tick of the tree: executes the root (again after a yield) and returns its status."};

PyObject *tn_repr(PyObject *self) {
    return guarded([&] {
        Node *n = as_tree_node(self)->node;
        std::string r = "<" + std::string(Py_TYPE(self)->tp_name) + " " + n->kind_name() + " '" +
                        std::string(n->name()) + "' " + status_name(n->status()) + ">";
        return make_str(r).release().ptr();
    });
}

// A TreeNode joins the collector's objects once it has instance attributes
// (before, it cannot be part of a cycle); its tree then lists it for its
// own traversal.
void tn_track_if_dict(PyObject *self) {
    TreeNodeObject *t = as_tree_node(self);
    if (!t->dict || PyObject_GC_IsTracked(self)) return;
    if (t->core && t->core->attached) {
        try {
            t->core->tracked_handles.push_back(self);
        } catch (const std::bad_alloc &) {
            return;   // stays untracked: only a cycle through it would be missed
        }
    }
    PyObject_GC_Track(self);
}

int tn_setattro(PyObject *self, PyObject *name, PyObject *value) {
    int r = PyObject_GenericSetAttr(self, name, value);
    tn_track_if_dict(self);
    return r;
}

PyObject *tn_get_dict(PyObject *self, void *closure) {
    PyObject *d = PyObject_GenericGetDict(self, closure);
    tn_track_if_dict(self);
    return d;
}

int tn_set_dict(PyObject *self, PyObject *value, void *closure) {
    int r = PyObject_GenericSetDict(self, value, closure);
    tn_track_if_dict(self);
    return r;
}

int tn_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_tree_node(self)->dict);
    return 0;
}

int tn_clear(PyObject *self) {
    Py_CLEAR(as_tree_node(self)->dict);
    return 0;
}

void tn_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    TreeNodeObject *t = as_tree_node(self);
    PyObject_GC_UnTrack(self);
    if (t->weaklist) PyObject_ClearWeakRefs(self);
    Py_CLEAR(t->dict);
    Py_CLEAR(t->path);
    TreeCore *core = t->core;
    t->core = nullptr;
    t->node = nullptr;
    if (core) core->release();
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef tn_methods[] = {
    {"name", tn_name, METH_NOARGS, "The node's instance name."},
    {"status", tn_status, METH_NOARGS, "The node's stored status."},
    {"registrationName", tn_registration_name, METH_NOARGS, "The node's kind."},
    {"fullPath", tn_full_path, METH_NOARGS,
     "The node's path, unique within its tree: enclosing SubTree names and its own name\n"
     "joined by '/', then '::' and its number in document order, such as \"Deliver/Drive::7\"."},
    {"line", tn_line, METH_NOARGS, "The line of the node's element in the text the tree was built from."},
    {"attributes", tn_attributes, METH_NOARGS, "A new dict of the element's port attributes, as written."},
    {"getInputString", (PyCFunction)(void (*)())tn_get_input<get_input_string, kGetInputString>,
     METH_FASTCALL | METH_KEYWORDS, "getInputString(port, default=...): the port's value as text."},
    {"getInputInt", (PyCFunction)(void (*)())tn_get_input<get_input_int, kGetInputInt>,
     METH_FASTCALL | METH_KEYWORDS, "getInputInt(port, default=...): the port's value as an integer."},
    {"getInputBool", (PyCFunction)(void (*)())tn_get_input<get_input_bool, kGetInputBool>,
     METH_FASTCALL | METH_KEYWORDS, "getInputBool(port, default=...): the port's value as a bool."},
    {"getInputObject", (PyCFunction)(void (*)())tn_get_input<get_input_object, kGetInputObject>,
     METH_FASTCALL | METH_KEYWORDS,
     "getInputObject(port, default=...): the stored object itself, or the literal text."},
    {"getBlackboardData", tn_get_blackboard_data, METH_O, "getBlackboardData(key): an entry of the node's blackboard."},
    {"setOutput", (PyCFunction)(void (*)())tn_set_output, METH_FASTCALL | METH_KEYWORDS,
     "setOutput(port, value): store value, by reference, in the entry the port maps to."},
    {"tick", (PyCFunction)(void (*)())tn_tick, METH_FASTCALL | METH_KEYWORDS,
     "tick(*ignored): tick this node once and return its status."},
    {nullptr, nullptr, 0, nullptr}};

PyMemberDef tn_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(TreeNodeObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(TreeNodeObject, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef tn_getset[] = {{"__dict__", tn_get_dict, tn_set_dict, nullptr, nullptr},
                           {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot tn_slots[] = {
    {Py_tp_doc, (void *)"A node of a built tree, handed to tick functions."},
    {Py_tp_dealloc, (void *)tn_dealloc},
    {Py_tp_traverse, (void *)tn_traverse},
    {Py_tp_clear, (void *)tn_clear},
    {Py_tp_methods, tn_methods},
    {Py_tp_members, tn_members},
    {Py_tp_getset, tn_getset},
    {Py_tp_repr, (void *)tn_repr},
    {Py_tp_setattro, (void *)tn_setattro},
    {0, nullptr}};

PyType_Spec tn_spec = {"veltrax.core.TreeNode", int(sizeof(TreeNodeObject)), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE |
                           Py_TPFLAGS_DISALLOW_INSTANTIATION,
                       tn_slots};

PyType_Slot sync_slots[] = {{Py_tp_doc, (void *)"The node of a Python simple action."},
                            {Py_tp_dealloc, (void *)tn_dealloc},
                            {Py_tp_traverse, (void *)tn_traverse},
                            {Py_tp_clear, (void *)tn_clear},
                            {0, nullptr}};

PyType_Spec sync_spec = {"veltrax.core.SyncStepNode", int(sizeof(TreeNodeObject)), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, sync_slots};

void init_tree_node_types(nb::module_ &m) {
    nb::object tn = nb::steal(PyType_FromSpec(&tn_spec));
    if (!tn) throw nb::python_error();
    nb::object bases = nb::make_tuple(tn);
    nb::object sync = nb::steal(PyType_FromSpecWithBases(&sync_spec, bases.ptr()));
    if (!sync) throw nb::python_error();
    m.attr("TreeNode") = tn;
    m.attr("SyncStepNode") = sync;
    g_tree_node_type = reinterpret_cast<PyTypeObject *>(tn.ptr());
    g_sync_step_type = reinterpret_cast<PyTypeObject *>(sync.ptr());
}

}  // namespace

NB_MODULE(core, m) {
    nb::set_leak_warnings(false);
    // An Error of the core reaching a function bound through the binding
    // library becomes its Python exception there too.
    nb::register_exception_translator([](const std::exception_ptr &p, void *) {
        try {
            std::rethrow_exception(p);
        } catch (const Error &e) {
            set_python_error(e);
        }
    });

    nb::enum_<Status>(m, "NodeStatus")
        .value("IDLE", Status::Idle)
        .value("RUNNING", Status::Running)
        .value("SUCCESS", Status::Success)
        .value("FAILURE", Status::Failure)
        .value("SKIPPED", Status::Skipped);
    {
        // Members pickle by name: (getattr, (NodeStatus, "SUCCESS")).
        nb::object cls = m.attr("NodeStatus");
        nb::object reduce = nb::cpp_function(
            [](nb::handle self, nb::handle) {
                nb::object getattr_fn = nb::module_::import_("builtins").attr("getattr");
                return nb::make_tuple(getattr_fn, nb::make_tuple(nb::handle((PyObject *)Py_TYPE(self.ptr())),
                                                                 self.attr("name")));
            },
            nb::is_method(), nb::name("__reduce_ex__"), nb::arg("protocol").none());
        nb::setattr(cls, "__reduce_ex__", reduce);
        const char *names[5] = {"IDLE", "RUNNING", "SUCCESS", "FAILURE", "SKIPPED"};
        for (int i = 0; i < 5; ++i) g_status_objects[i] = cls.attr(names[i]).ptr();   // kept by the enum type
    }

    nb::object sentinel = nb::steal(PyObject_CallNoArgs((PyObject *)&PyBaseObject_Type));
    m.attr("_NO_DEFAULT") = sentinel;
    g_no_default = sentinel.ptr();

    nb::class_<PyNodeConfig>(m, "NodeConfig", nb::type_slots(config_slots),
                             "The configuration of one node: its name and its attributes.")
        .def(
            "__init__",
            [](PyNodeConfig *self, const std::string &name, nb::handle attributes) {
                nb::object attrs;
                if (attributes.is_none())
                    attrs = nb::dict();
                else if (PyDict_Check(attributes.ptr()))
                    attrs = nb::steal(PyDict_Copy(attributes.ptr()));
                else
                    veltrax::support::raise_argument_type("attributes", "dict", attributes);
                new (self) PyNodeConfig{name, attrs};
            },
            nb::arg("name") = "", nb::arg("attributes").none() = nb::none())
        .def_rw("name", &PyNodeConfig::name)
        .def_prop_rw(
            "attributes", [](PyNodeConfig &c) { return c.attributes; },
            [](PyNodeConfig &c, nb::dict d) { c.attributes = d; })
        .def("__repr__", [](PyNodeConfig &c) {
            return "NodeConfig(name=" + describe_value(make_str(c.name).ptr()) +
                   ", attributes=" + describe_value(c.attributes.ptr()) + ")";
        });

    init_tree_node_types(m);

    nb::class_<PyTree>(m, "BTreeData", nb::type_slots(tree_slots), nb::is_weak_referenceable(), "A built tree.")
        .def("isRunning", [](PyTree &t) { return t.core->last == Status::Running; })
        .def("nodeCount", [](PyTree &t) { return t.core->nodes.size(); })
        .def("nodes",
             [](PyTree &t) {
                 nb::list all;
                 for (auto &n : t.core->nodes) {
                     PyObject *h = static_cast<PyObject *>(n->info().py_handle);
                     if (!h) raise(PyExc_RuntimeError, "this tree has been dropped");
                     all.append(nb::borrow(h));
                 }
                 return all;
             },
             "A new list of every node's TreeNode in document order (a SubTree node\n"
             "before the nodes of its subtree), as many as nodeCount().")
        .def("rootNode",
             [](PyTree &t) {
                 PyObject *h = static_cast<PyObject *>(t.core->root->info().py_handle);
                 if (!t.core->attached || !h) raise(PyExc_RuntimeError, "this tree has been dropped");
                 return nb::borrow(h);
             })
        .def(
            "GetRootBlackboardData",
            [](PyTree &t, nb::handle key) {
                require_str(key, "key");
                Slot *s = t.core->root_blackboard()->resolve(utf8(key), false);
                if (!s || !s->value) {
                    PyErr_SetObject(PyExc_KeyError, key.ptr());
                    throw nb::python_error();
                }
                return nb::borrow(s->value);
            },
            nb::arg("key").none())
        .def(
            "SetRootBlackboardData",
            [](PyTree &t, nb::handle key, nb::handle value) {
                require_str(key, "key");
                if (!t.core->attached) raise(PyExc_RuntimeError, "this tree has been dropped");
                Slot *s = t.core->root_blackboard()->resolve(utf8(key), true);
                Blackboard::set(s, value.ptr());
            },
            nb::arg("key").none(), nb::arg("value").none())
        .def("GetAllRootBlackboardData", [](PyTree &t) {
            nb::dict d;
            for (auto &s : t.core->root_blackboard()->slots())
                if (s->value) d[make_str(s->key)] = nb::borrow(s->value);
            return d;
        });

    // reset() halts running nodes, which may be host code: our own dispatch,
    // as for createTreeFromText below.
    nb::setattr(m.attr("BTreeData"), "reset",
                veltrax::support::native_method(
                    "reset", "(self)", "Halts the running nodes and resets every node to IDLE.",
                    [](nb::handle self) {
                        if (!nb::isinstance<PyTree>(self))
                            veltrax::support::raise_argument_type("self", "BTreeData", self);
                        translating_core_errors([&] { nb::inst_ptr<PyTree>(self)->core->reset_all(); });
                    },
                    nb::arg("self")));
    {
        nb::handle tree_type = m.attr("BTreeData");
        nb::object tick_once =
            nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(tree_type.ptr()), &tree_tick_once_def));
        if (!tick_once) throw nb::python_error();
        nb::setattr(tree_type, "tickOnce", tick_once);
    }

    nb::class_<PyFactory>(m, "BehaviorTreeFactory", nb::type_slots(factory_slots), nb::is_weak_referenceable(),
                          "A registry of node kinds that builds trees.")
        .def(nb::init<>())
        .def(
            "registerSimpleAction",
            [](PyFactory &f, nb::handle action_id, nb::handle tick, nb::handle ports) {
                require_str(action_id, "action_id");
                std::string id = utf8(action_id);
                std::string refusal = registration_refusal(id);
                if (!refusal.empty()) raise(PyExc_ValueError, "cannot register the simple action: " + refusal);
                if (!PyCallable_Check(tick.ptr()))
                    raise(PyExc_TypeError, "the tick of '" + id + "' must be callable, not " + tp_name_of(tick));
                std::vector<std::string> names = read_ports_list(ports);
                f.core.add(RegisteredAs::SimpleAction, id, tick.ptr(), std::move(names));
            },
            nb::arg("action_id").none(), nb::arg("tick").none(), nb::arg("ports").none());
    // Building calls into host code (node constructors): our own dispatch, so
    // that a thread ended at interpreter exit inside a build unwinds cleanly.
    nb::setattr(
        m.attr("BehaviorTreeFactory"), "createTreeFromText",
        veltrax::support::native_method(
            "createTreeFromText", "(self, xml_text)", "Builds a tree from XML text.",
            [](nb::handle self, nb::handle xml_text) {
                if (!nb::isinstance<PyFactory>(self))
                    veltrax::support::raise_argument_type("self", "BehaviorTreeFactory", self);
                PyFactory &f = *nb::inst_ptr<PyFactory>(self);
                require_str(xml_text, "xml_text");
                nb::object keep = nb::find(&f);   // registrations stay put while building
                nb::object text_keep = nb::borrow(xml_text);   // its UTF-8 buffer is read in place
                std::string_view text = text_arg(xml_text.ptr(), "xml_text");
                TreeCore *core = translating_core_errors([&] { return build_tree(f.core, text, &make_handle); });
                PyTree *tree;
                try {
                    tree = new PyTree(core);
                } catch (abi::__forced_unwind &) {
                    throw;
                } catch (...) {
                    core->detach();
                    core->release();
                    throw;
                }
                return nb::cast(tree, nb::rv_policy::take_ownership);
            },
            nb::arg("self"), nb::arg("xml_text").none()));

    m.def(
        "registerNodeType",
        [](PyFactory &f, nb::handle name, nb::handle cls) {
            require_str(name, "name");
            std::string id = utf8(name);
            if (!PyObject_HasAttrString(cls.ptr(), "_from_tree"))
                raise(PyExc_TypeError, "cannot register '" + id + "': the node class " + describe_value(cls.ptr()) +
                                           " has no _from_tree");
            std::string refusal = registration_refusal(id);
            if (!refusal.empty()) raise(PyExc_ValueError, "cannot register the node type: " + refusal);
            f.core.add(RegisteredAs::NodeClass, id, cls.ptr(), {});
        },
        nb::arg("factory"), nb::arg("name").none(), nb::arg("cls").none());

    m.def(
        "InputPort",
        [](nb::handle name, nb::handle type, nb::handle description) {
            require_str(name, "name");
            require_str(type, "type");
            require_str(description, "description");
            nb::dict d;
            d["name"] = name;
            d["type"] = type;
            d["direction"] = "input";
            d["description"] = description;
            return d;
        },
        nb::arg("name").none(), nb::arg("type").none() = "any", nb::arg("description").none() = "");
}
