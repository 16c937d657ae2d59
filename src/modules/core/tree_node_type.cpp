// TreeNode and SyncStepNode: a plain CPython type (no binding-library
// bookkeeping), one object per node of a built tree, handed to tick
// functions: the node's identity, its port reads and writes for Python
// nodes, its full path, and tick() for Python parents.
#include "modules/core/binding.h"

#include <structmember.h>

#include "core/blackboard.h"
#include "core/convert.h"
#include "support/capi.h"

namespace veltrax::core_module {

PyObject *g_no_default = nullptr;

namespace {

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
    support::raise(PyExc_ValueError, node.describe() + ": port '" + clip(name) + "' " + r.why);
}

[[noreturn]] void not_convertible(const Node &node, std::string_view name, const std::string &what,
                                  const char *type) {
    support::raise(PyExc_ValueError, node.describe() + ": port '" + clip(name) +
                                         "' has the value " + what + ", which is not " + type);
}

nb::object int_from_text(const Node &tn, std::string_view name, std::string_view text,
                         nb::handle shown) {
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
    if (PyUnicode_Check(v.ptr())) return int_from_text(tn, port, support::utf8_view(v.ptr()), v);
    not_convertible(tn, port, describe_value(v.ptr()), "an integer");
}

nb::object get_input_bool(const Node &tn, std::string_view port, PyObject *def) {
    PortRead r = read_port(tn, port);
    if (use_default(tn, port, r, def)) return nb::borrow(def);
    bool b = false;
    if (r.literal) {
        if (!parse_bool(r.port->text, b))
            not_convertible(tn, port, "'" + clip(r.port->text) + "'", "a bool");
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

// ---------------------------------------------------------------------------
// the TreeNode type

TreeNodeObject *as_tree_node(PyObject *self) { return reinterpret_cast<TreeNodeObject *>(self); }

using InputReader = nb::object (*)(const Node &, std::string_view, PyObject *);

constexpr char kGetInputString[] = "getInputString";
constexpr char kGetInputInt[] = "getInputInt";
constexpr char kGetInputBool[] = "getInputBool";
constexpr char kGetInputObject[] = "getInputObject";

template <InputReader Read, const char *Name>
PyObject *tn_get_input(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guarded_core_call([&] {
        static const char *const names[] = {"port", "default"};
        PyObject *a[2];
        support::bind_function_arguments(Name, args, nargs, kwnames, names, 2, 1, a);
        std::string_view port = text_arg(a[0], "port");
        return Read(*as_tree_node(self)->node, port, a[1] ? a[1] : g_no_default).release().ptr();
    });
}

PyObject *tn_name(PyObject *self, PyObject *) {
    return guarded_core_call(
        [&] { return make_str(as_tree_node(self)->node->name()).release().ptr(); });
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
            open.push_back({node->child_count(), node->kind_name() == "SubTree"
                                                     ? prefix + std::string(node->name()) + "/"
                                                     : prefix});
    }
}

PyObject *tn_full_path(PyObject *self, PyObject *) {
    return guarded_core_call([&] {
        TreeNodeObject *t = as_tree_node(self);
        if (!t->path) {
            // Every node of a tree that still holds its TreeNode objects
            // gets its path at once; otherwise only this one.
            walk_paths(*t->core, [&](const Node *node, std::string path) {
                auto *obj = static_cast<PyObject *>(node->info().py_handle);
                if (node == t->node) obj = self;
                if (obj && !as_tree_node(obj)->path)
                    as_tree_node(obj)->path = make_str(path).release().ptr();
                return true;
            });
        }
        if (!t->path) support::raise(PyExc_RuntimeError, "the node is not part of its tree");
        Py_INCREF(t->path);
        return t->path;
    });
}

PyObject *tn_registration_name(PyObject *self, PyObject *) {
    return guarded_core_call(
        [&] { return make_str(as_tree_node(self)->node->kind_name()).release().ptr(); });
}

PyObject *tn_line(PyObject *self, PyObject *) {
    return PyLong_FromLong(as_tree_node(self)->node->info().line);
}

PyObject *tn_attributes(PyObject *self, PyObject *) {
    return guarded_core_call([&] {
        nb::dict d;
        for (auto &a : as_tree_node(self)->node->info().attributes())
            d[make_str(a.first)] = make_str(a.second);
        return d.release().ptr();
    });
}

PyObject *tn_get_blackboard_data(PyObject *self, PyObject *key) {
    return guarded_core_call([&] {
        std::string_view k = text_arg(key, "key");
        Slot *s = as_tree_node(self)->node->blackboard()->resolve(k, false);
        if (!s || !s->value) {
            PyErr_SetObject(PyExc_KeyError, key);
            throw nb::python_error();
        }
        return nb::borrow(s->value).release().ptr();
    });
}

PyObject *tn_set_output(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) {
    return guarded_core_call([&] {
        static const char *const names[] = {"port", "value"};
        PyObject *a[2];
        support::bind_function_arguments("setOutput", args, nargs, kwnames, names, 2, 2, a);
        std::string_view port = text_arg(a[0], "port");
        // A dropped tree keeps nothing: a value stored now would be lost
        // (and kept alive out of the collector's sight).
        if (!as_tree_node(self)->core->attached)
            support::raise(PyExc_RuntimeError, "this tree has been dropped");
        Node *node = as_tree_node(self)->node;
        const Port *p = node->find_port(port);
        if (!p || p->source != Port::Source::Reference)
            support::raise(PyExc_ValueError, node->describe() + ": port '" + clip(port) +
                                                 "' maps to no blackboard entry");
        Blackboard::set(p->slot, a[1]);
        return nb::none().release().ptr();
    });
}

// tick(*ignored): one execution of this node.
PyObject *tn_tick(PyObject *self, PyObject *const *, Py_ssize_t, PyObject *) {
    return guarded_core_call([&] {
        TreeNodeObject *t = as_tree_node(self);
        TreeCore::Use use(*t->core);
        return status_obj(t->node->execute()).release().ptr();
    });
}

PyObject *tn_repr(PyObject *self) {
    return guarded_core_call([&] {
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
    {"name", tn_name, METH_NOARGS, "name($self, /)\n--\n\nThe node's instance name."},
    {"status", tn_status, METH_NOARGS, "status($self, /)\n--\n\nThe node's stored status."},
    {"registrationName", tn_registration_name, METH_NOARGS,
     "registrationName($self, /)\n--\n\nThe node's kind."},
    {"fullPath", tn_full_path, METH_NOARGS,
     "fullPath($self, /)\n--\n\n"
     "The node's path, unique within its tree: enclosing SubTree names and its own name\n"
     "joined by '/', then '::' and its number in document order, such as \"Deliver/Drive::7\"."},
    {"line", tn_line, METH_NOARGS,
     "line($self, /)\n--\n\n"
     "The line of the node's element in the text the tree was built from."},
    {"attributes", tn_attributes, METH_NOARGS,
     "attributes($self, /)\n--\n\nA new dict of the element's port attributes, as written."},
    {"getInputString", (PyCFunction) (void (*)()) tn_get_input<get_input_string, kGetInputString>,
     METH_FASTCALL | METH_KEYWORDS,
     "getInputString($self, /, port, default=...)\n--\n\n"
     "The port's value as text; `default` when the port is unset."},
    {"getInputInt", (PyCFunction) (void (*)()) tn_get_input<get_input_int, kGetInputInt>,
     METH_FASTCALL | METH_KEYWORDS,
     "getInputInt($self, /, port, default=...)\n--\n\n"
     "The port's value as an integer; `default` when the port is unset."},
    {"getInputBool", (PyCFunction) (void (*)()) tn_get_input<get_input_bool, kGetInputBool>,
     METH_FASTCALL | METH_KEYWORDS,
     "getInputBool($self, /, port, default=...)\n--\n\n"
     "The port's value as a bool; `default` when the port is unset."},
    {"getInputObject", (PyCFunction) (void (*)()) tn_get_input<get_input_object, kGetInputObject>,
     METH_FASTCALL | METH_KEYWORDS,
     "getInputObject($self, /, port, default=...)\n--\n\n"
     "The stored object itself, or the literal text; `default` when the port is unset."},
    {"getBlackboardData", tn_get_blackboard_data, METH_O,
     "getBlackboardData($self, key, /)\n--\n\n"
     "An entry of the node's blackboard (KeyError when missing)."},
    {"setOutput", (PyCFunction) (void (*)()) tn_set_output, METH_FASTCALL | METH_KEYWORDS,
     "setOutput($self, /, port, value)\n--\n\n"
     "Stores `value`, by reference, in the entry the port maps to."},
    {"tick", (PyCFunction) (void (*)()) tn_tick, METH_FASTCALL | METH_KEYWORDS,
     "tick($self, /, *ignored)\n--\n\nTicks this node once and returns its status."},
    {nullptr, nullptr, 0, nullptr}};

PyMemberDef tn_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(TreeNodeObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(TreeNodeObject, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef tn_getset[] = {{"__dict__", tn_get_dict, tn_set_dict, nullptr, nullptr},
                           {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot tn_slots[] = {{Py_tp_doc, (void *) "A node of a built tree, handed to tick functions."},
                          {Py_tp_dealloc, (void *) tn_dealloc},
                          {Py_tp_traverse, (void *) tn_traverse},
                          {Py_tp_clear, (void *) tn_clear},
                          {Py_tp_methods, tn_methods},
                          {Py_tp_members, tn_members},
                          {Py_tp_getset, tn_getset},
                          {Py_tp_repr, (void *) tn_repr},
                          {Py_tp_setattro, (void *) tn_setattro},
                          {0, nullptr}};

// Only C++ makes nodes. Before Python 3.10 there is no flag for that: the
// types lose tp_new once made (see init_tree_node_types).
#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
constexpr unsigned int no_instances = Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else
constexpr unsigned int no_instances = 0;
#endif

PyType_Spec tn_spec = {"veltrax.core.TreeNode", int(sizeof(TreeNodeObject)), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE | no_instances,
                       tn_slots};

PyType_Slot sync_slots[] = {{Py_tp_doc, (void *) "The node of a Python simple action."},
                            {Py_tp_dealloc, (void *) tn_dealloc},
                            {Py_tp_traverse, (void *) tn_traverse},
                            {Py_tp_clear, (void *) tn_clear},
                            {0, nullptr}};

PyType_Spec sync_spec = {"veltrax.core.SyncStepNode", int(sizeof(TreeNodeObject)), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | no_instances, sync_slots};

}  // namespace

void init_tree_node_types(nb::module_ &m) {
    nb::object tn = nb::steal(PyType_FromSpec(&tn_spec));
    if (!tn) throw nb::python_error();
    nb::object bases = nb::make_tuple(tn);
    nb::object sync = nb::steal(PyType_FromSpecWithBases(&sync_spec, bases.ptr()));
    if (!sync) throw nb::python_error();
#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
    // Subclasses made later inherit the missing tp_new.
    reinterpret_cast<PyTypeObject *>(tn.ptr())->tp_new = nullptr;
    reinterpret_cast<PyTypeObject *>(sync.ptr())->tp_new = nullptr;
#endif
    m.attr("TreeNode") = tn;
    m.attr("SyncStepNode") = sync;
    g_tree_node_type = reinterpret_cast<PyTypeObject *>(tn.ptr());
    g_sync_step_type = reinterpret_cast<PyTypeObject *>(sync.ptr());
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

}  // namespace veltrax::core_module
