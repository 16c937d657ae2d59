// What the files of the built-in nodes share, and the one built-in node the
// loader makes by itself (SubTree).
//
// Each family file (sequences, parallel, branching, try_catch, decorators,
// timed, leaves) defines its nodes and adds their kinds to the table in its
// add_*_kinds function; register_builtin_nodes (registry.cpp) calls them all.
#pragma once

#include <string>
#include <utility>

#include "core/node.h"

namespace veltrax::core {

// <SubTree>: its single child is the root of the included tree instance
// (decorators.cpp).
class SubTreeNode final : public Node {
public:
    static constexpr bool kPlainMembers = true;
    Status tick() override;
};

Node *make_subtree_node(Arena &hot, Arena &cold);

// The kinds of each family, added to the built-in table.
void add_sequence_kinds(NodeKindTable &t);
void add_parallel_kinds(NodeKindTable &t);
void add_branching_kinds(NodeKindTable &t);
void add_try_catch_kinds(NodeKindTable &t);
void add_decorator_kinds(NodeKindTable &t);
void add_timed_kinds(NodeKindTable &t);
void add_leaf_kinds(NodeKindTable &t);

// Port declarations of a kind: a required port, and one with a default
// (given as the text an attribute would hold).
inline PortSpec required_port(std::string name, PortType type) {
    return PortSpec{std::move(name), type, false, std::string()};
}
inline PortSpec port_with_default(std::string name, PortType type, const char *text) {
    return PortSpec{std::move(name), type, true, text};
}

}  // namespace veltrax::core
