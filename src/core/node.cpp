/*
 * Implements the shared, non-virtual side of a tree node, plus the table that maps kind names to
 * their specs. The table's add() rebuilds a hash index that find() then probes. A tick reads its
 * ports by index through the read_* methods, which take a literal converted at build or the
 * current value of a blackboard entry. When a read fails, the node can call port_unreadable(),
 * which examines the same port again to raise an error with the reason.
 */
#include "core/node.h"

#include <Python.h>

#include <chrono>

#include "core/blackboard.h"
#include "core/convert.h"
#include "core/error.h"

namespace veltrax::core {

const char *status_name(Status s) {
    switch (s) {
    case Status::Idle: return "IDLE";
    case Status::Running: return "RUNNING";
    case Status::Success: return "SUCCESS";
    case Status::Failure: return "FAILURE";
    case Status::Skipped: return "SKIPPED";
    }
    return "?";
}

const char *port_type_name(PortType t) {
    switch (t) {
    case PortType::Int: return "int";
    case PortType::Unsigned: return "unsigned";
    case PortType::Bool: return "bool";
    case PortType::String: return "string";
    case PortType::Generic: return "generic";
    }
    return "?";
}

// The final shift folds high bits into the low ones, since the index keeps only the low bits of
// the hash.
static inline uint64_t name_hash(std::string_view s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h ^ (h >> 29);
}

// A spec with a known name is overwritten in place, so pointers returned earlier by find() stay
// valid but show the new contents. Growth of specs_ moves only the unique_ptrs, not the specs.
void NodeKindTable::add(NodeKindSpec spec) {
    for (auto &s : specs_) {
        if (s->name == spec.name) {
            *s = std::move(spec);
            rebuild_index();
            return;
        }
    }
    specs_.push_back(std::make_unique<NodeKindSpec>(std::move(spec)));
    rebuild_index();
}

void NodeKindTable::rebuild_index() {
    // The size is a power of two, so masking replaces modulo, and at least four times the number
    // of kinds: 5 kinds need 20, giving 32. The empty slots this leaves are what end the probe
    // loop in find().
    size_t size = 16;
    while (size < specs_.size() * 4) size *= 2;
    index_.assign(size, nullptr);
    for (auto &s : specs_) {
        size_t i = name_hash(s->name) & (size - 1);
        while (index_[i]) i = (i + 1) & (size - 1);
        index_[i] = s.get();
    }
}

const NodeKindSpec *NodeKindTable::find(std::string_view name) const {
    if (index_.empty()) return nullptr;
    const size_t mask = index_.size() - 1;
    for (size_t i = name_hash(name) & mask;; i = (i + 1) & mask) {
        const NodeKindSpec *s = index_[i];
        if (!s) return nullptr;
        if (s->name == name) return s;
    }
}

int64_t monotonic_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// execution and halting

void Node::halt() {
    // Runs before the children are reset, so the node's own halt logic still sees their statuses.
    on_halt();
    halt_children();
    *status_ = Status::Idle;
}

void Node::halt_children() {
    switch (category_) {
    case Category::Control: reset_children(); break;
    case Category::Decorator:
        if (child_count_) children_[0]->halt_and_reset();
        break;
    case Category::Leaf: break;
    }
}

// ---------------------------------------------------------------------------
// ports

bool Node::read_int(size_t idx, int64_t &out) const {
    const Port &p = port(idx);
    switch (p.source) {
    case Port::Source::Absent: return false;
    case Port::Source::Literal: out = p.int_value; return true;
    case Port::Source::Reference: break;
    }
    PyObject *v = p.slot->value;
    // A null value means the entry is missing; it counts as unreadable, like an absent port.
    if (!v) return false;
    return py_to_int(v, p.type == PortType::Unsigned, out);
}

bool Node::read_bool(size_t idx, bool &out) const {
    const Port &p = port(idx);
    switch (p.source) {
    case Port::Source::Absent: return false;
    case Port::Source::Literal: out = p.bool_value; return true;
    case Port::Source::Reference: break;
    }
    PyObject *v = p.slot->value;
    if (!v) return false;
    return py_to_bool(v, out);
}

// The result points at the port's own text or at scratch, so a second read with the same scratch
// can overwrite the first. SwitchNode therefore keeps separate buffers for its variable and its
// cases.
const std::string *Node::read_string(size_t idx, std::string &scratch) const {
    const Port &p = port(idx);
    switch (p.source) {
    case Port::Source::Absent: return nullptr;
    case Port::Source::Literal: return &p.text;
    case Port::Source::Reference: break;
    }
    PyObject *v = p.slot->value;
    if (!v) return nullptr;
    if (!py_to_text(v, scratch)) return nullptr;
    return &scratch;
}

const Port *Node::find_port(std::string_view name) const {
    // Going through ports() makes this work for a node without port data, where port(idx) would
    // dereference null.
    for (auto &p : info_->ports())
        if (p.name == name) return &p;
    return nullptr;
}

// ---------------------------------------------------------------------------
// errors

std::string Node::describe() const { return clip(kind_name()) + " '" + clip(info_->name) + "'"; }

void Node::tick_value_error(const std::string &msg) const {
    raise_error(ErrorType::Value, describe() + ": " + msg);
}

void Node::tick_runtime_error(const std::string &msg) const {
    raise_error(ErrorType::Runtime, describe() + ": " + msg);
}

void Node::port_unreadable(size_t idx) const {
    const Port &p = port(idx);
    std::string why;
    switch (p.source) {
    case Port::Source::Absent: why = "is not set"; break;
    case Port::Source::Literal: why = "has the unusable value '" + clip(p.text) + "'"; break;
    case Port::Source::Reference:
        // Tests the entry as it is now, so call this straight after the failed read, before the
        // entry can change.
        if (!p.slot->value)
            why = "refers to the missing entry '" + clip(p.text) + "'";
        else
            why = "refers to the entry '" + clip(p.text) + "' whose value " +
                  describe_value(p.slot->value) + " is not a valid " + port_type_name(p.type);
        break;
    }
    raise_error(ErrorType::Value, describe() + ": port '" + clip(p.name) + "' " + why);
}

}  // namespace veltrax::core
