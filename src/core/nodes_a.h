// Built-in node classes the loader needs to know by type.
#pragma once

#include "core/node.h"

namespace veltrax::core {

// <SubTree>: its single child is the root of the included tree instance.
class SubTreeNode final : public Node {
public:
    static constexpr bool kPlainMembers = true;
    Status tick() override;
};

Node *make_subtree_node(Arena &a);

}  // namespace veltrax::core
