// Branching controls: IfThenElse, WhileDoElse, Switch2 ... Switch6. No yields.
//
// IfThenElse (2 or 3 children: condition, then, optional else; the count is
// checked on every tick, a wrong one is a ValueError). Marks RUNNING, then
// ticks the condition once per activation: it remembers the chosen branch.
//   condition RUNNING -> RUNNING (ticked again next time)
//   condition SUCCESS -> branch 1; FAILURE -> branch 2, or FAILURE at once
//                        without an else child
//   condition SKIPPED -> RuntimeError naming the node and the condition
//   branch RUNNING -> RUNNING (the condition is not ticked again in this
//   activation); any other result -> reset all children, forget the branch,
//   return it (SKIPPED included).
//   Halt: forgets the branch.
//
// WhileDoElse (2 or 3 children, checked likewise; no memory). Marks RUNNING
// and ticks the condition on every tick:
//   condition RUNNING -> RUNNING
//   condition SUCCESS -> halt-and-reset the else child, tick child 1
//   condition FAILURE -> halt-and-reset child 1 and tick the else child, or
//                        FAILURE without one
//   condition SKIPPED -> RuntimeError (nothing is halted first)
//   then RUNNING -> RUNNING; any other result -> reset all children, return it.
//
// SwitchN (variable: string, case_1 ... case_N: string; N cases and a default
// child, N + 1 children checked on every tick; never marks itself RUNNING).
//   The selected child is the first case whose readable text matches the
//   readable variable, else the default (last) child; unreadable texts are
//   passed over, never an error. Texts match when equal, when both are whole
//   32-bit integers of one value, or when both are decimal numbers within
//   1.1920929e-7 of each other ("1" matches "01" and "1.0").
//   A remembered running child other than the selected one is
//   halted-and-reset before the selected child is ticked:
//   SKIPPED -> forget the running child (not reset), SKIPPED
//   RUNNING -> remember it, RUNNING
//   completed -> reset all children, forget the running child, return it.
//   Halt: forgets the running child.

#include "core/convert.h"
#include "core/node.h"
#include "core/nodes/builtin.h"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>

namespace veltrax::core {
namespace {

// ---------------------------------------------------------------------------
// IfThenElse / WhileDoElse
// ---------------------------------------------------------------------------

void check_two_or_three(const Node &node) {
    const size_t n = node.child_count();
    if (n != 2 && n != 3) node.tick_value_error("needs 2 or 3 children, has " + std::to_string(n));
}

class IfThenElseNode final : public Node {
public:
    static constexpr bool kPlainMembers = true;

private:
    size_t branch_ = 0;  // 0: none chosen yet

    void on_halt() override { branch_ = 0; }

    Status tick() override {
        check_two_or_three(*this);
        mark_running();
        const size_t n = child_count();
        if (branch_ == 0) {
            const Status cond = tick_child(0);
            switch (cond) {
            case Status::Running: return Status::Running;
            case Status::Success: branch_ = 1; break;
            case Status::Failure:
                if (n == 3) {
                    branch_ = 2;
                    break;
                }
                return Status::Failure;
            default:
                tick_runtime_error("the condition child '" + clip(child(0)->name()) +
                                   "' returned SKIPPED");
            }
        }
        const Status r = tick_child(branch_);
        if (r == Status::Running) return Status::Running;
        reset_children();
        branch_ = 0;
        return r;
    }
};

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
        case Status::Running: return Status::Running;
        case Status::Success:
            if (n == 3) halt_and_reset_child(2);
            r = tick_child(1);
            break;
        case Status::Failure:
            if (n == 3) {
                halt_and_reset_child(1);
                r = tick_child(2);
            } else {
                r = Status::Failure;
            }
            break;
        default:
            tick_runtime_error("the condition child '" + clip(child(0)->name()) +
                               "' returned SKIPPED");
        }
        if (r == Status::Running) return Status::Running;
        reset_children();
        return r;
    }
};

// ---------------------------------------------------------------------------
// Switch2 ... Switch6
// ---------------------------------------------------------------------------

// An optional '-' and decimal digits only, in the signed 32-bit range.
bool parse_whole_int(std::string_view s, int64_t &out) {
    return trim_ws(s).size() == s.size() && parse_int32(s, out);
}

bool all_digits(std::string_view s, size_t &i) {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
}

// An optional '-', digits, an optional fraction ('.' and digits) and an
// optional exponent ('e' or 'E', an optional sign, digits). No spaces and no
// leading '+'.
bool parse_decimal(std::string_view s, double &out) {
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
    const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    if (res.ec != std::errc() || res.ptr != s.data() + s.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool switch_texts_match(std::string_view a, std::string_view b) {
    if (a == b) return true;
    int64_t ia = 0, ib = 0;
    if (parse_whole_int(a, ia) && parse_whole_int(b, ib) && ia == ib) return true;
    double da = 0, db = 0;
    if (parse_decimal(a, da) && parse_decimal(b, db) && std::fabs(da - db) <= 1.1920929e-7)
        return true;
    return false;
}

constexpr size_t kNoChild = static_cast<size_t>(-1);

template <size_t N>
class SwitchNode final : public Node {
    // Port 0 is `variable`, ports 1..N are `case_1` .. `case_N`.
    size_t running_ = kNoChild;
    std::string variable_scratch_;
    std::string case_scratch_;

    void on_halt() override { running_ = kNoChild; }

    Status tick() override {
        const size_t n = child_count();
        if (n != N + 1)
            tick_value_error("needs " + std::to_string(N + 1) + " children (" + std::to_string(N) +
                             " cases and a default), has " + std::to_string(n));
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
        if (running_ != kNoChild && running_ != selected) halt_and_reset_child(running_);
        const Status r = tick_child(selected);
        if (r == Status::Skipped) {
            running_ = kNoChild;
            return Status::Skipped;
        }
        if (r == Status::Running) {
            running_ = selected;
            return Status::Running;
        }
        reset_children();
        running_ = kNoChild;
        return r;
    }
};

template <size_t N>
NodeKindSpec switch_spec() {
    NodeKindSpec spec{"Switch" + std::to_string(N), Category::Control, 1, -1, {},
                      maker<SwitchNode<N>>()};
    spec.ports.push_back(required_port("variable", PortType::String));
    for (size_t i = 1; i <= N; ++i)
        spec.ports.push_back(required_port("case_" + std::to_string(i), PortType::String));
    return spec;
}

}  // namespace

void add_branching_kinds(NodeKindTable &t) {
    // One row per kind: name, category, children (min, max; -1: any), ports, maker.
    // clang-format off
    // The 2-or-3 children rule of these two is checked when they are ticked.
    t.add(NodeKindSpec{"IfThenElse", Category::Control, 1, -1, {}, maker<IfThenElseNode>()});
    t.add(NodeKindSpec{"WhileDoElse", Category::Control, 1, -1, {}, maker<WhileDoElseNode>()});
    t.add(switch_spec<2>());
    t.add(switch_spec<3>());
    t.add(switch_spec<4>());
    t.add(switch_spec<5>());
    t.add(switch_spec<6>());
    // clang-format on
}

}  // namespace veltrax::core
