// Sequences and fallbacks: Sequence, AsyncSequence, Fallback, AsyncFallback,
// SequenceWithMemory, ReactiveSequence, ReactiveFallback. No ports.
//
// Sequence ticks its children in order from a remembered position; every
// tick marks it RUNNING first.
//   child RUNNING -> RUNNING (the position stays: earlier children are not
//                    ticked again while a later one runs)
//   child FAILURE -> reset all children, position back to 0 (the skip count
//                    stays), FAILURE
//   child SUCCESS -> on to the next child
//   child SKIPPED -> on to the next child, counted as skipped
//   after the last child: reset all children, position and skip count back
//   to 0; SKIPPED when every child was skipped, SUCCESS otherwise. The skip
//   count starts again when the node is ticked while IDLE.
// Fallback is the same with SUCCESS and FAILURE swapped.
// AsyncSequence / AsyncFallback: as Sequence / Fallback, but a child that
// went from IDLE to its go-on result in one tick, with more children after
// it, ends the tick: the node asks the tree for another pass and returns
// RUNNING (a yield).
// Halt: position and skip count back to 0; the children are reset.
//
// SequenceWithMemory: as AsyncSequence (it yields the same way), except
//   child FAILURE -> halt-and-reset the failed child and those after it,
//                    keep the position, FAILURE: the next activation resumes
//                    at the failed child, earlier children keep their SUCCESS.
//   Halt resets the children but keeps the position and the skip count.
//
// ReactiveSequence ticks every child from the first on every tick (no memory):
//   child RUNNING -> halt-and-reset every other child, in order, RUNNING
//   child FAILURE -> reset all children, FAILURE
//   child SUCCESS -> on to the next child
//   child SKIPPED -> halt-and-reset that child, on to the next
//   after the last child: reset all children; SKIPPED when every child was
//   skipped in this tick, SUCCESS otherwise.
// ReactiveFallback is the same with SUCCESS and FAILURE swapped.
//
// Sequence and Fallback are what most trees are made of: a parent runs such
// a child (and a constant leaf, and a simple action) inline, without the
// virtual call, through the child's tag in its child block. One whose
// children are all constant leaves answers from their tags alone and leaves
// their statuses IDLE (run_constants): in such a run nothing could see them
// in between.

#include "core/node.h"
#include "core/nodes/builtin.h"
#include "core/pynodes.h"

namespace veltrax::core {

namespace {

// How many children ahead a loop over a long child list asks the processor
// to fetch: a child's address comes from the list, so the hardware cannot
// guess it in time on its own.
constexpr size_t kLookAhead = 16;

// Values of Node::inline_tag_ (0: ticked through tick(); 3: a simple
// action, see pynodes.h).
// kSequenceOfConstants / kFallbackOfConstants: the same kinds when every
// child is a constant leaf (see run_constants).
enum : uint8_t { kSequence = 1, kFallback = 2, kSequenceOfConstants = 4, kFallbackOfConstants = 5 };
static_assert(PyActionNode::kInlineTag != kSequence && PyActionNode::kInlineTag != kFallback &&
              PyActionNode::kInlineTag != kSequenceOfConstants &&
              PyActionNode::kInlineTag != kFallbackOfConstants);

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
    Status tick() override {
        if (!Async && inline_tag_ == kOfConstants) return run_constants();
        return run<true>();
    }
    void on_halt() override { pos_ = skipped_ = 0; }
    void on_built() override {
        if (Async || child_count_ == 0) return;
        const uint8_t *tags = child_tags_of(children_, child_count_);
        for (size_t i = 0; i < child_count_; ++i)
            if (!(tags[i] & kTagConstant)) return;
        inline_tag_ = kOfConstants;
    }

    static constexpr uint8_t kOfConstants = Fallback ? kFallbackOfConstants : kSequenceOfConstants;

    // The node's behaviour when every child is a constant leaf: such a run
    // always completes in one go and runs nothing between its children, so
    // no one can see the children's statuses before they are reset. The
    // result is read from the children's tags and their statuses are only
    // put back to IDLE where they are not (a TreeNode's tick() from Python
    // may have set one): a run writes nothing but the node's own status.
    inline Status run_constants() {
        mark_running();
        Node *const *const kids = children_;
        const size_t n = child_count_;
        const uint8_t *const tags = child_tags_of(kids, n);
        constexpr uint8_t stop = kTagConstant | uint8_t(kStop);
        Status out = kGoOn;
        for (size_t p = pos_; p < n; ++p) {
            if (tags[p] == stop) {
                out = kStop;
                break;
            }
        }
        Status *const statuses = child_statuses_of(kids, n);
        for (size_t i = 0; i < n; ++i)
            if (statuses[i] != Status::Idle) statuses[i] = Status::Idle;
        if (pos_ != 0) pos_ = 0;
        if (skipped_ != 0) skipped_ = 0;
        return out;
    }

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
[[gnu::always_inline]] inline Status execute_child(Node *const *kids, Status *statuses,
                                                   const uint8_t *tags, size_t p) {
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
    default:
        // Sequences and fallbacks of constant leaves are told apart here, out
        // of the switch, which keeps the dispatch of every other kind as it is.
        if (InlineKids && tags[p] == kSequenceOfConstants) {
            r = static_cast<SequenceNode *>(kids[p])->run_constants();
            break;
        }
        if (InlineKids && tags[p] == kFallbackOfConstants) {
            r = static_cast<FallbackNode *>(kids[p])->run_constants();
            break;
        }
        return kids[p]->execute();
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
        if (p + kLookAhead < n && !(tags[p + kLookAhead] & kTagConstant))
            __builtin_prefetch(kids[p + kLookAhead]);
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

// ---------------------------------------------------------------------------
// SequenceWithMemory
// ---------------------------------------------------------------------------

class SequenceWithMemoryNode final : public Node {
public:
    static constexpr bool kPlainMembers = true;

private:
    size_t pos_ = 0;
    size_t skipped_ = 0;

    Status tick() override {
        if (status() == Status::Idle) skipped_ = 0;
        mark_running();
        const size_t n = child_count();
        while (pos_ < n) {
            const bool was_idle = child(pos_)->status() == Status::Idle;
            const Status r = tick_child(pos_);
            switch (r) {
            case Status::Running: return Status::Running;
            case Status::Failure:
                // Resume at the failed child next time; earlier children keep
                // their SUCCESS.
                for (size_t j = pos_; j < n; ++j) halt_and_reset_child(j);
                return Status::Failure;
            case Status::Success:
                ++pos_;
                if (was_idle && pos_ < n) {
                    request_yield();
                    return Status::Running;
                }
                break;
            case Status::Skipped:
                ++pos_;
                ++skipped_;
                break;
            default: break;
            }
        }
        reset_children();
        const Status result = skipped_ == n ? Status::Skipped : Status::Success;
        pos_ = 0;
        skipped_ = 0;
        return result;
    }
    // Halting resets the children (base class) but keeps the position.
};

// ---------------------------------------------------------------------------
// ReactiveSequence / ReactiveFallback
// ---------------------------------------------------------------------------

template <bool IsSequence>
class ReactiveNode final : public Node {
public:
    static constexpr bool kPlainMembers = true;

private:
    Status tick() override {
        // The result that continues the loop, and the one that ends it.
        constexpr Status go_on = IsSequence ? Status::Success : Status::Failure;
        constexpr Status stop = IsSequence ? Status::Failure : Status::Success;
        mark_running();
        const size_t n = child_count();
        bool all_skipped = true;
        for (size_t i = 0; i < n; ++i) {
            const Status r = tick_child(i);
            if (r == Status::Running) {
                for (size_t j = 0; j < n; ++j)
                    if (j != i) halt_and_reset_child(j);
                return Status::Running;
            }
            if (r == stop) {
                reset_children();
                return stop;
            }
            if (r == Status::Skipped) {
                halt_and_reset_child(i);
            } else if (r == go_on) {
                all_skipped = false;
            }
        }
        reset_children();
        return all_skipped ? Status::Skipped : go_on;
    }
};

}  // namespace

void add_sequence_kinds(NodeKindTable &t) {
    // One row per kind: name, category, children (min, max; -1: any), ports, maker.
    // clang-format off
    const int many = -1;
    t.add(NodeKindSpec{"Sequence", Category::Control, 1, many, {}, maker<SequenceLike<false, false>>()});
    t.add(NodeKindSpec{"AsyncSequence", Category::Control, 1, many, {}, maker<SequenceLike<false, true>>()});
    t.add(NodeKindSpec{"Fallback", Category::Control, 1, many, {}, maker<SequenceLike<true, false>>()});
    t.add(NodeKindSpec{"AsyncFallback", Category::Control, 1, many, {}, maker<SequenceLike<true, true>>()});
    t.add(NodeKindSpec{"SequenceWithMemory", Category::Control, 1, -1, {},
                       maker<SequenceWithMemoryNode>()});
    t.add(NodeKindSpec{"ReactiveSequence", Category::Control, 1, -1, {}, maker<ReactiveNode<true>>()});
    t.add(NodeKindSpec{"ReactiveFallback", Category::Control, 1, -1, {}, maker<ReactiveNode<false>>()});
    // clang-format on
}

}  // namespace veltrax::core
