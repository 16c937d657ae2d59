// Built-in nodes, second share: memory and reactive controls, the parallel
// nodes, the branching controls, TryCatch, and the looping and timed
// decorators plus Sleep.
//
// Every node keeps its memory in plain members sized at build; a tick never
// allocates (string ports read into a per-node scratch string whose capacity
// is reused) and never looks anything up by name.

#include "core/convert.h"
#include "core/node.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace veltrax::core {
namespace {

using S = Status;

// Counts go to signed 64-bit before any threshold arithmetic: mixed with an unsigned size_t, a
// negative value would turn into a huge positive one.
inline int64_t signed_count(size_t n) { return static_cast<int64_t>(n); }

// A negative threshold counts from the number of children: -1 means all.
inline int64_t resolve_threshold(int64_t value, int64_t n) {
    // A non-negative threshold is returned unchanged even when it exceeds n; the parallel nodes
    // compare the result with n themselves and raise an error.
    if (value >= 0) return value;
    // With n = 4, -1 gives 4, -2 gives 3 and -5 gives 0. Anything lower, such as -9, is clamped to
    // 0, so the result is not negative.
    return std::max<int64_t>(n + value + 1, 0);
}

// ---------------------------------------------------------------------------
// SequenceWithMemory
// ---------------------------------------------------------------------------

class SequenceWithMemoryNode final : public Node {
public:
    static constexpr bool kPlainMembers = true;

private:
    // Next child to tick. It goes back to 0 only when the whole list has been passed, so it
    // outlives both a failure and a halt.
    size_t pos_ = 0;
    // Restarted when the node is ticked while IDLE, even if pos_ still points into the middle of
    // the list. Skips from before that point then no longer count towards the all-skipped result.
    size_t skipped_ = 0;

    Status tick() override {
        if (status() == S::Idle) skipped_ = 0;
        mark_running();
        const size_t n = child_count();
        while (pos_ < n) {
            // Sampled before the tick, because the tick changes the child's status. It tells a
            // child that starts now from one that was already running.
            const bool was_idle = child(pos_)->status() == S::Idle;
            const Status r = tick_child(pos_);
            switch (r) {
            case S::Running:
                return S::Running;
            case S::Failure:
                // Resume at the failed child next time; earlier children keep
                // their SUCCESS.
                for (size_t j = pos_; j < n; ++j) halt_and_reset_child(j);
                return S::Failure;
            case S::Success:
                ++pos_;
                // A child that started and succeeded within this one tick ends the tick here, so a
                // row of instant children is spread over several ticks. pos_ has already moved on,
                // so the next tick begins with the following child. A child that was RUNNING
                // beforehand lets the loop go straight on, and after the last child there is
                // nothing to yield for.
                if (was_idle && pos_ < n) {
                    request_yield();
                    return S::Running;
                }
                break;
            case S::Skipped:
                ++pos_;
                ++skipped_;
                break;
            default:
                break;
            }
        }
        reset_children();
        // Must be computed before skipped_ is cleared below.
        const Status result = skipped_ == n ? S::Skipped : S::Success;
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
    // Keeps no position: every tick starts again at child 0, so earlier children are evaluated
    // anew while a later one is still running. That is what lets a changed condition interrupt
    // running work.
    Status tick() override {
        // The result that continues the loop, and the one that ends it.
        constexpr S go_on = IsSequence ? S::Success : S::Failure;
        constexpr S stop = IsSequence ? S::Failure : S::Success;
        mark_running();
        const size_t n = child_count();
        bool all_skipped = true;
        for (size_t i = 0; i < n; ++i) {
            const Status r = tick_child(i);
            if (r == S::Running) {
                // At most one child stays RUNNING. If child 2 was running and child 1 now returns
                // RUNNING, child 2 is halted here; children before i, which gave their result in
                // this tick, are reset so that the next tick evaluates them afresh.
                for (size_t j = 0; j < n; ++j)
                    if (j != i) halt_and_reset_child(j);
                return S::Running;
            }
            if (r == stop) {
                reset_children();
                return stop;
            }
            if (r == S::Skipped) {
                halt_and_reset_child(i);
            } else if (r == go_on) {
                // One go_on result is enough to make the outcome go_on; SKIPPED is answered only
                // if no child produced a result.
                all_skipped = false;
            }
        }
        reset_children();
        return all_skipped ? S::Skipped : go_on;
    }
};

// ---------------------------------------------------------------------------
// Parallel / ParallelAll
// ---------------------------------------------------------------------------

// What Parallel and ParallelAll remember between ticks: which children have
// completed, and how many of them succeeded or failed.
class ParallelBase : public Node {
protected:
    // One flag per child. Invariant: the number of true flags equals successes_ + failures_, which
    // is why the three are only cleared together.
    std::vector<bool> done_;
    int64_t successes_ = 0;
    int64_t failures_ = 0;

    // The child count is known once the node is built, so the flags are sized here once;
    // tick_pending indexes them without a bounds check.
    void on_built() override { done_.assign(child_count(), false); }
    void on_halt() override { clear(); }

    // Overwrites the flags in place and keeps the vector's size, so no allocation happens during a
    // tick. It has to run whenever a run ends, or the next run would take its children for
    // completed.
    void clear() {
        std::fill(done_.begin(), done_.end(), false);
        successes_ = 0;
        failures_ = 0;
    }

    // Ticks child `i` unless it has completed already, and counts what it
    // returned.
    void tick_pending(size_t i, int64_t &skipped) {
        // A child with a result is left alone until the whole node finishes. A skipped child is
        // not marked done: it is ticked again next time, and `skipped` is the caller's count for
        // the current tick only.
        if (done_[i]) return;
        const Status r = tick_child(i);
        if (r == S::Success) {
            done_[i] = true;
            ++successes_;
        } else if (r == S::Failure) {
            done_[i] = true;
            ++failures_;
        } else if (r == S::Skipped) {
            ++skipped;
        }
    }
};

// Ends as soon as one of two thresholds decides the outcome, checked after each child. Children
// later in the list may therefore not be ticked at all in the deciding tick. Both thresholds are
// read again on every tick, while the counts in ParallelBase carry over.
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
        // Both range checks come before mark_running and before any child is ticked, so an
        // impossible threshold raises without starting work.
        if (n < need_s)
            tick_value_error("success_count needs " + std::to_string(need_s) +
                             " successes but the node has only " + std::to_string(n) +
                             " children");
        if (n < need_f)
            tick_value_error("failure_count needs " + std::to_string(need_f) +
                             " failures but the node has only " + std::to_string(n) +
                             " children");
        mark_running();
        int64_t skipped = 0;
        for (size_t i = 0; i < count; ++i) {
            tick_pending(i, skipped);
            // Success is tested before failure. A negative success_count also lets skipped
            // children count: with 3 children and -1, need_s is 3, and two successes plus one skip
            // give SUCCESS. Written as a plain 3, the same results leave the node RUNNING, because
            // the skip does not count.
            if (successes_ >= need_s || (success_count < 0 && successes_ + skipped >= need_s)) {
                clear();
                reset_children();
                return S::Success;
            }
            // The first test fails the node once success is out of reach. With 4 children and
            // need_s = 3, the second failure leaves 4 - 2 = 2 possible successes, so the answer is
            // FAILURE even if failure_count is 4.
            if (n - failures_ < need_s || failures_ == need_f) {
                clear();
                reset_children();
                return S::Failure;
            }
        }
        // No threshold decided the outcome in this tick. The completed children stay recorded in
        // done_, and the next tick visits just the others.
        return skipped == n ? S::Skipped : S::Running;
    }
};

// Unlike ParallelNode it has no early exit: every pending child is ticked on each tick, and the
// result is decided only when none is left running.
class ParallelAllNode final : public ParallelBase {
    enum : size_t { kMaxFailures = 0 };

    Status tick() override {
        int64_t max_failures = 0;
        if (!read_int(kMaxFailures, max_failures)) port_unreadable(kMaxFailures);
        const size_t count = child_count();
        const int64_t n = signed_count(count);
        // The limit is the number of failures that fails the node: 1 means a single failure is
        // enough, and -1 means all children must fail.
        const int64_t limit = resolve_threshold(max_failures, n);
        if (n < limit)
            tick_value_error("max_failures allows " + std::to_string(limit) +
                             " failures but the node has only " + std::to_string(n) +
                             " children");
        mark_running();
        int64_t skipped = 0;
        for (size_t i = 0; i < count; ++i) tick_pending(i, skipped);
        // A completed child is no longer ticked and cannot be counted as skipped, so this holds
        // only when no child has completed yet.
        if (skipped == n) return S::Skipped;
        // A skip counts as finished for this tick. With 3 children, one success, one failure and
        // one skip add up to 3 and end the run; under a limit of 1 the result is FAILURE.
        if (successes_ + failures_ + skipped >= n) {
            reset_children();
            // Taken before clear(), which sets failures_ to 0.
            const Status result = failures_ >= limit ? S::Failure : S::Success;
            clear();
            return result;
        }
        return S::Running;
    }
};

// ---------------------------------------------------------------------------
// IfThenElse / WhileDoElse
// ---------------------------------------------------------------------------

void check_two_or_three(const Node &node) {
    // Called first in both ticks, before the node is marked RUNNING. The fixed child positions 1
    // and 2 used there depend on it.
    const size_t n = node.child_count();
    if (n != 2 && n != 3)
        node.tick_value_error("needs 2 or 3 children, has " + std::to_string(n));
}

// The condition is decided once per run: after it completes, branch_ holds the chosen child, and
// later ticks go directly to that child without ticking the condition again. WhileDoElseNode is
// the variant that checks it on every tick.
class IfThenElseNode final : public Node {
public:
    static constexpr bool kPlainMembers = true;

private:
    // Doubles as the child position, which is why 0, the condition's own position, can mean that
    // nothing is chosen.
    size_t branch_ = 0;  // 0: none chosen yet

    void on_halt() override { branch_ = 0; }

    Status tick() override {
        check_two_or_three(*this);
        mark_running();
        const size_t n = child_count();
        if (branch_ == 0) {
            const Status cond = tick_child(0);
            switch (cond) {
            case S::Running:
                return S::Running;
            case S::Success:
                branch_ = 1;
                break;
            case S::Failure:
                if (n == 3) {
                    branch_ = 2;
                    break;
                }
                // With two children there is no else branch, so the failed condition is the node's
                // result; branch_ is still 0 and the next tick starts with the condition.
                return S::Failure;
            default:
                tick_runtime_error("the condition child '" + clip(child(0)->name()) +
                                   "' returned SKIPPED");
            }
        }
        // Reached in the same tick that chose the branch, or directly on later ticks. Whatever the
        // branch returns other than RUNNING, SKIPPED included, ends the run and is passed on.
        const Status r = tick_child(branch_);
        if (r == S::Running) return S::Running;
        reset_children();
        branch_ = 0;
        return r;
    }
};

// Ticks the condition on every tick, also while a branch is running, so a change of its result
// switches branches in mid-run. No member is needed to remember the branch, because the other one
// is halted each time.
class WhileDoElseNode final : public Node {
public:
    static constexpr bool kPlainMembers = true;

private:
    Status tick() override {
        check_two_or_three(*this);
        mark_running();
        const size_t n = child_count();
        const Status cond = tick_child(0);
        Status r;
        switch (cond) {
        case S::Running:
            return S::Running;
        case S::Success:
            // The else branch may still be running from an earlier tick in which the condition
            // failed; it is stopped before the body is ticked so that the two do not overlap.
            if (n == 3) halt_and_reset_child(2);
            r = tick_child(1);
            break;
        case S::Failure:
            if (n == 3) {
                halt_and_reset_child(1);
                r = tick_child(2);
            } else {
                // No else branch: the FAILURE goes through reset_children below, which also covers
                // a body started while the condition still held.
                r = S::Failure;
            }
            break;
        default:
            tick_runtime_error("the condition child '" + clip(child(0)->name()) +
                               "' returned SKIPPED");
        }
        if (r == S::Running) return S::Running;
        reset_children();
        return r;
    }
};

// ---------------------------------------------------------------------------
// Switch2 ... Switch6
// ---------------------------------------------------------------------------

// An optional '-' and decimal digits only, in the signed 32-bit range.
bool parse_whole_int(std::string_view s, int64_t &out) {
    // The size comparison rejects text with blanks around it, so " 5" does not count as a whole
    // number here.
    return trim_ws(s).size() == s.size() && parse_int32(s, out);
}

// Moves i past a run of digits and tells whether there was at least one; i is left at the first
// character that is not a digit.
bool all_digits(std::string_view s, size_t &i) {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
}

// An optional '-', digits, an optional fraction ('.' and digits) and an
// optional exponent ('e' or 'E', an optional sign, digits). No spaces and no
// leading '+'.
bool parse_decimal(std::string_view s, double &out) {
    // The form is checked by hand first because std::from_chars accepts more, such as "inf",
    // "nan", ".5" and "5.". "-1.5e3" passes and gives -1500.
    size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    if (!all_digits(s, i)) return false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!all_digits(s, i)) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        if (!all_digits(s, i)) return false;
    }
    if (i != s.size()) return false;
    double v = 0;
    // Text of the right form can still fail here: "1e999" does not fit a double. `out` is written
    // only on success.
    const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    if (res.ec != std::errc() || res.ptr != s.data() + s.size() || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

// Tries the cheapest and strictest comparison first: same text, then equal integers, then
// decimals. "7" matches "07", and "1" matches "1.0", although the texts differ. Text that is not a
// number can match only exactly.
bool switch_texts_match(std::string_view a, std::string_view b) {
    if (a == b) return true;
    int64_t ia = 0, ib = 0;
    if (parse_whole_int(a, ia) && parse_whole_int(b, ib) && ia == ib) return true;
    // The tolerance is absolute, not relative to the values: "0.1" matches "0.10000001", but
    // "1e-8" also matches "2e-8".
    double da = 0, db = 0;
    if (parse_decimal(a, da) && parse_decimal(b, db) && std::fabs(da - db) <= 1.1920929e-7)
        return true;
    return false;
}

// The largest size_t, which cannot be a real child position. 0 would not do, since it is the first
// case's child.
constexpr size_t kNoChild = static_cast<size_t>(-1);

// Chooses a child anew on every tick by comparing the variable with each case. Child i - 1 belongs
// to port case_i, and the last child, at position N, is the default. running_ remembers which
// child was left RUNNING so that it can be halted when the choice changes.
template <size_t N>
class SwitchNode final : public Node {
    // Port 0 is `variable`, ports 1..N are `case_1` .. `case_N`.
    size_t running_ = kNoChild;
    // Two buffers are needed: the variable's text may live in the first while the cases are read
    // one after another into the second. With a shared buffer, reading a case would overwrite the
    // variable.
    std::string variable_scratch_;
    std::string case_scratch_;

    void on_halt() override { running_ = kNoChild; }

    Status tick() override {
        const size_t n = child_count();
        if (n != N + 1)
            tick_value_error("needs " + std::to_string(N + 1) + " children (" +
                             std::to_string(N) + " cases and a default), has " +
                             std::to_string(n));
        // Starts at the default and stays there if the variable cannot be read or nothing matches.
        // An unreadable case is passed over, and the first match wins: with N = 3, a match on
        // case_2 selects child 1, no match selects child 3.
        size_t selected = N;
        if (const std::string *var = read_string(0, variable_scratch_)) {
            for (size_t i = 1; i <= N; ++i) {
                const std::string *c = read_string(i, case_scratch_);
                if (c && switch_texts_match(*var, *c)) {
                    selected = i - 1;
                    break;
                }
            }
        }
        // Comes before the new child's tick, so the child chosen earlier has stopped by the time
        // the other one starts.
        if (running_ != kNoChild && running_ != selected) halt_and_reset_child(running_);
        const Status r = tick_child(selected);
        if (r == S::Skipped) {
            running_ = kNoChild;
            return S::Skipped;
        }
        if (r == S::Running) {
            running_ = selected;
            return S::Running;
        }
        reset_children();
        running_ = kNoChild;
        return r;
    }
};

// ---------------------------------------------------------------------------
// TryCatch
// ---------------------------------------------------------------------------

class TryCatchNode final : public Node {
public:
    static constexpr bool kPlainMembers = true;

private:
    enum : size_t { kCatchOnHalt = 0 };
    size_t pos_ = 0;
    size_t skipped_ = 0;
    bool catching_ = false;

    // One tick of the catch child, used both in the tick where a try child fails and in later
    // ticks while catching. The catch child's own result is not passed on: once it is no longer
    // RUNNING, the node answers FAILURE.
    Status catch_step() {
        const Status r = tick_child(child_count() - 1);
        if (r == S::Running) return S::Running;
        reset_children();
        pos_ = 0;
        catching_ = false;
        return S::Failure;
    }

    Status tick() override {
        if (status() == S::Idle) {
            // pos_ needs no reset here, since each completed result and each halt already sets it
            // back to 0.
            skipped_ = 0;
            catching_ = false;
        }
        mark_running();
        if (catching_) return catch_step();
        const size_t last = child_count() - 1;  // the catch child
        while (pos_ < last) {
            const Status r = tick_child(pos_);
            switch (r) {
            case S::Running:
                return S::Running;
            case S::Failure:
                // Resets the try children before the catch child runs. catching_ is set before
                // catch_step() so that, if the catch child returns RUNNING, the next tick goes
                // back to it instead of starting the try block again.
                reset_children();
                pos_ = 0;
                catching_ = true;
                return catch_step();
            case S::Success:
                ++pos_;
                break;
            case S::Skipped:
                ++pos_;
                ++skipped_;
                break;
            default:
                break;
            }
        }
        reset_children();
        // Compared with the number of try children, not of all children: with 3 children, `last`
        // is 2 and two skips give SKIPPED.
        const Status result = skipped_ == last ? S::Skipped : S::Success;
        pos_ = 0;
        skipped_ = 0;
        return result;
    }

    void on_halt() override {
        bool catch_on_halt = false;
        if (!read_bool(kCatchOnHalt, catch_on_halt)) catch_on_halt = false;
        // A node that is IDLE has nothing to clean up after, and one already catching has started
        // its catch child, so neither runs it from here.
        if (catch_on_halt && !catching_ && status() != S::Idle) {
            const size_t last = child_count() - 1;
            for (size_t i = 0; i < last; ++i) halt_and_reset_child(i);
            // The halt gives the catch child exactly one tick. If that is not enough it is
            // stopped, because the node is about to forget that it was running.
            if (tick_child(last) == S::Running) halt_and_reset_child(last);
        }
        pos_ = 0;
        skipped_ = 0;
        catching_ = false;
        // The base class then resets all children.
    }
};

// ---------------------------------------------------------------------------
// Decorators
// ---------------------------------------------------------------------------

class KeepRunningUntilFailureNode final : public Node {
public:
    static constexpr bool kPlainMembers = true;

private:
    // SUCCESS and SKIPPED from the child both turn into RUNNING, so only a FAILURE, or a halt from
    // outside, ends this node.
    Status tick() override {
        mark_running();
        const Status r = tick_child(0);
        // A completed child is reset after this execution and ticked again at
        // the next tree tick.
        return r == S::Failure ? S::Failure : S::Running;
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
    static constexpr Status kDecisive = kCounted == S::Success ? S::Failure : S::Success;
    enum : size_t { kLimit = 0 };
    // Kept between ticks, both while the child is RUNNING and after a yield, so one run of the
    // loop can stretch over many ticks.
    int64_t count_ = 0;

    void on_halt() override { count_ = 0; }

    Status tick() override {
        int64_t limit = 0;
        if (!read_int(kLimit, limit)) port_unreadable(kLimit);
        mark_running();
        // With a limit of 0, or a negative one other than -1, the body does not run: the node
        // returns kCounted without ticking the child.
        while (count_ < limit || limit == -1) {
            const bool was_idle = child(0)->status() == S::Idle;
            const Status r = tick_child(0);
            if (r == S::Running) return S::Running;
            // Done before the result is examined, so that every round, and any later run, starts
            // the child from IDLE.
            reset_child(0);
            if (r == kDecisive) {
                count_ = 0;
                return r;
            }
            if (r != kCounted) return S::Skipped;  // SKIPPED: the count is kept
            ++count_;
            if (kRereadLimit) {
                // Read into a separate variable so that a failed read cannot disturb `limit`.
                int64_t again = 0;
                if (read_int(kLimit, again)) limit = again;
            }
            // Yields between rounds if the child started and finished within this tick. Repeat
            // with 3 cycles and an instantly succeeding child returns RUNNING at counts 1 and 2,
            // then leaves the loop at 3 with SUCCESS. A child that was already running starts its
            // next round in the same tick.
            if (was_idle && (count_ < limit || limit == -1)) {
                request_yield();
                return S::Running;
            }
        }
        count_ = 0;
        return kCounted;
    }
};

using RepeatNode = CountingLoopNode<S::Success, false>;
using RetryUntilSuccessfulNode = CountingLoopNode<S::Failure, true>;

// Latches the child's first completed result for as long as the node object lives. A halt before
// that point leaves done_ false, so the child gets another run later.
class RunOnceNode final : public Node {
public:
    static constexpr bool kPlainMembers = true;

private:
    enum : size_t { kThenSkip = 0 };
    // Neither flag is cleared by a halt or a reset of the tree.
    bool done_ = false;
    Status result_ = S::Success;

    Status tick() override {
        bool then_skip = true;
        if (!read_bool(kThenSkip, then_skip)) then_skip = true;
        // Answered before mark_running(), without touching the child. An unreadable then_skip
        // counts as true and gives SKIPPED.
        if (done_) return then_skip ? S::Skipped : result_;
        mark_running();
        const Status r = tick_child(0);
        // A RUNNING child latches nothing and is simply ticked again next time.
        if (is_completed(r)) {
            done_ = true;
            result_ = r;
            reset_child(0);
        }
        return r;
    }
};

class DelayNode final : public Node {
public:
    static constexpr bool kPlainMembers = true;

private:
    enum : size_t { kDelayMsec = 0 };
    // While set, start_ and delay_ belong to the current run. Both are taken at activation, so a
    // port value that changes during the wait has no effect until the next activation.
    bool active_ = false;
    int64_t start_ = 0;
    int64_t delay_ = 0;

    void on_halt() override { active_ = false; }

    Status tick() override {
        int64_t value = 0;
        if (!read_int(kDelayMsec, value)) port_unreadable(kDelayMsec);
        const int64_t now = now_ms();
        if (!active_) {
            active_ = true;
            start_ = now;
            delay_ = value;
            mark_running();
        }
        // With a start at 1000 and a delay of 250, a tick at 1249 still waits and one at 1250
        // ticks the child. start_ does not move afterwards, so a child that stays RUNNING is
        // ticked on each later tick without a new wait.
        if (now - start_ < delay_) return S::Running;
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
        const int64_t now = now_ms();
        if (!active_) {
            active_ = true;
            start_ = now;
            limit_ = value;
            mark_running();
        }
        // Checked before the child is ticked, so a child that would have finished in this very
        // tick is still halted. With a start at 500 and a limit of 100, the child is ticked at 599
        // and halted at 600. In the activating tick the elapsed time is 0, so any positive limit
        // gives the child at least one tick.
        if (limit_ > 0 && now - start_ >= limit_) {
            halt_and_reset_child(0);
            active_ = false;
            return S::Failure;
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
    // Tells whether start_ and duration_ are valid. Success does not clear it, which does no harm:
    // the wait is resumed only if the stored status is RUNNING as well, and a tick from IDLE
    // overwrites both values.
    bool started_ = false;
    int64_t start_ = 0;
    int64_t duration_ = 0;

    void on_halt() override { started_ = false; }

    Status tick() override {
        const Status stored = status();
        if (stored == S::Success) return S::Success;  // not reset by its parent
        if (stored == S::Running && started_)
            return now_ms() - start_ >= duration_ ? S::Success : S::Running;
        int64_t value = 0;
        if (!read_int(kMsec, value)) port_unreadable(kMsec);
        start_ = now_ms();
        duration_ = value;
        started_ = true;
        return value == 0 ? S::Success : S::Running;
    }
};

// The parallel nodes are left out of the plain-member kinds because their base holds a
// std::vector, which owns memory that must be released.
static_assert(has_plain_members<SleepNode>::value && has_plain_members<RepeatNode>::value &&
              !has_plain_members<ParallelNode>::value);

PortSpec required(std::string name, PortType type) {
    return PortSpec{std::move(name), type, false, std::string()};
}

// Defaults are written as text whatever the port's type, such as "-1" for an Int and "false" for a
// Bool.
PortSpec with_default(std::string name, PortType type, const char *text) {
    return PortSpec{std::move(name), type, true, text};
}

// The order of the push_back calls matters: SwitchNode reads its ports by number, with the
// variable at 0 and case_i at i.
template <size_t N>
KindSpec switch_spec() {
    KindSpec spec{"Switch" + std::to_string(N), Category::Control, 1, -1, {}, maker<SwitchNode<N>>()};
    spec.ports.push_back(required("variable", PortType::String));
    for (size_t i = 1; i <= N; ++i)
        spec.ports.push_back(required("case_" + std::to_string(i), PortType::String));
    return spec;
}

}  // namespace

// Ports are listed in the order of each class's enum, since ticks address them by position:
// success_count comes first because kSuccessCount is 0. Swapping two entries would still compile
// but exchange their meaning.
void register_builtin_nodes_b(KindTable &t) {
    // Controls
    t.add(KindSpec{"SequenceWithMemory", Category::Control, 1, -1, {},
                   maker<SequenceWithMemoryNode>()});
    t.add(KindSpec{"ReactiveSequence", Category::Control, 1, -1, {}, maker<ReactiveNode<true>>()});
    t.add(KindSpec{"ReactiveFallback", Category::Control, 1, -1, {}, maker<ReactiveNode<false>>()});
    // By default all children must succeed, and a single failure fails the node.
    t.add(KindSpec{"Parallel", Category::Control, 1, -1,
                   {with_default("success_count", PortType::Int, "-1"),
                    with_default("failure_count", PortType::Int, "1")},
                   maker<ParallelNode>()});
    t.add(KindSpec{"ParallelAll", Category::Control, 1, -1,
                   {with_default("max_failures", PortType::Int, "1")},
                   maker<ParallelAllNode>()});
    // The 2-or-3 children rule of these two is checked when they are ticked.
    t.add(KindSpec{"IfThenElse", Category::Control, 1, -1, {}, maker<IfThenElseNode>()});
    t.add(KindSpec{"WhileDoElse", Category::Control, 1, -1, {}, maker<WhileDoElseNode>()});
    t.add(switch_spec<2>());
    t.add(switch_spec<3>());
    t.add(switch_spec<4>());
    t.add(switch_spec<5>());
    t.add(switch_spec<6>());
    // The minimum of 2 guarantees a catch child and at least one try child; TryCatchNode computes
    // child_count() - 1 without checking for an empty list.
    t.add(KindSpec{"TryCatch", Category::Control, 2, -1,
                   {with_default("catch_on_halt", PortType::Bool, "false")},
                   maker<TryCatchNode>()});

    // Decorators
    t.add(KindSpec{"KeepRunningUntilFailure", Category::Decorator, 1, 1, {},
                   maker<KeepRunningUntilFailureNode>()});
    t.add(KindSpec{"Repeat", Category::Decorator, 1, 1, {required("num_cycles", PortType::Int)},
                   maker<RepeatNode>()});
    t.add(KindSpec{"RetryUntilSuccessful", Category::Decorator, 1, 1,
                   {required("num_attempts", PortType::Int)}, maker<RetryUntilSuccessfulNode>()});
    t.add(KindSpec{"RunOnce", Category::Decorator, 1, 1,
                   {with_default("then_skip", PortType::Bool, "true")}, maker<RunOnceNode>()});
    t.add(KindSpec{"Delay", Category::Decorator, 1, 1,
                   {required("delay_msec", PortType::Unsigned)}, maker<DelayNode>()});
    t.add(KindSpec{"Timeout", Category::Decorator, 1, 1, {required("msec", PortType::Unsigned)},
                   maker<TimeoutNode>()});

    // Leaves
    t.add(KindSpec{"Sleep", Category::Leaf, 0, 0, {required("msec", PortType::Unsigned)},
                   maker<SleepNode>()});
}

}  // namespace veltrax::core
