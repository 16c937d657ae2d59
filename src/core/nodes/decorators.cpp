// Decorators (one child each): Inverter, ForceSuccess, ForceFailure,
// KeepRunningUntilFailure, Repeat, RetryUntilSuccessful, RunOnce, SubTree.
// As every decorator, a child that completed (SUCCESS or FAILURE) is reset
// after each execution of the node (Node::execute), and halt clears the
// node's memory, then halts-and-resets the child.
//
// Inverter, ForceSuccess, ForceFailure, KeepRunningUntilFailure mark RUNNING,
// tick the child once per tick and keep no memory:
//                     child SUCCESS  child FAILURE  child RUNNING  child SKIPPED
//   Inverter            FAILURE        SUCCESS        RUNNING        SKIPPED
//   ForceSuccess        SUCCESS        SUCCESS        RUNNING        SKIPPED
//   ForceFailure        FAILURE        FAILURE        RUNNING        SKIPPED
//   KeepRunning...      RUNNING        FAILURE        RUNNING        RUNNING
// (KeepRunningUntilFailure: a child that succeeded is reset and ticked again
// at the next tree tick.)
//
// Repeat (num_cycles: int, required; -1: for ever) counts the child's
// successes, RetryUntilSuccessful (num_attempts: int, required; -1: for ever)
// its failures. The limit is read first on every tick (unreadable: a
// ValueError naming node and port); then the node marks RUNNING and ticks the
// child while the count is below the limit:
//   child RUNNING -> RUNNING
//   the counted result -> count it, reset the child; if the child went from
//       IDLE to that result in this tick and another round is due, ask the
//       tree for another pass and return RUNNING (a yield); otherwise go
//       round again in this tick. RetryUntilSuccessful reads its limit again
//       here (an unreadable value keeps the previous one).
//   the other completed result -> count back to 0, return it
//   child SKIPPED -> halt-and-reset the child (it keeps the status it had, so
//       one RUNNING since an earlier tick is halted), SKIPPED, the count kept
// When the count reaches the limit: count back to 0, return the counted
// result (so a limit of 0 answers at once without ticking the child).
// Halt: count back to 0.
//
// RunOnce (then_skip: bool = true, read on every tick; unreadable counts as
// true): ticks the child until it completes once, marking RUNNING each time;
// then remembers the result, and from then on returns SKIPPED (then_skip) or
// that result without ticking the child or marking itself. Neither halt nor a
// reset of the tree makes it run again.
//
// SubTree: marks RUNNING while IDLE and returns what the root of its tree
// instance (its child) returns, SKIPPED included. No memory. Built by the
// loader, which gives it its own blackboard.

#include "core/node.h"
#include "core/nodes/builtin.h"

namespace veltrax::core {
namespace {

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

// ---------------------------------------------------------------------------
// Decorators
// ---------------------------------------------------------------------------

class KeepRunningUntilFailureNode final : public Node {
public:
    static constexpr bool kPlainMembers = true;

private:
    Status tick() override {
        mark_running();
        const Status r = tick_child(0);
        // A completed child is reset after this execution and ticked again at
        // the next tree tick.
        return r == Status::Failure ? Status::Failure : Status::Running;
    }
};

// Repeat and RetryUntilSuccessful are one loop seen from opposite sides:
// each counts the child's `kCounted` results (SUCCESS for Repeat, FAILURE for
// RetryUntilSuccessful) within one tick, stops at the other completed result,
// and answers `kCounted` once the count reaches its limit (port 0; -1 means
// forever). Only RetryUntilSuccessful reads its limit again after each counted
// result (an unreadable value keeps the previous one).
template <Status kCounted, bool kRereadLimit>
class CountingLoopNode final : public Node {
public:
    static constexpr bool kPlainMembers = true;

private:
    static constexpr Status kDecisive = kCounted == Status::Success ? Status::Failure
                                                                    : Status::Success;
    enum : size_t { kLimit = 0 };
    int64_t count_ = 0;

    void on_halt() override { count_ = 0; }

    Status tick() override {
        int64_t limit = 0;
        if (!read_int(kLimit, limit)) port_unreadable(kLimit);
        mark_running();
        while (count_ < limit || limit == -1) {
            const bool was_idle = child(0)->status() == Status::Idle;
            const Status r = tick_child(0);
            if (r == Status::Running) return Status::Running;
            if (r == Status::Skipped) {
                halt_and_reset_child(0);
                return Status::Skipped;  // the count is kept
            }
            reset_child(0);
            if (r == kDecisive) {
                count_ = 0;
                return r;
            }
            ++count_;
            if (kRereadLimit) {
                int64_t again = 0;
                if (read_int(kLimit, again)) limit = again;
            }
            if (was_idle && (count_ < limit || limit == -1)) {
                request_yield();
                return Status::Running;
            }
        }
        count_ = 0;
        return kCounted;
    }
};

using RepeatNode = CountingLoopNode<Status::Success, false>;
using RetryUntilSuccessfulNode = CountingLoopNode<Status::Failure, true>;

class RunOnceNode final : public Node {
public:
    static constexpr bool kPlainMembers = true;

private:
    enum : size_t { kThenSkip = 0 };
    // Neither flag is cleared by a halt or a reset of the tree.
    bool done_ = false;
    Status result_ = Status::Success;

    Status tick() override {
        bool then_skip = true;
        if (!read_bool(kThenSkip, then_skip)) then_skip = true;
        if (done_) return then_skip ? Status::Skipped : result_;
        mark_running();
        const Status r = tick_child(0);
        if (is_completed(r)) {
            done_ = true;
            result_ = r;
            reset_child(0);
        }
        return r;
    }
};

static_assert(has_plain_members<RepeatNode>::value && has_plain_members<SubTreeNode>::value);

}  // namespace

Status SubTreeNode::tick() {
    if (*status_ == Status::Idle) mark_running();
    return tick_child(0);
}

Node *make_subtree_node(Arena &hot, Arena &) { return hot.make<SubTreeNode>(); }

void add_decorator_kinds(NodeKindTable &t) {
    // One row per kind: name, category, children (min, max; -1: any), ports, maker.
    // clang-format off
    t.add(NodeKindSpec{"Inverter", Category::Decorator, 1, 1, {},
                       maker<MapDecorator<Status::Failure, Status::Success>>()});
    t.add(NodeKindSpec{"ForceSuccess", Category::Decorator, 1, 1, {},
                       maker<MapDecorator<Status::Success, Status::Success>>()});
    t.add(NodeKindSpec{"ForceFailure", Category::Decorator, 1, 1, {},
                       maker<MapDecorator<Status::Failure, Status::Failure>>()});
    t.add(NodeKindSpec{"KeepRunningUntilFailure", Category::Decorator, 1, 1, {},
                       maker<KeepRunningUntilFailureNode>()});
    t.add(NodeKindSpec{"Repeat", Category::Decorator, 1, 1, {required_port("num_cycles", PortType::Int)},
                       maker<RepeatNode>()});
    t.add(NodeKindSpec{"RetryUntilSuccessful", Category::Decorator, 1, 1,
                       {required_port("num_attempts", PortType::Int)}, maker<RetryUntilSuccessfulNode>()});
    t.add(NodeKindSpec{"RunOnce", Category::Decorator, 1, 1,
                       {port_with_default("then_skip", PortType::Bool, "true")}, maker<RunOnceNode>()});
    // SubTree elements are built by the loader; the entry makes the name a
    // built-in kind.
    t.add(NodeKindSpec{"SubTree", Category::Decorator, 0, 0, {}, make_subtree_node});
    // clang-format on
}

}  // namespace veltrax::core
