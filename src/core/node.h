// node.h: the node model of the behaviour-tree core.
//
// HOW TO WRITE A BUILT-IN NODE
// ----------------------------
// 1. Derive from `veltrax::core::Node` and override `Status tick() override`.
//    `tick()` is ONE execution of the node's own behaviour. The caller
//    (`Node::execute()`) stores the result as the node's status (unless it
//    is SKIPPED), and for decorators resets a completed child afterwards.
//    Never store SKIPPED yourself, never call `tick()` of another node.
//
// 2. Children: `child_count()`, `child(i)` (direct pointers, fixed at build).
//    Tick a child with `tick_child(i)` (= `child(i)->execute()`): one
//    execution, result returned. Whether the child was IDLE just before is
//    `child(i)->status() == Status::Idle` (read it BEFORE ticking).
//    Helpers: `reset_child(i)` (status := IDLE, nothing else),
//    `halt_and_reset_child(i)` (halt if RUNNING, then reset),
//    `reset_children()` (halt-and-reset every child, in child order).
//
// 3. Your own status: `status()`; "mark RUNNING" is `mark_running()`. (It is
//    stored in the parent's child block, next to your siblings' statuses.)
//    Memory lives in plain members of your class. When every member is a
//    plain value (no strings, containers or Python references), declare
//        public: static constexpr bool kPlainMembers = true;
//    so that dropping a tree skips your destructor; leave it out otherwise.
//    Memory kept outside the node object (in a container) is reported by
//    overriding `outside_memory()`: a tickOnce that passes more than once
//    compares it, with the members, between its passes.
//
// 4. Halt: override `void on_halt() override` to clear your memories (and,
//    for TryCatch, run the catch logic first). The base class then does the
//    children part by category: a control resets all its children, a
//    decorator halts-and-resets its child, a leaf does nothing; finally the
//    node is reset to IDLE. Do not call `halt()` on yourself.
//
// 5. Yield: `request_yield()` asks the tree for another pass from the root;
//    then return Status::Running from `tick()`. When the pass returns
//    RUNNING the tree makes another, whatever happened to the node later in
//    the pass (a halt included).
//
// 6. Build-time hook: `void on_built() override` runs once after children
//    and ports are attached (size per-child vectors there; never allocate
//    in `tick()`).
//
// 7. Ports: declared in the NodeKindSpec (below) in a fixed order; read them by
//    that index. Each read returns false / nullptr when the port is
//    "unreadable" (attribute absent without default, missing entry, value
//    that does not convert):
//        bool read_int(size_t idx, int64_t &out)    // int or unsigned port
//        bool read_bool(size_t idx, bool &out)
//        const std::string *read_string(size_t idx, std::string &scratch)
//    `read_int` respects the declared type: PortType::Int is a signed
//    32-bit value, PortType::Unsigned is 0..4294967295. `read_string`
//    returns a pointer to the literal text, or fills `scratch` (a member of
//    your node, so its capacity is reused) from the entry and returns
//    &scratch. Literals were converted at build.
//
// 8. Tick errors (propagate out of tickOnce, nothing is halted or reset;
//    thrown as the core's Error, core/error.h, and raised in Python as shown):
//        [[noreturn]] port_unreadable(idx)   -> ValueError naming node, kind,
//                                               port and the reason
//        [[noreturn]] tick_value_error(msg)  -> ValueError "<kind> '<name>': msg"
//        [[noreturn]] tick_runtime_error(msg)-> RuntimeError, same form
//
// 9. Clock: `monotonic_ms()` reads a monotonic clock in milliseconds; read it
//    once per execution.
//
// 10. Built-in nodes live in src/core/nodes/, one file per family, each
//     opening with its nodes' contract. Register the kind in its family's
//     `add_*_kinds(NodeKindTable &t)` (nodes/builtin.h), which the one
//     registration function, `register_builtin_nodes`, calls:
//        t.add(NodeKindSpec{"Repeat", Category::Decorator, 1, 1,
//                           {required_port("num_cycles", PortType::Int)},
//                           maker<RepeatNode>()});
//     (`maker<T>()` makes a T in the tree's node storage).
//     min/max children are the counts checked at build (max -1: unbounded):
//     a control 1..-1 (TryCatch 2..-1), a decorator 1..1, a leaf 0..0.
//     Counts checked only when ticked (IfThenElse, SwitchN) are your tick's
//     job. A port with a default: port_with_default("then_skip",
//     PortType::Bool, "true").
//
// Example:
//     class InverterNode final : public Node {
//         Status tick() override {
//             mark_running();
//             Status r = tick_child(0);
//             if (r == Status::Success) return Status::Failure;
//             if (r == Status::Failure) return Status::Success;
//             return r;   // RUNNING or SKIPPED
//             // (execute() then resets the completed child: decorator rule)
//         }
//     };

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/arena.h"

namespace veltrax::core {

enum class Status : uint8_t { Idle = 0, Running = 1, Success = 2, Failure = 3, Skipped = 4 };

inline bool is_completed(Status s) { return s == Status::Success || s == Status::Failure; }
const char *status_name(Status s);

enum class Category : uint8_t { Control, Decorator, Leaf };

// Generic: the raw object (or text); never converted, declares no entry type.
enum class PortType : uint8_t { Int, Unsigned, Bool, String, Generic };

const char *port_type_name(PortType t);

struct PortSpec {
    std::string name;
    PortType type = PortType::Generic;
    bool has_default = false;
    std::string default_text;
};

class Node;

// Makes a node in the tree's storage: in `hot`, where the nodes a tick reads
// lie in document order, or, for a kind a parent answers from its child
// block without reading the node (see answered_by_parent), in `cold`.
using NodeMaker = Node *(*) (Arena &hot, Arena &cold);

struct NodeKindSpec {
    std::string name;
    Category category = Category::Leaf;
    int min_children = 0;
    int max_children = 0;  // -1: unbounded
    std::vector<PortSpec> ports;
    NodeMaker make = nullptr;   // constructs the node in the tree's storage
};

// A node kind whose members are all plain values (no strings, containers or
// Python references) says so with
//     static constexpr bool kPlainMembers = true;
// and a tree then drops its nodes without running their destructors. Leave
// it out whenever a member needs destroying.
template <class T, class = void>
struct has_plain_members : std::false_type {};
template <class T>
struct has_plain_members<T, std::void_t<decltype(T::kPlainMembers)>>
    : std::integral_constant<bool, T::kPlainMembers> {};

// A leaf that a parent answers from the tag in its child block (a constant
// leaf: the tick never reads the node) says so with
//     static constexpr bool kAnsweredByParent = true;
// and is made apart from the nodes a tick reads, so that those lie close
// together.
template <class T, class = void>
struct answered_by_parent : std::false_type {};
template <class T>
struct answered_by_parent<T, std::void_t<decltype(T::kAnsweredByParent)>>
    : std::integral_constant<bool, T::kAnsweredByParent> {};

template <class T>
Node *make_node_in(Arena &hot, Arena &cold) {
    T *n = (answered_by_parent<T>::value ? cold : hot).template make<T>();
    n->plain_ = has_plain_members<T>::value;
    return n;
}
template <class T>
NodeMaker maker() {
    return &make_node_in<T>;
}

// The table of built-in node kinds.
class NodeKindTable {
public:
    void add(NodeKindSpec spec);
    const NodeKindSpec *find(std::string_view name) const;

private:
    void rebuild_index();
    std::vector<std::unique_ptr<NodeKindSpec>> specs_;
    std::vector<const NodeKindSpec *> index_;   // open addressing, power-of-two size
};

// Adds every built-in node kind to `table` (nodes/registry.cpp).
void register_builtin_nodes(NodeKindTable &table);
// The complete built-in table (built once).
const NodeKindTable &builtin_kinds();

// Node names reserved for features this core does not have: the text naming
// the missing feature, or nullptr for any other name.
const char *reserved_kind_feature(std::string_view name);

// Monotonic clock, milliseconds.
int64_t monotonic_ms();

struct Slot;        // a blackboard entry handle (blackboard.h)
class Blackboard;   // blackboard.h

// A port as resolved at build.
struct Port {
    // Where the port's value comes from: nowhere (unset, no default), a
    // literal converted at build, or a blackboard entry.
    enum class Source : uint8_t { Absent, Literal, Reference };
    // What a tick reads first, together.
    Source source = Source::Absent;
    PortType type = PortType::Generic;
    bool bool_value = false; // converted typed literal (Bool)
    int64_t int_value = 0;   // converted typed literal (Int / Unsigned)
    Slot *slot = nullptr;    // reference: the resolved entry handle
    std::string name;
    std::string text;        // literal text, or the key as written (for references)
    std::string raw;         // the attribute text as written (or the default's)
};

// A node's ports and port attributes, kept apart from its NodeInfo: most
// nodes have none.
struct NodePorts {
    std::vector<Port> ports;
    // the element's port attributes (valid port names), raw text, document order
    std::vector<std::pair<std::string, std::string>> attributes;
};

// Per-pass state shared by all nodes of a tree: whether a node asked for
// another pass from the root (TreeCore::tick_once).
struct TickContext {
    bool yielded = false;
};

// What a node needs only at build, for messages and from Python: kept out of
// the node object so that the fields a tick touches share one cache line.
// Owned by the tree (its cold storage, in document order); set up by the
// loader.
//
// Nothing in it needs destroying (the tree owns its texts and port data), so
// that dropping a tree never reads these records.
struct NodeInfo {
    std::string_view name;   // the instance name, in the tree's text storage
    const std::string *kind_name = nullptr;   // the tree's copy of the kind's name
    const NodeKindSpec *spec = nullptr;   // nullptr for Python node kinds
    NodePorts *port_data = nullptr;   // owned by the tree; null: no ports and no port attributes
    Blackboard *bb = nullptr;
    TickContext *ctx = nullptr;
    int line = 0;
    // The node's TreeNode object (PyObject*), held by the tree
    // (TreeCore::handles) while it is attached; not to be used after.
    void *py_handle = nullptr;

    const std::vector<Port> &ports() const { return port_data ? port_data->ports : no_ports(); }
    const std::vector<std::pair<std::string, std::string>> &attributes() const {
        return port_data ? port_data->attributes : no_attributes();
    }

private:
    static const std::vector<Port> &no_ports() {
        static const std::vector<Port> none;
        return none;
    }
    static const std::vector<std::pair<std::string, std::string>> &no_attributes() {
        static const std::vector<std::pair<std::string, std::string>> none;
        return none;
    }
};

static_assert(std::is_trivially_destructible<NodeInfo>::value,
              "a tree drops NodeInfo records without destroying them");

class Node {
public:
    Node() = default;
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;
    virtual ~Node() = default;

    // ---- status -----------------------------------------------------------
    // A node's status is stored in its parent's child block, next to its
    // siblings' (the root's in the tree): a parent resets its children
    // without touching them.
    Status status() const { return *status_; }
    void set_status(Status s) { *status_ = s; }
    void mark_running() { *status_ = Status::Running; }
    void reset() { *status_ = Status::Idle; }

    // One execution of this node (tick + storage + decorator child reset).
    inline Status execute();

    // Halt this node: its own halt (on_halt + children part), then reset.
    void halt();
    // Halt if RUNNING, then reset.
    void halt_and_reset() {
        if (*status_ == Status::Running) halt();
        *status_ = Status::Idle;
    }

    // ---- children ---------------------------------------------------------
    // A node's children: `child_count_` pointers at `children_`, followed by
    // their statuses (one byte each) and their tags (one byte each, see
    // tag()), in storage the tree owns.
    size_t child_count() const { return child_count_; }
    Node *child(size_t i) const { return children_[i]; }
    Status *child_statuses() const { return child_statuses_of(children_, child_count_); }
    static Status *child_statuses_of(Node *const *kids, size_t n) {
        return reinterpret_cast<Status *>(const_cast<Node **>(kids + n));
    }
    Status tick_child(size_t i) {
        // A constant leaf is answered from the tag, without reading the child.
        const uint8_t tag = child_tags_of(children_, child_count_)[i];
        if (tag & kTagConstant) {
            const Status s = Status(tag & ~kTagConstant);
            child_statuses()[i] = s;
            return s;
        }
        return children_[i]->execute();
    }
    void reset_child(size_t i) { child_statuses()[i] = Status::Idle; }
    void halt_and_reset_child(size_t i) {
        Status *st = child_statuses() + i;
        if (*st == Status::Running) children_[i]->halt();
        *st = Status::Idle;
    }
    void reset_children() { reset_children_of(children_, child_count_); }
    // Halt-and-reset every child: only RUNNING children are visited.
    static void reset_children_of(Node *const *kids, size_t n) {
        Status *const st = child_statuses_of(kids, n);
        for (size_t i = 0; i < n; ++i) {
            if (st[i] == Status::Running) kids[i]->halt();
            st[i] = Status::Idle;
        }
    }
    static const uint8_t *child_tags_of(Node *const *kids, size_t n) {
        return reinterpret_cast<const uint8_t *>(kids + n) + n;
    }
    // Bytes of a child block for n children.
    static size_t child_block_size(size_t n) { return n * (sizeof(Node *) + sizeof(Status) + 1); }

    // What a parent may know of this node without reading it: kTagConstant
    // plus the status for a constant leaf, inline_tag_ for the kinds a parent
    // runs inline, 0 for every other node. Fixed once the node is made.
    static constexpr uint8_t kTagConstant = 0x80;
    uint8_t tag() const {
        return constant_ != Status::Idle ? uint8_t(kTagConstant | uint8_t(constant_)) : inline_tag_;
    }

    // ---- ports ------------------------------------------------------------
    bool read_int(size_t idx, int64_t &out) const;
    bool read_bool(size_t idx, bool &out) const;
    const std::string *read_string(size_t idx, std::string &scratch) const;
    const Port &port(size_t idx) const { return info_->port_data->ports[idx]; }
    // Lookup by name (Python-side reads): nullptr when the node has no such port.
    const Port *find_port(std::string_view name) const;

    // ---- errors -----------------------------------------------------------
    [[noreturn]] void port_unreadable(size_t idx) const;
    [[noreturn]] void tick_value_error(const std::string &msg) const;
    [[noreturn]] void tick_runtime_error(const std::string &msg) const;
    // "<kind> '<name>'"
    std::string describe() const;

    // ---- yield ------------------------------------------------------------
    void request_yield() { info_->ctx->yielded = true; }

    // ---- identity ---------------------------------------------------------
    std::string_view name() const { return info_->name; }
    const std::string &kind_name() const { return *info_->kind_name; }
    Blackboard *blackboard() const { return info_->bb; }
    NodeInfo &info() const { return *info_; }

    // ---- hooks for node kinds ----------------------------------------------
    virtual Status tick() = 0;
    virtual void on_halt() {}
    virtual void on_built() {}
    // The bytes of the node's memory kept outside the node object, fixed in
    // place once the node is built; none by default.
    virtual std::pair<const void *, size_t> outside_memory() const { return {nullptr, 0}; }
    // The children part of halt (by category); special cases may override.
    virtual void halt_children();

public:
    // The fields a tick reads, together (with the node's own members right
    // after them, and its child block right after the node: see TreeCore).
    Status *status_ = nullptr;    // set by the loader when it makes the node
    Node **children_ = nullptr;   // the child block; fixed at build
    NodeInfo *info_ = nullptr;    // set by the loader before anything else
    uint32_t child_count_ = 0;
    // Non-zero for the kinds a parent may run inline, without a virtual
    // call (Sequence, Fallback: see nodes/sequences.cpp); zero for every other kind.
    uint8_t inline_tag_ = 0;
    Category category_ = Category::Leaf;
    bool plain_ = false;   // its destructor does nothing (see has_plain_members)

protected:
    // A leaf whose every execution returns this constant sets it (IDLE: not
    // such a leaf); execute() then answers without calling tick().
    Status constant_ = Status::Idle;
};

static_assert(sizeof(void *) != 8 || sizeof(Node) == 40,
              "the fields a tick reads fit in 40 bytes (with the virtual table pointer)");

inline Status Node::execute() {
    switch (constant_) {
    case Status::Success: *status_ = Status::Success; return Status::Success;
    case Status::Failure: *status_ = Status::Failure; return Status::Failure;
    default: break;
    }
    const Status r = tick();
    if (r != Status::Skipped) *status_ = r;
    if (category_ == Category::Decorator) {
        Status *c = child_statuses();
        if (is_completed(*c)) *c = Status::Idle;
    }
    return r;
}

}  // namespace veltrax::core
