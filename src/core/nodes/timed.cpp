// Timed nodes: Delay, Timeout (decorators) and Sleep (a leaf). They read the
// core's monotonic clock (milliseconds) once per execution; they start no
// thread and never yield: the tree is ticked again by whoever drives it.
// Their time port is an unsigned count of milliseconds, required; an
// unreadable value is a ValueError naming the node and the port.
//
// Delay (delay_msec), read on every tick. Activation (when not active): note
// the start time and the delay, mark RUNNING. Until the delay has passed:
// RUNNING without ticking the child. Afterwards: tick the child, return what
// it returns (SKIPPED included), and deactivate once it completed. A delay of
// 0 ticks the child at the first tick.
//
// Timeout (msec, read on every tick; 0: no limit). Activation as for Delay,
// with the limit. Once the limit has passed: halt-and-reset the child,
// deactivate, FAILURE, without ticking the child. Otherwise tick the child,
// return what it returns, and deactivate once it completed.
//
// Delay and Timeout halt: deactivate (then the child is halted-and-reset).
//
// Sleep (msec). Ticked while IDLE: read msec, note the start time; SUCCESS at
// once for 0, otherwise RUNNING. Ticked while RUNNING: SUCCESS once msec
// milliseconds have passed, RUNNING before (msec is not read again). Ticked
// while its stored status is still SUCCESS (its parent did not reset it):
// SUCCESS, without starting again. Halt: forgets the start.

#include "core/node.h"
#include "core/nodes/builtin.h"

namespace veltrax::core {
namespace {

class DelayNode final : public Node {
public:
    static constexpr bool kPlainMembers = true;

private:
    enum : size_t { kDelayMsec = 0 };
    bool active_ = false;
    int64_t start_ = 0;
    int64_t delay_ = 0;

    void on_halt() override { active_ = false; }

    Status tick() override {
        int64_t value = 0;
        if (!read_int(kDelayMsec, value)) port_unreadable(kDelayMsec);
        const int64_t now = monotonic_ms();
        if (!active_) {
            active_ = true;
            start_ = now;
            delay_ = value;
            mark_running();
        }
        if (now - start_ < delay_) return Status::Running;
        const Status r = tick_child(0);
        if (is_completed(r)) active_ = false;
        return r;
    }
};

class TimeoutNode final : public Node {
public:
    static constexpr bool kPlainMembers = true;

private:
    enum : size_t { kMsec = 0 };
    bool active_ = false;
    int64_t start_ = 0;
    int64_t limit_ = 0;  // 0: no limit

    void on_halt() override { active_ = false; }

    Status tick() override {
        int64_t value = 0;
        if (!read_int(kMsec, value)) port_unreadable(kMsec);
        const int64_t now = monotonic_ms();
        if (!active_) {
            active_ = true;
            start_ = now;
            limit_ = value;
            mark_running();
        }
        if (limit_ > 0 && now - start_ >= limit_) {
            halt_and_reset_child(0);
            active_ = false;
            return Status::Failure;
        }
        const Status r = tick_child(0);
        if (is_completed(r)) active_ = false;
        return r;
    }
};

// ---------------------------------------------------------------------------
// Sleep
// ---------------------------------------------------------------------------

class SleepNode final : public Node {
public:
    static constexpr bool kPlainMembers = true;

private:
    enum : size_t { kMsec = 0 };
    bool started_ = false;
    int64_t start_ = 0;
    int64_t duration_ = 0;

    void on_halt() override { started_ = false; }

    Status tick() override {
        const Status stored = status();
        if (stored == Status::Success) return Status::Success;  // not reset by its parent
        if (stored == Status::Running && started_)
            return monotonic_ms() - start_ >= duration_ ? Status::Success : Status::Running;
        int64_t value = 0;
        if (!read_int(kMsec, value)) port_unreadable(kMsec);
        start_ = monotonic_ms();
        duration_ = value;
        started_ = true;
        return value == 0 ? Status::Success : Status::Running;
    }
};

static_assert(has_plain_members<SleepNode>::value && has_plain_members<DelayNode>::value);

}  // namespace

void add_timed_kinds(NodeKindTable &t) {
    // One row per kind: name, category, children (min, max; -1: any), ports, maker.
    // clang-format off
    t.add(NodeKindSpec{"Delay", Category::Decorator, 1, 1,
                       {required_port("delay_msec", PortType::Unsigned)}, maker<DelayNode>()});
    t.add(NodeKindSpec{"Timeout", Category::Decorator, 1, 1, {required_port("msec", PortType::Unsigned)},
                       maker<TimeoutNode>()});
    t.add(NodeKindSpec{"Sleep", Category::Leaf, 0, 0, {required_port("msec", PortType::Unsigned)},
                       maker<SleepNode>()});
    // clang-format on
}

}  // namespace veltrax::core
