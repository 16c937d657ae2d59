// veltrax.core: the behaviour-tree core as seen from Python.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "core/blackboard.h"
#include "core/convert.h"
#include "core/factory.h"
#include "core/pynodes.h"
#include "core/tree.h"

namespace nb = nanobind;
using namespace veltrax::core;

namespace {

// ---------------------------------------------------------------------------
// Python-side objects

struct PyTreeNode {
    Node *node;
    std::shared_ptr<TreeCore> core;
};

struct PySyncStepNode : PyTreeNode {};

struct PyTree {
    std::shared_ptr<TreeCore> core;
    explicit PyTree(std::shared_ptr<TreeCore> c) : core(std::move(c)) {}
    ~PyTree() {
        if (core) core->detach();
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
    if (!PyUnicode_Check(h.ptr()))
        raise(PyExc_TypeError, std::string("Argument '") + arg + "' has incorrect type (expected str, got " +
                                   tp_name_of(h) + ")");
}

nb::object make_str(const std::string &s) {
    PyObject *o = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "surrogateescape");
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

PyObject *make_handle(Node *node, const std::shared_ptr<TreeCore> &core, bool simple_action) {
    if (simple_action) return nb::cast(PySyncStepNode{{node, core}}, nb::rv_policy::move).release().ptr();
    return nb::cast(PyTreeNode{node, core}, nb::rv_policy::move).release().ptr();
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

PortRead read_port(const PyTreeNode &tn, const std::string &name) {
    PortRead r;
    r.port = tn.node->find_port(name);
    if (!r.port || r.port->kind == Port::Kind::Absent) {
        r.why = "is not set";
        return r;
    }
    if (r.port->kind == Port::Kind::Literal) {
        r.literal = true;
        return r;
    }
    r.value = r.port->slot->value;
    if (!r.value) r.why = "refers to the missing entry '" + r.port->text + "'";
    return r;
}

// Returns true when the caller should return `def` (unset port or missing
// entry with a default passed); raises when there is no default.
bool use_default(const PyTreeNode &tn, const std::string &name, const PortRead &r, nb::handle def) {
    if (r.literal || r.value) return false;
    if (def.ptr() != g_no_default) return true;
    raise(PyExc_ValueError, tn.node->describe() + ": port '" + name + "' " + r.why);
}

[[noreturn]] void not_convertible(const PyTreeNode &tn, const std::string &name, const std::string &what,
                                  const char *type) {
    raise(PyExc_ValueError, tn.node->describe() + ": port '" + name + "' has the value " + what +
                                ", which is not " + type);
}

nb::object int_from_text(const PyTreeNode &tn, const std::string &name, std::string_view text, nb::handle shown) {
    std::string_view t = trim_ws(text);
    std::string_view digits = t;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    bool ok = !digits.empty();
    for (char c : digits)
        if (c < '0' || c > '9') ok = false;
    if (!ok) {
        std::string what = shown ? describe_value(shown.ptr()) : "'" + std::string(text) + "'";
        not_convertible(tn, name, what, "an integer");
    }
    std::string s(t);
    PyObject *v = PyLong_FromString(s.c_str(), nullptr, 10);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

nb::object get_input_string(PyTreeNode &tn, const std::string &port, nb::handle def) {
    PortRead r = read_port(tn, port);
    if (use_default(tn, port, r, def)) return nb::borrow(def);
    if (r.literal) return make_str(r.port->text);
    if (PyUnicode_Check(r.value)) return nb::borrow(r.value);
    nb::object keep = nb::borrow(r.value);
    PyObject *s = PyObject_Str(keep.ptr());
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

nb::object get_input_int(PyTreeNode &tn, const std::string &port, nb::handle def) {
    PortRead r = read_port(tn, port);
    if (use_default(tn, port, r, def)) return nb::borrow(def);
    if (r.literal) return int_from_text(tn, port, r.port->text, nb::handle());
    nb::object v = nb::borrow(r.value);
    if (PyBool_Check(v.ptr())) return nb::steal(PyLong_FromLong(v.ptr() == Py_True ? 1 : 0));
    if (PyLong_Check(v.ptr())) return v;
    if (PyUnicode_Check(v.ptr())) return int_from_text(tn, port, utf8(v), v);
    not_convertible(tn, port, describe_value(v.ptr()), "an integer");
}

nb::object get_input_bool(PyTreeNode &tn, const std::string &port, nb::handle def) {
    PortRead r = read_port(tn, port);
    if (use_default(tn, port, r, def)) return nb::borrow(def);
    bool b = false;
    if (r.literal) {
        if (!parse_bool(r.port->text, b)) not_convertible(tn, port, "'" + r.port->text + "'", "a bool");
    } else {
        nb::object v = nb::borrow(r.value);
        if (!py_to_bool(v.ptr(), b)) not_convertible(tn, port, describe_value(v.ptr()), "a bool");
    }
    return nb::borrow(b ? Py_True : Py_False);
}

nb::object get_input_object(PyTreeNode &tn, const std::string &port, nb::handle def) {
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

}  // namespace

NB_MODULE(core, m) {
    nb::set_leak_warnings(false);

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
                    raise(PyExc_TypeError, "Argument 'attributes' has incorrect type (expected dict, got " +
                                               tp_name_of(attributes) + ")");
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

    nb::handle no_default(g_no_default);
    auto default_arg = [&]() { return nb::arg("default").none() = nb::borrow(no_default); };

    nb::class_<PyTreeNode>(m, "TreeNode", nb::dynamic_attr(), nb::is_weak_referenceable(),
                           "A node of a built tree, handed to tick functions.")
        .def("name", [](PyTreeNode &t) { return make_str(t.node->name()); })
        .def("status", [](PyTreeNode &t) { return status_obj(t.node->status()); })
        .def("registrationName", [](PyTreeNode &t) { return make_str(t.node->kind_name()); })
        .def("line", [](PyTreeNode &t) { return t.node->line_; })
        .def("attributes",
             [](PyTreeNode &t) {
                 nb::dict d;
                 for (auto &a : t.node->attributes_) d[make_str(a.first)] = make_str(a.second);
                 return d;
             })
        .def("getInputString", &get_input_string, nb::arg("port"), default_arg())
        .def("getInputInt", &get_input_int, nb::arg("port"), default_arg())
        .def("getInputBool", &get_input_bool, nb::arg("port"), default_arg())
        .def("getInputObject", &get_input_object, nb::arg("port"), default_arg())
        .def(
            "getBlackboardData",
            [](PyTreeNode &t, nb::handle key) {
                require_str(key, "key");
                Slot *s = t.node->blackboard()->resolve(utf8(key), false);
                if (!s || !s->value) {
                    PyErr_SetObject(PyExc_KeyError, key.ptr());
                    throw nb::python_error();
                }
                return nb::borrow(s->value);
            },
            nb::arg("key").none())
        .def(
            "setOutput",
            [](PyTreeNode &t, const std::string &port, nb::handle value) {
                const Port *p = t.node->find_port(port);
                if (!p || p->kind != Port::Kind::Reference)
                    raise(PyExc_ValueError, t.node->describe() + ": port '" + port + "' maps to no blackboard entry");
                Blackboard::set(p->slot, value.ptr());
            },
            nb::arg("port"), nb::arg("value").none())
        .def("tick",
             [](PyTreeNode &t, nb::args) {
                 std::shared_ptr<TreeCore> keep = t.core;
                 TreeCore::Use use(*keep);
                 return status_obj(t.node->execute());
             })
        .def("__repr__", [](PyTreeNode &t) {
            return "<TreeNode " + t.node->kind_name() + " '" + t.node->name() + "' " +
                   status_name(t.node->status()) + ">";
        });

    nb::class_<PySyncStepNode, PyTreeNode>(m, "SyncStepNode", "The node of a Python simple action.");

    nb::class_<PyTree>(m, "BTreeData", nb::type_slots(tree_slots), nb::is_weak_referenceable(), "A built tree.")
        .def("tickOnce",
             [](PyTree &t) {
                 std::shared_ptr<TreeCore> keep = t.core;
                 return status_obj(keep->tick_once());
             })
        .def("reset",
             [](PyTree &t) {
                 std::shared_ptr<TreeCore> keep = t.core;
                 keep->reset_all();
             })
        .def("isRunning", [](PyTree &t) { return t.core->last == Status::Running; })
        .def("nodeCount", [](PyTree &t) { return t.core->nodes.size(); })
        .def("rootNode",
             [](PyTree &t) {
                 PyObject *h = static_cast<PyObject *>(t.core->root->py_handle_);
                 if (!h) raise(PyExc_RuntimeError, "this tree has been dropped");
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
                f.core.add(Registration::Kind::Action, id, tick.ptr(), std::move(names));
            },
            nb::arg("action_id").none(), nb::arg("tick").none(), nb::arg("ports").none())
        .def(
            "createTreeFromText",
            [](nb::handle self, nb::handle xml_text) {
                require_str(xml_text, "xml_text");
                nb::object keep = nb::borrow(self);   // registrations stay put while building
                PyFactory &f = nb::cast<PyFactory &>(self);
                std::string text = utf8(xml_text);
                std::shared_ptr<TreeCore> core = build_tree(f.core, text, &make_handle);
                return nb::cast(new PyTree(std::move(core)), nb::rv_policy::take_ownership);
            },
            nb::arg("xml_text").none());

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
            f.core.add(Registration::Kind::Class, id, cls.ptr(), {});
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
