// Built-in nodes: Sequence and Fallback families, the simple decorators,
// constant leaves, blackboard leaves and SubTree.
#include <nanobind/nanobind.h>

#include "core/blackboard.h"
#include "core/node.h"
#include "core/nodes_a.h"
#include "core/pynodes.h"

namespace nb = nanobind;

namespace veltrax::core {

namespace {

// How many children ahead a loop over a long child list asks the processor
// to fetch: a child's address comes from the list, so the hardware cannot
// guess it in time on its own.
constexpr size_t kLookAhead = 16;

// Values of Node::inline_tag_ (0: ticked through tick(); 3: a simple
// action, see pynodes.h).
enum : uint8_t { kSequence = 1, kFallback = 2 };
static_assert(PyActionNode::kInlineTag != kSequence && PyActionNode::kInlineTag != kFallback);

// Sequence (Async = false) / AsyncSequence (Async = true); with `Fallback`
// the roles of SUCCESS and FAILURE are swapped.
template <bool Fallback, bool Async>
class SequenceLike final : public Node {
public:
    static constexpr bool kPlainMembers = true;

private:
    static constexpr Status kStop = Fallback ? Status::Success : Status::Failure;
    static constexpr Status kGoOn = Fallback ? Status::Failure : Status::Success;

    // Child positions fit the 32-bit child count; small members keep the
    // node, and so a long tree, small.
    uint32_t pos_ = 0;
    uint32_t skipped_ = 0;

public:
    SequenceLike() {
        if (!Async) inline_tag_ = Fallback ? kFallback : kSequence;
    }
    Status tick() override { return run<true>(); }
    void on_halt() override { pos_ = skipped_ = 0; }

    // The node's behaviour. With InlineKids, Sequence and Fallback children
    // are run in this loop (execute_child); without, every child goes through
    // execute(), which bounds the inlining to one level.
    template <bool InlineKids>
    inline Status run();
};

using SequenceNode = SequenceLike<false, false>;
using FallbackNode = SequenceLike<true, false>;
static_assert(has_plain_members<SequenceNode>::value && has_plain_members<PyActionNode>::value &&
              has_plain_members<SubTreeNode>::value);

constexpr uint8_t kConstSuccess = Node::kTagConstant | uint8_t(Status::Success);
constexpr uint8_t kConstFailure = Node::kTagConstant | uint8_t(Status::Failure);

// One execution of child p, exactly as kids[p]->execute(), told apart by the
// child's tag in the parent's block: a constant leaf is answered without
// reading the child at all, and (with InlineKids) the tick of a Sequence or
// Fallback child runs directly rather than through its virtual tick().
// Inlined into the parent's loop, this saves the child's call, frame and
// register saves; left to its own judgement the compiler calls it instead,
// hence the attribute (compilers that do not know it ignore it).
template <bool InlineKids>
[[gnu::always_inline]] inline Status execute_child(Node *const *kids, Status *statuses, const uint8_t *tags,
                                                   size_t p) {
    Status r;
    switch (tags[p]) {
    case kConstSuccess: statuses[p] = Status::Success; return Status::Success;
    case kConstFailure: statuses[p] = Status::Failure; return Status::Failure;
    case kSequence:
        if (!InlineKids) return kids[p]->execute();
        r = static_cast<SequenceNode *>(kids[p])->run<false>();
        break;
    case kFallback:
        if (!InlineKids) return kids[p]->execute();
        r = static_cast<FallbackNode *>(kids[p])->run<false>();
        break;
    case PyActionNode::kInlineTag: r = static_cast<PyActionNode *>(kids[p])->run(); break;
    default: return kids[p]->execute();
    }
    if (r != Status::Skipped) statuses[p] = r;   // a control or a leaf: no child reset after
    return r;
}

template <bool Fallback, bool Async>
template <bool InlineKids>
inline Status SequenceLike<Fallback, Async>::run() {
    if (*status_ == Status::Idle && skipped_ != 0) skipped_ = 0;
    mark_running();
    // The loop works on locals (kept in registers across the children's
    // ticks); pos_ is stored before each child's tick, so it is right
    // even when that tick raises. The node's own fields are written only
    // when they change: a node that is only read stays clean in the cache.
    Node *const *const kids = children_;
    const size_t n = child_count_;
    Status *const statuses = child_statuses_of(kids, n);
    const uint8_t *const tags = child_tags_of(kids, n);
    size_t p = pos_;
    while (p < n) {
        if (p + kLookAhead < n && !(tags[p + kLookAhead] & kTagConstant)) __builtin_prefetch(kids[p + kLookAhead]);
        const bool was_idle = Async && statuses[p] == Status::Idle;
        if (pos_ != p) pos_ = uint32_t(p);
        const Status r = execute_child<InlineKids>(kids, statuses, tags, p);
        if (r == Status::Running) return Status::Running;
        if (r == kStop) {
            reset_children_of(kids, n);
            if (pos_ != 0) pos_ = 0;
            return kStop;
        }
        ++p;
        if (r == Status::Skipped) {
            ++skipped_;
        } else if (Async && was_idle && p < n) {
            pos_ = uint32_t(p);
            request_yield();
            return Status::Running;
        }
    }
    reset_children_of(kids, n);
    const Status out = skipped_ == n ? Status::Skipped : kGoOn;
    if (pos_ != 0) pos_ = 0;
    if (skipped_ != 0) skipped_ = 0;
    return out;
}

// Inverter, ForceSuccess, ForceFailure: a fixed mapping of completed results.
template <Status OnSuccess, Status OnFailure>
class MapDecorator final : public Node {
public:
    static constexpr bool kPlainMembers = true;

    Status tick() override {
        mark_running();
        const Status r = tick_child(0);
        if (r == Status::Success) return OnSuccess;
        if (r == Status::Failure) return OnFailure;
        return r;
    }
};

template <Status Result>
class ConstantLeaf final : public Node {
public:
    static constexpr bool kPlainMembers = true;

    ConstantLeaf() { constant_ = Result; }
    Status tick() override { return Result; }
};

// SetBlackboard: ports 0 = value (generic), 1 = output_key (generic).
// The loader resolves `value` without the `{=}` shorthand: a `{src}` is a
// reference to src, anything else is the text itself.
class SetBlackboardNode final : public Node {
    PyObject *literal_ = nullptr;   // the value text as a str, made at build
    Slot *target_ = nullptr;        // pre-resolved when output_key is a literal
    std::string scratch_;

public:
    ~SetBlackboardNode() override { Py_XDECREF(literal_); }

    void on_built() override {
        const Port &v = port(0);
        if (v.kind == Port::Kind::Literal) {
            literal_ = PyUnicode_DecodeUTF8(v.text.data(), Py_ssize_t(v.text.size()), "surrogateescape");
            if (!literal_) throw nb::python_error();
        }
        const Port &k = port(1);
        if (k.kind == Port::Kind::Literal) target_ = blackboard()->resolve(k.text, true);
    }

    Status tick() override {
        Slot *target = target_;
        if (!target) {
            const std::string *key = read_string(1, scratch_);
            if (!key) port_unreadable(1);
            target = blackboard()->resolve(*key, true);
        }
        const Port &v = port(0);
        PyObject *value = nullptr;
        switch (v.kind) {
        case Port::Kind::Absent: port_unreadable(0);
        case Port::Kind::Literal: value = literal_; break;
        case Port::Kind::Reference:
            value = v.slot->value;
            if (!value) port_unreadable(0);
            break;
        }
        Blackboard::set(target, value);
        return Status::Success;
    }
};

// UnsetBlackboard: port 0 = key (string). Removes exactly that own entry.
class UnsetBlackboardNode final : public Node {
    std::string scratch_;
    Slot *slot_ = nullptr;   // pre-resolved when key is a literal

public:
    void on_built() override {
        if (port(0).kind == Port::Kind::Literal) slot_ = blackboard()->own(port(0).text, true);
    }

    Status tick() override {
        Slot *s = slot_;
        if (!s) {
            const std::string *key = read_string(0, scratch_);
            if (!key) port_unreadable(0);
            s = blackboard()->own(*key, false);
        }
        if (s) Blackboard::unset(s);
        return Status::Success;
    }
};

}  // namespace

Status SubTreeNode::tick() {
    if (*status_ == Status::Idle) mark_running();
    return tick_child(0);
}

Node *make_subtree_node(Arena &a) { return a.make<SubTreeNode>(); }

const char *reserved_kind_feature(std::string_view name) {
    if (name.empty() || (name[0] != 'S' && name[0] != 'P' && name[0] != 'L' && name[0] != 'W')) return nullptr;
    if (name == "Script" || name == "ScriptCondition" || name == "Precondition")
        return "the scripting language";
    if (name == "LoopInt" || name == "LoopBool" || name == "LoopDouble" || name == "LoopString")
        return "blackboard queues";
    if (name == "WasEntryUpdated" || name == "SkipUnlessUpdated" || name == "WaitValueUpdate")
        return "entry update tracking";
    return nullptr;
}

void register_builtin_nodes_a(KindTable &t) {
    const int many = -1;
    t.add(KindSpec{"Sequence", Category::Control, 1, many, {}, maker<SequenceLike<false, false>>()});
    t.add(KindSpec{"AsyncSequence", Category::Control, 1, many, {}, maker<SequenceLike<false, true>>()});
    t.add(KindSpec{"Fallback", Category::Control, 1, many, {}, maker<SequenceLike<true, false>>()});
    t.add(KindSpec{"AsyncFallback", Category::Control, 1, many, {}, maker<SequenceLike<true, true>>()});
    t.add(KindSpec{"Inverter", Category::Decorator, 1, 1, {},
                   maker<MapDecorator<Status::Failure, Status::Success>>()});
    t.add(KindSpec{"ForceSuccess", Category::Decorator, 1, 1, {},
                   maker<MapDecorator<Status::Success, Status::Success>>()});
    t.add(KindSpec{"ForceFailure", Category::Decorator, 1, 1, {},
                   maker<MapDecorator<Status::Failure, Status::Failure>>()});
    t.add(KindSpec{"AlwaysSuccess", Category::Leaf, 0, 0, {}, maker<ConstantLeaf<Status::Success>>()});
    t.add(KindSpec{"AlwaysFailure", Category::Leaf, 0, 0, {}, maker<ConstantLeaf<Status::Failure>>()});
    t.add(KindSpec{"SetBlackboard", Category::Leaf, 0, 0,
                   {PortSpec{"value", PortType::Generic, false, ""}, PortSpec{"output_key", PortType::Generic, false, ""}},
                   maker<SetBlackboardNode>()});
    t.add(KindSpec{"UnsetBlackboard", Category::Leaf, 0, 0, {PortSpec{"key", PortType::String, false, ""}},
                   maker<UnsetBlackboardNode>()});
    // SubTree elements are built by the loader; the entry makes the name a
    // built-in kind.
    t.add(KindSpec{"SubTree", Category::Decorator, 0, 0, {}, make_subtree_node});
}

}  // namespace veltrax::core
