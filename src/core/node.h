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
// 3. Your own status: `status()`; "mark RUNNING" is `mark_running()`.
//    Memory lives in plain members of your class.
//
// 4. Halt: override `void on_halt() override` to clear your memories (and,
//    for TryCatch, run the catch logic first). The base class then does the
//    children part by category: a control resets all its children, a
//    decorator halts-and-resets its child, a leaf does nothing; finally the
//    node is reset to IDLE. Do not call `halt()` on yourself.
//
// 5. Yield: `request_yield()` asks the tree for another pass from the root;
//    then return Status::Running from `tick()`. A halt of the node later in
//    the same pass withdraws the request.
//
// 6. Build-time hook: `void on_built() override` runs once after children
//    and ports are attached (size per-child vectors there; never allocate
//    in `tick()`).
//
// 7. Ports: declared in the KindSpec (below) in a fixed order; read them by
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
// 8. Tick errors (propagate out of tickOnce, nothing is halted or reset):
//        [[noreturn]] port_unreadable(idx)   -> ValueError naming node, kind,
//                                               port and the reason
//        [[noreturn]] tick_value_error(msg)  -> ValueError "<kind> '<name>': msg"
//        [[noreturn]] tick_runtime_error(msg)-> RuntimeError, same form
//
// 9. Clock: `now_ms()` is a monotonic clock in milliseconds; read it once per
//    execution.
//
// 10. Register the kind in `register_builtin_nodes_b(KindTable &t)`:
//        t.add(KindSpec{"Repeat", Category::Decorator, 1, 1,
//                       {PortSpec{"num_cycles", PortType::Int}},
//                       [] { return std::unique_ptr<Node>(new RepeatNode); }});
//     min/max children are the counts checked at build (max -1: unbounded):
//     a control 1..-1 (TryCatch 2..-1), a decorator 1..1, a leaf 0..0.
//     Counts checked only when ticked (IfThenElse, SwitchN) are your tick's
//     job. A port with a default: PortSpec{"then_skip", PortType::Bool, true,
//     "true"}.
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
#include <utility>
#include <vector>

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

struct KindSpec {
    std::string name;
    Category category = Category::Leaf;
    int min_children = 0;
    int max_children = 0;  // -1: unbounded
    std::vector<PortSpec> ports;
    std::function<std::unique_ptr<Node>()> make;
};

// The table of built-in node kinds.
class KindTable {
public:
    void add(KindSpec spec);
    const KindSpec *find(std::string_view name) const;

private:
    void rebuild_index();
    std::vector<std::unique_ptr<KindSpec>> specs_;
    std::vector<const KindSpec *> index_;   // open addressing, power-of-two size
};

// Defined by the second share of the built-in nodes (nodes_b.cpp).
void register_builtin_nodes_b(KindTable &table);
// Defined in nodes_a.cpp.
void register_builtin_nodes_a(KindTable &table);
// The complete built-in table (built once).
const KindTable &builtin_kinds();

// Node names reserved for features this core does not have: the text naming
// the missing feature, or nullptr for any other name.
const char *reserved_kind_feature(std::string_view name);

// Monotonic clock, milliseconds.
int64_t now_ms();

struct Slot;        // a blackboard entry handle (blackboard.h)
class Blackboard;   // blackboard.h

// A port as resolved at build.
struct Port {
    enum class Kind : uint8_t { Absent, Literal, Reference };
    std::string name;
    Kind kind = Kind::Absent;
    PortType type = PortType::Generic;
    std::string text;        // literal text, or the key as written (for references)
    std::string raw;         // the attribute text as written (or the default's)
    int64_t int_value = 0;   // converted typed literal (Int / Unsigned)
    bool bool_value = false; // converted typed literal (Bool)
    Slot *slot = nullptr;    // reference: the resolved entry handle
};

// Per-tick state shared by all nodes of a tree.
// A yield is a request for another pass from the root. It belongs to the node
// that made it and dies with that node's halt: a node halted later in the
// same pass (its parent completed) no longer asks for anything. `pass`
// numbers the passes (0: none yet); a node's request counts while its
// NodeInfo::yield_pass equals the current pass.
struct TickContext {
    uint64_t pass = 0;
    uint32_t yield_requests = 0;   // live requests made during this pass
    bool yielded() const { return yield_requests != 0; }
    void start_pass() {
        ++pass;
        yield_requests = 0;
    }
};

// What a node needs only at build, for messages and from Python: kept out of
// the node object so that the fields a tick touches share one cache line.
// Owned by the tree; set up by the loader.
struct NodeInfo {
    std::string name;
    std::string kind_name;
    const KindSpec *spec = nullptr;   // nullptr for Python node kinds
    std::vector<Node *> children;     // collected at build; Node::children_ points to the tree's copy
    std::vector<Port> ports;
    Blackboard *bb = nullptr;
    TickContext *ctx = nullptr;
    int line = 0;
    // the element's port attributes (valid port names), raw text, document order
    std::vector<std::pair<std::string, std::string>> attributes;
    void *py_handle = nullptr;        // the node's TreeNode object (PyObject*), owned by the tree
    uint64_t yield_pass = 0;          // the pass in which this node asked for a yield
};

class Node {
public:
    Node() = default;
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;
    virtual ~Node() = default;

    // ---- status -----------------------------------------------------------
    Status status() const { return status_; }
    void set_status(Status s) { status_ = s; }
    void mark_running() { status_ = Status::Running; }
    void reset() { status_ = Status::Idle; }

    // One execution of this node (tick + storage + decorator child reset).
    inline Status execute();

    // Halt this node: its own halt (on_halt + children part), then reset.
    void halt();
    // Halt if RUNNING, then reset.
    void halt_and_reset() {
        if (status_ == Status::Running) halt();
        status_ = Status::Idle;
    }

    // ---- children ---------------------------------------------------------
    size_t child_count() const { return child_count_; }
    Node *child(size_t i) const { return children_[i]; }
    Status tick_child(size_t i) { return children_[i]->execute(); }
    void reset_child(size_t i) { children_[i]->status_ = Status::Idle; }
    void halt_and_reset_child(size_t i) { children_[i]->halt_and_reset(); }
    void reset_children() {
        Node *const *const kids = children_;   // fixed at build: kept in registers
        const uint32_t n = child_count_;
        for (uint32_t i = 0; i < n; ++i) kids[i]->halt_and_reset();
    }

    // ---- ports ------------------------------------------------------------
    bool read_int(size_t idx, int64_t &out) const;
    bool read_bool(size_t idx, bool &out) const;
    const std::string *read_string(size_t idx, std::string &scratch) const;
    const Port &port(size_t idx) const { return info_->ports[idx]; }
    // Lookup by name (Python-side reads): nullptr when the node has no such port.
    const Port *find_port(std::string_view name) const;

    // ---- errors -----------------------------------------------------------
    [[noreturn]] void port_unreadable(size_t idx) const;
    [[noreturn]] void tick_value_error(const std::string &msg) const;
    [[noreturn]] void tick_runtime_error(const std::string &msg) const;
    // "<kind> '<name>'"
    std::string describe() const;

    // ---- yield ------------------------------------------------------------
    void request_yield() {
        NodeInfo &i = *info_;
        if (i.yield_pass != i.ctx->pass) {
            i.yield_pass = i.ctx->pass;
            ++i.ctx->yield_requests;
        }
    }
    // A halt withdraws the node's request of this pass, if any.
    void withdraw_yield() {
        NodeInfo &i = *info_;
        if (i.yield_pass != 0 && i.yield_pass == i.ctx->pass) {
            i.yield_pass = 0;
            --i.ctx->yield_requests;
        }
    }

    // ---- identity ---------------------------------------------------------
    const std::string &name() const { return info_->name; }
    const std::string &kind_name() const { return info_->kind_name; }
    Blackboard *blackboard() const { return info_->bb; }
    NodeInfo &info() const { return *info_; }

    // ---- hooks for node kinds ----------------------------------------------
    virtual Status tick() = 0;
    virtual void on_halt() {}
    virtual void on_built() {}
    // The children part of halt (by category); special cases may override.
    virtual void halt_children();

    // ---- set up by the loader ---------------------------------------------
    void attach_children() {
        children_ = info_->children.data();
        child_count_ = uint32_t(info_->children.size());
    }

protected:
    Status status_ = Status::Idle;
    // A leaf whose every execution returns this constant sets it (IDLE: not
    // such a leaf); execute() then answers without calling tick().
    Status constant_ = Status::Idle;

public:
    // Non-zero for the kinds a parent may run inline, without a virtual
    // call (Sequence, Fallback: see nodes_a.cpp); zero for every other kind.
    uint8_t inline_tag_ = 0;
    Category category_ = Category::Leaf;
    uint32_t child_count_ = 0;
    Node **children_ = nullptr;   // fixed at build
    NodeInfo *info_ = nullptr;
};

inline Status Node::execute() {
    switch (constant_) {
    case Status::Success: status_ = Status::Success; return Status::Success;
    case Status::Failure: status_ = Status::Failure; return Status::Failure;
    default: break;
    }
    const Status r = tick();
    if (r != Status::Skipped) status_ = r;
    if (category_ == Category::Decorator) {
        Node *c = children_[0];
        if (is_completed(c->status_)) c->status_ = Status::Idle;
    }
    return r;
}

}  // namespace veltrax::core
