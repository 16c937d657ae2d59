// TryCatch (catch_on_halt: bool = false; at least 2 children, checked at
// build): children 0 ... n-2 are the try block, the last child is the catch
// child. It remembers its position in the try block, how many try children
// were skipped, and whether it is catching. Every tick marks it RUNNING; a
// tick while IDLE starts with no skips and not catching.
//
// In the try block, from the remembered position:
//   child RUNNING -> RUNNING
//   child SUCCESS -> on to the next child
//   child SKIPPED -> on to the next child, counted as skipped
//   child FAILURE -> reset all children, position back to 0, start catching
//                    and tick the catch child in the same tick
// After the try block: reset all children, position and skips back to 0;
// SKIPPED when every try child was skipped, SUCCESS otherwise.
// While catching: the catch child RUNNING -> RUNNING; any other result
// (SKIPPED included) -> reset all children, stop catching, FAILURE.
//
// Halt: when catch_on_halt reads true (unreadable counts as false), the node
// is not catching and not IDLE, it first halts-and-resets the try children in
// order, ticks the catch child once and halts-and-resets it if it returned
// RUNNING. Then it forgets its position, skips and catching; the children are
// reset.

#include "core/node.h"
#include "core/nodes/builtin.h"

namespace veltrax::core {
namespace {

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

    Status catch_step() {
        const Status r = tick_child(child_count() - 1);
        if (r == Status::Running) return Status::Running;
        reset_children();
        pos_ = 0;
        catching_ = false;
        return Status::Failure;
    }

    Status tick() override {
        if (status() == Status::Idle) {
            skipped_ = 0;
            catching_ = false;
        }
        mark_running();
        if (catching_) return catch_step();
        const size_t last = child_count() - 1;  // the catch child
        while (pos_ < last) {
            const Status r = tick_child(pos_);
            switch (r) {
            case Status::Running: return Status::Running;
            case Status::Failure:
                reset_children();
                pos_ = 0;
                catching_ = true;
                return catch_step();
            case Status::Success: ++pos_; break;
            case Status::Skipped:
                ++pos_;
                ++skipped_;
                break;
            default: break;
            }
        }
        reset_children();
        const Status result = skipped_ == last ? Status::Skipped : Status::Success;
        pos_ = 0;
        skipped_ = 0;
        return result;
    }

    void on_halt() override {
        bool catch_on_halt = false;
        if (!read_bool(kCatchOnHalt, catch_on_halt)) catch_on_halt = false;
        if (catch_on_halt && !catching_ && status() != Status::Idle) {
            const size_t last = child_count() - 1;
            for (size_t i = 0; i < last; ++i) halt_and_reset_child(i);
            if (tick_child(last) == Status::Running) halt_and_reset_child(last);
        }
        pos_ = 0;
        skipped_ = 0;
        catching_ = false;
        // The base class then resets all children.
    }
};

}  // namespace

void add_try_catch_kinds(NodeKindTable &t) {
    // One row per kind: name, category, children (min, max; -1: any), ports, maker.
    // clang-format off
    t.add(NodeKindSpec{"TryCatch", Category::Control, 2, -1,
                       {port_with_default("catch_on_halt", PortType::Bool, "false")},
                       maker<TryCatchNode>()});
    // clang-format on
}

}  // namespace veltrax::core
