/*
 * Keeps the Python node kinds registered by name and answers whether a name is taken or may be
 * registered. add replaces a registration in place, so a Registration pointer obtained from find
 * stays valid while the factory lives, though its contents can change.
 */
#include "core/factory.h"

#include "core/convert.h"

namespace veltrax::core {

void FactoryCore::add(RegisteredAs registered_as, std::string name, PyObject *target,
                      std::vector<std::string> ports) {
    Py_INCREF(target);
    auto it = index_.find(name);
    if (it != index_.end()) {
        Registration *r = it->second;
        PyObject *old = r->target;
        r->registered_as = registered_as;
        r->target = target;
        r->port_names = std::move(ports);
        // Released last: a destructor that runs here finds the new registration complete, and
        // registering the same target again never drops its count to zero.
        Py_XDECREF(old);
        return;
    }
    auto r = std::make_unique<Registration>();
    r->registered_as = registered_as;
    r->name = std::move(name);
    r->target = target;
    r->port_names = std::move(ports);
    // The key is a view of the name inside the heap object, so the name must be in place first.
    index_[r->name] = r.get();
    regs_.push_back(std::move(r));
}

const Registration *FactoryCore::find(std::string_view name) const {
    auto it = index_.find(name);
    // After clear_py the registrations remain without targets and count as not found.
    if (it == index_.end() || !it->second->target) return nullptr;
    return it->second;
}

int FactoryCore::traverse(visitproc visit, void *arg) const {
    for (auto &r : regs_) Py_VISIT(r->target);
    return 0;
}

void FactoryCore::clear_py() {
    for (auto &r : regs_) {
        PyObject *t = r->target;
        r->target = nullptr;
        Py_XDECREF(t);
    }
}

bool is_node_kind(const FactoryCore *factory, std::string_view name) {
    if (builtin_kinds().find(name) || reserved_kind_feature(name)) return true;
    return factory && factory->find(name);
}

std::string registration_refusal(std::string_view name) {
    std::string n(name);
    if (builtin_kinds().find(name)) return "'" + n + "' is the name of a built-in node";
    if (const char *f = reserved_kind_feature(name))
        return "'" + n + "' is a reserved node name (it needs " + f +
               ", which this core does not have)";
    if (name == "Action" || name == "Condition" || name == "Control" || name == "Decorator")
        return "'" + n + "' is a word of the tree format and cannot name a node kind";
    if (!is_valid_model_name(name)) return "'" + n + "' is not a valid node name";
    return {};
}

}  // namespace veltrax::core
