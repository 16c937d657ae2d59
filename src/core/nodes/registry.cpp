// The table of built-in node kinds, and the names reserved for features this
// core does not have.
#include "core/nodes/builtin.h"

namespace veltrax::core {

// Kinds do not register themselves: a new family stays out of the table until its add function is
// called here.
void register_builtin_nodes(NodeKindTable &t) {
    add_sequence_kinds(t);
    add_parallel_kinds(t);
    add_branching_kinds(t);
    add_try_catch_kinds(t);
    add_decorator_kinds(t);
    add_timed_kinds(t);
    add_leaf_kinds(t);
}

const NodeKindTable &builtin_kinds() {
    // Built once, on the first call, even when threads race; later calls return the same table.
    static const NodeKindTable table = [] {
        NodeKindTable t;
        register_builtin_nodes(t);
        return t;
    }();
    return table;
}

const char *reserved_kind_feature(std::string_view name) {
    // The emptiness test must precede name[0]. A reserved name with another first letter must
    // extend this test, or it returns null here, as "Inverter" does.
    if (name.empty() || (name[0] != 'S' && name[0] != 'P' && name[0] != 'L' && name[0] != 'W'))
        return nullptr;
    if (name == "Script" || name == "ScriptCondition" || name == "Precondition")
        return "the scripting language";
    if (name == "LoopInt" || name == "LoopBool" || name == "LoopDouble" || name == "LoopString")
        return "blackboard queues";
    if (name == "WasEntryUpdated" || name == "SkipUnlessUpdated" || name == "WaitValueUpdate")
        return "entry update tracking";
    // "Sequence" passes the letter test but matches no name.
    return nullptr;
}

}  // namespace veltrax::core
