/*
 * Stores the entries of a tree instance in slots and resolves keys along the chain from a
 * SubTree's blackboard to its parents. resolve picks the blackboard that a key belongs to, and own
 * finds or makes the slot there. set and unset then work on the slot alone and count real changes
 * on the root.
 */
#include "core/blackboard.h"

namespace veltrax::core {

Blackboard::~Blackboard() { clear_values(); }

void Blackboard::clear_values() {
    // Values are released one at a time; a destructor run by a release may
    // touch this blackboard again, and sees the slot already empty.
    for (auto &s : slots_) {
        PyObject *v = s->value;
        s->value = nullptr;
        Py_XDECREF(v);
    }
}

int Blackboard::traverse(visitproc visit, void *arg) const {
    for (auto &s : slots_) Py_VISIT(s->value);
    return 0;
}

const std::string *Blackboard::remap_of(std::string_view key) const {
    for (auto &r : remaps)
        if (r.first == key) return &r.second;
    return nullptr;
}

bool Blackboard::is_literal(std::string_view key) const {
    for (auto &k : literal_keys)
        if (k == key) return true;
    return false;
}

Slot *Blackboard::own(std::string_view key, bool create) {
    auto it = index_.find(std::string(key));
    if (it != index_.end()) return it->second;
    if (!create) return nullptr;
    auto slot = std::make_unique<Slot>();
    slot->key = std::string(key);
    slot->owner = this;
    Slot *p = slot.get();
    slots_.push_back(std::move(slot));
    // The index maps to the heap object, so the pointer stays good when slots_ reallocates.
    index_.emplace(p->key, p);
    return p;
}

Slot *Blackboard::resolve(std::string_view key, bool create) {
    Blackboard *bb = this;
    std::string_view k = key;
    for (;;) {
        if (!k.empty() && k[0] == '@') return bb->root_->own(k.substr(1), create);
        if (bb->is_literal(k)) return bb->own(k, create);
        if (bb->parent_) {
            // With the remapping a -> b, the key a goes on as b in the parent, where the rules
            // apply afresh.
            if (const std::string *outer = bb->remap_of(k)) {
                k = *outer;
                bb = bb->parent_;
                continue;
            }
            // Keys with a leading underscore stay local even under autoremap.
            if (bb->autoremap && !(k.size() > 0 && k[0] == '_')) {
                bb = bb->parent_;
                continue;
            }
        }
        return bb->own(k, create);
    }
}

void Blackboard::set(Slot *s, PyObject *value) {
    // The new reference is taken first and the old one dropped last: a destructor run by that
    // release sees the new value.
    Py_INCREF(value);
    PyObject *old = s->value;
    s->value = value;
    if (old != value) ++s->owner->root_->changes_;
    Py_XDECREF(old);
}

void Blackboard::unset(Slot *s) {
    PyObject *old = s->value;
    s->value = nullptr;
    if (old) ++s->owner->root_->changes_;
    Py_XDECREF(old);
}

}  // namespace veltrax::core
