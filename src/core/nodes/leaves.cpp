// Leaves: AlwaysSuccess, AlwaysFailure, SetBlackboard, UnsetBlackboard (the
// timed leaf, Sleep, is with the timed nodes). No children, no halt of their
// own, no memory between ticks.
//
// AlwaysSuccess / AlwaysFailure: SUCCESS / FAILURE on every tick; a parent
// answers them from the child's tag without reading the node.
//
// SetBlackboard (value: generic, output_key: generic; both required) writes
// `value` into the entry named by output_key and returns SUCCESS.
//   output_key is read as text: a literal names the target key itself, a
//   `{x}` gives x's content as the name; the name may begin with '@' (the
//   root blackboard). A literal target is resolved once, at build.
//   value: a `{src}` reference gives the object src holds (the same object,
//   no copy; `{=}` is not special here); any other text is stored as a str,
//   made once at build.
//   Absent or unreadable output_key, absent value, missing src: ValueError
//   naming node and port.
//
// UnsetBlackboard (key: string, required) removes the entry of exactly that
// name from the node's own blackboard, if it is there (no remapping, no '@',
// no parent), and returns SUCCESS. An unreadable key is a ValueError.

#include "core/blackboard.h"
#include "core/error.h"
#include "core/node.h"
#include "core/nodes/builtin.h"

namespace veltrax::core {
namespace {

template <Status Result>
class ConstantLeaf final : public Node {
public:
    static constexpr bool kPlainMembers = true;
    static constexpr bool kAnsweredByParent = true;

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
        if (v.source == Port::Source::Literal) {
            literal_ = PyUnicode_DecodeUTF8(v.text.data(), Py_ssize_t(v.text.size()),
                                            "surrogateescape");
            if (!literal_) propagate_python_error();
        }
        const Port &k = port(1);
        if (k.source == Port::Source::Literal) target_ = blackboard()->resolve(k.text, true);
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
        switch (v.source) {
        case Port::Source::Absent: port_unreadable(0);
        case Port::Source::Literal: value = literal_; break;
        case Port::Source::Reference:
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
        if (port(0).source == Port::Source::Literal) slot_ = blackboard()->own(port(0).text, true);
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

void add_leaf_kinds(NodeKindTable &t) {
    // One row per kind: name, category, children (min, max; -1: any), ports, maker.
    // clang-format off
    t.add(NodeKindSpec{"AlwaysSuccess", Category::Leaf, 0, 0, {}, maker<ConstantLeaf<Status::Success>>()});
    t.add(NodeKindSpec{"AlwaysFailure", Category::Leaf, 0, 0, {}, maker<ConstantLeaf<Status::Failure>>()});
    t.add(NodeKindSpec{"SetBlackboard", Category::Leaf, 0, 0,
                       {PortSpec{"value", PortType::Generic, false, ""},
                        PortSpec{"output_key", PortType::Generic, false, ""}},
                       maker<SetBlackboardNode>()});
    t.add(NodeKindSpec{"UnsetBlackboard", Category::Leaf, 0, 0,
                       {PortSpec{"key", PortType::String, false, ""}}, maker<UnsetBlackboardNode>()});
    // clang-format on
}

}  // namespace veltrax::core
