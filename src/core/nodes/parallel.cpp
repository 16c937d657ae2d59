// Parallel nodes: Parallel, ParallelAll. They tick every child that has not
// completed yet, on every tick, and remember which children completed and
// how many succeeded or failed; a child that returned SKIPPED is ticked again
// next time. Every tick marks the node RUNNING first (after the checks).
//
// Parallel (success_count: int = -1, failure_count: int = 1). A negative
// threshold counts from the number of children n: -1 means all of them.
//   Both ports are read on every tick; an unreadable one, or a threshold
//   above n, is a ValueError naming the node (raised before marking).
//   After each child (even one passed over because it had completed):
//   enough successes (or, with a negative success_count, successes plus
//   children skipped in this tick) -> forget the completions, reset all
//   children, SUCCESS; too few children left to succeed, or exactly
//   failure_count failures -> the same, FAILURE. The later children are not
//   ticked in that tick.
//   After the last child: SKIPPED when every child was skipped in this tick,
//   RUNNING otherwise (the completions are kept).
//
// ParallelAll (max_failures: int = 1, counted like a threshold): ticks every
//   pending child; SKIPPED when every child was skipped in this tick; once
//   every child has completed or was skipped, reset all children and return
//   FAILURE when at least max_failures failed, SUCCESS otherwise; RUNNING
//   until then. An unreadable max_failures, or one above n, is a ValueError.
//
// Halt: the completions and counts are forgotten; the children are reset.

#include "core/node.h"
#include "core/nodes/builtin.h"

#include <algorithm>
#include <string>
#include <vector>

namespace veltrax::core {
namespace {

inline int64_t signed_count(size_t n) { return static_cast<int64_t>(n); }

// A negative threshold counts from the number of children: -1 means all.
inline int64_t resolve_threshold(int64_t value, int64_t n) {
    if (value >= 0) return value;
    return std::max<int64_t>(n + value + 1, 0);
}

// ---------------------------------------------------------------------------
// Parallel / ParallelAll
// ---------------------------------------------------------------------------

// What Parallel and ParallelAll remember between ticks: which children have
// completed, and how many of them succeeded or failed.
class ParallelBase : public Node {
protected:
    std::vector<uint8_t> done_;   // one flag per child
    int64_t successes_ = 0;
    int64_t failures_ = 0;

    void on_built() override { done_.assign(child_count(), 0); }
    void on_halt() override { clear(); }
    std::pair<const void *, size_t> outside_memory() const override {
        return {done_.data(), done_.size()};
    }

    void clear() {
        std::fill(done_.begin(), done_.end(), 0);
        successes_ = 0;
        failures_ = 0;
    }

    // Ticks child `i` unless it has completed already, and counts what it
    // returned.
    void tick_pending(size_t i, int64_t &skipped) {
        if (done_[i]) return;
        const Status r = tick_child(i);
        if (r == Status::Success) {
            done_[i] = 1;
            ++successes_;
        } else if (r == Status::Failure) {
            done_[i] = 1;
            ++failures_;
        } else if (r == Status::Skipped) {
            ++skipped;
        }
    }
};

class ParallelNode final : public ParallelBase {
    enum : size_t { kSuccessCount = 0, kFailureCount = 1 };

    Status tick() override {
        int64_t success_count = 0, failure_count = 0;
        if (!read_int(kSuccessCount, success_count)) port_unreadable(kSuccessCount);
        if (!read_int(kFailureCount, failure_count)) port_unreadable(kFailureCount);
        const size_t count = child_count();
        const int64_t n = signed_count(count);
        const int64_t need_s = resolve_threshold(success_count, n);
        const int64_t need_f = resolve_threshold(failure_count, n);
        if (n < need_s)
            tick_value_error("success_count needs " + std::to_string(need_s) +
                             " successes but the node has only " + std::to_string(n) + " children");
        if (n < need_f)
            tick_value_error("failure_count needs " + std::to_string(need_f) +
                             " failures but the node has only " + std::to_string(n) + " children");
        mark_running();
        int64_t skipped = 0;
        for (size_t i = 0; i < count; ++i) {
            tick_pending(i, skipped);
            if (successes_ >= need_s || (success_count < 0 && successes_ + skipped >= need_s)) {
                clear();
                reset_children();
                return Status::Success;
            }
            if (n - failures_ < need_s || failures_ == need_f) {
                clear();
                reset_children();
                return Status::Failure;
            }
        }
        return skipped == n ? Status::Skipped : Status::Running;
    }
};

class ParallelAllNode final : public ParallelBase {
    enum : size_t { kMaxFailures = 0 };

    Status tick() override {
        int64_t max_failures = 0;
        if (!read_int(kMaxFailures, max_failures)) port_unreadable(kMaxFailures);
        const size_t count = child_count();
        const int64_t n = signed_count(count);
        const int64_t limit = resolve_threshold(max_failures, n);
        if (n < limit)
            tick_value_error("max_failures allows " + std::to_string(limit) +
                             " failures but the node has only " + std::to_string(n) + " children");
        mark_running();
        int64_t skipped = 0;
        for (size_t i = 0; i < count; ++i) tick_pending(i, skipped);
        if (skipped == n) return Status::Skipped;
        if (successes_ + failures_ + skipped >= n) {
            reset_children();
            const Status result = failures_ >= limit ? Status::Failure : Status::Success;
            clear();
            return result;
        }
        return Status::Running;
    }
};

static_assert(!has_plain_members<ParallelNode>::value);

}  // namespace

void add_parallel_kinds(NodeKindTable &t) {
    // One row per kind: name, category, children (min, max; -1: any), ports, maker.
    // clang-format off
    t.add(NodeKindSpec{"Parallel", Category::Control, 1, -1,
                       {port_with_default("success_count", PortType::Int, "-1"),
                        port_with_default("failure_count", PortType::Int, "1")},
                       maker<ParallelNode>()});
    t.add(NodeKindSpec{"ParallelAll", Category::Control, 1, -1,
                       {port_with_default("max_failures", PortType::Int, "1")},
                       maker<ParallelAllNode>()});
    // clang-format on
}

}  // namespace veltrax::core
