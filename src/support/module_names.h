// The Python-level names of veltrax's modules that C++ code imports or looks
// up: every edge between the extension modules that runs through the
// interpreter's import system is named here, with who imports what and why.
#pragma once

#include <cstddef>

namespace veltrax::modules {

// The core: step_node hands on its status, node, configuration and factory
// names and registerNodeType; basic_nodes, modifier_nodes and predicate_nodes
// take NodeStatus and TreeNode (support/nodes/node_library.cpp); every engine takes
// BehaviorTreeFactory and, where its operations need them, NodeStatus and
// TreeNode (support/engine/common.cpp, process_engine.cpp).
inline constexpr char kCore[] = "veltrax.core";

// The node base classes: the node library modules derive from them (flow_nodes
// also takes the core's names through it), and every engine takes
// SimpleStepNode to check the classes registered with it.
inline constexpr char kStepNode[] = "veltrax.nodes.step_node";

// worker_engine runs a SerialEngine in every worker thread, process_engine one
// in every child process.
inline constexpr char kSerialEngine[] = "veltrax.engine.serial_engine";

// process_loop_engine runs a LoopEngine in every child process.
inline constexpr char kLoopEngine[] = "veltrax.engine.loop_engine";

// worker_engine itself: its agent demonstration's ticks read the module's
// namespace at call time.
inline constexpr char kWorkerEngine[] = "veltrax.engine.worker_engine";

// The engine package: the registry of every engine module's engines
// (support/engine/registry.cpp) is kept there, shared by all of them.
inline constexpr char kEnginePackage[] = "veltrax.engine";

// A module's name followed by `suffix`, as a constant: for the names of
// types made from a PyType_Spec, which are the module's name and the type's.
template <std::size_t N>
struct Joined {
    char text[N];
    constexpr operator const char *() const { return text; }
};

template <std::size_t A, std::size_t B>
constexpr Joined<A + B - 1> joined(const char (&module)[A], const char (&suffix)[B]) {
    Joined<A + B - 1> out{};
    for (std::size_t i = 0; i + 1 < A; ++i) out.text[i] = module[i];
    for (std::size_t i = 0; i < B; ++i) out.text[A - 1 + i] = suffix[i];
    return out;
}

}  // namespace veltrax::modules
