// Blackboards: one per tree instance, entries held by reference.
//
// Every key a tree refers to gets a Slot at build; slots are owned by their
// blackboard and never erased, so a Slot* stays valid for the tree's life.
// A slot whose value is null is an absent entry.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace veltrax::core {

class Blackboard;

struct Slot {
    PyObject *value = nullptr;   // strong reference; nullptr: absent
    std::string key;             // the key in its owning blackboard
    Blackboard *owner = nullptr;
    int declared = -1;           // declared PortType of typed references, -1: none
    bool literal_remap = false;  // holds a SubTree literal remapping
};

class Blackboard {
public:
    explicit Blackboard(Blackboard *parent)
        : parent_(parent), root_(parent ? parent->root_ : this) {}
    ~Blackboard();
    Blackboard(const Blackboard &) = delete;
    Blackboard &operator=(const Blackboard &) = delete;

    // SubTree configuration (set at build, before any resolution).
    bool autoremap = false;
    // inner key -> outer key (resolved in the parent)
    std::vector<std::pair<std::string, std::string>> remaps;
    // keys with a literal remapping: always this blackboard's own entries
    std::vector<std::string> literal_keys;

    // The resolution rules: '@rest' is the root's own 'rest'; a literal
    // remapping is an own entry; '{o}' remappings and _autoremap defer to
    // the parent; everything else is an own entry.
    // `create`: make the slot when missing (build and writes). Returns
    // nullptr only when !create and nothing exists yet.
    Slot *resolve(std::string_view key, bool create);
    // This blackboard's own slot of exactly that key.
    Slot *own(std::string_view key, bool create);

    static void set(Slot *s, PyObject *value);   // new reference taken (incref'd here)
    static void unset(Slot *s);

    // How many writes (set and unset) have changed an entry of the tree's
    // blackboards; a write of the object an entry already holds changes
    // nothing. Counted on the root blackboard.
    uint64_t changes() const { return root_->changes_; }

    // Present entries in creation order (own entries only).
    const std::vector<std::unique_ptr<Slot>> &slots() const { return slots_; }

    int traverse(visitproc visit, void *arg) const;
    void clear_values();

private:
    const std::string *remap_of(std::string_view key) const;
    bool is_literal(std::string_view key) const;

    Blackboard *parent_;
    Blackboard *root_;
    uint64_t changes_ = 0;   // on the root blackboard: see changes()
    std::vector<std::unique_ptr<Slot>> slots_;
    std::unordered_map<std::string, Slot *> index_;
};

}  // namespace veltrax::core
