// A built tree: its nodes (depth-first pre-order), its blackboards and the
// Python objects the nodes need while ticking.
#pragma once

#include <Python.h>

#include <memory>
#include <string>
#include <vector>

#include "core/blackboard.h"
#include "core/node.h"

namespace veltrax::core {

// Nodes that hold Python references report them through this interface.
class PyRefHolder {
public:
    virtual ~PyRefHolder() = default;
    virtual int traverse_py(visitproc visit, void *arg) const = 0;
    virtual void clear_py() = 0;
};

// A node of the tree, in the tree's storage (not an owner).
struct NodePtr {
    Node *p;
    Node *get() const { return p; }
    Node *operator->() const { return p; }
    Node &operator*() const { return *p; }
};

// Lifetime: counted references (the tree object and every TreeNode object
// hold one); all counting happens under the GIL.
struct TreeCore {
    TreeCore() = default;
    TreeCore(const TreeCore &) = delete;
    TreeCore &operator=(const TreeCore &) = delete;
    ~TreeCore();

    int refs = 1;
    void retain() { ++refs; }
    void release() {
        if (--refs == 0) delete this;
    }

    // Storage. `node_store` holds what a tick reads, in document order, which
    // is the order a tick visits it in: each node followed by its child
    // block. `cold_store` holds the nodes a tick never reads (constant
    // leaves, answered from their parent's child block), `info_store` their
    // NodeInfo records (build-only data), both in document order too. The
    // tree runs the nodes' destructors; the arenas free the memory at once.
    Arena node_store;
    Arena cold_store;
    Arena info_store;
    std::vector<NodePtr> nodes;                          // depth-first pre-order
    std::vector<Node *> to_destroy;  // the nodes whose destructors do something
    Status root_status = Status::Idle;  // the root's status (others': in child blocks)
    std::vector<std::unique_ptr<std::string>> kind_names;  // one copy of each kind name in the tree
    Arena text_store;  // the nodes' names
    std::vector<std::unique_ptr<NodePorts>> port_data;  // the nodes' ports, for those that have any
    std::vector<std::unique_ptr<Blackboard>> blackboards;  // [0]: the root blackboard
    std::vector<PyRefHolder *> py_nodes;  // nodes holding Python references
    std::vector<PyObject *> callables;  // the simple actions' tick functions, one reference each
    std::vector<PyObject *> handles;  // every node's TreeNode, document order (references)
    // TreeNode objects the collector tracks (those given instance
    // attributes): the only ones a traversal need visit. Every TreeNode is
    // held through `handles`.
    std::vector<PyObject *> tracked_handles;
    Node *root = nullptr;
    TickContext ctx;
    Status last = Status::Idle;

    // Python references (TreeNode objects, callables, blackboard values) are
    // held while the tree object lives. When it goes away they are released
    // ("detached"); a TreeNode that outlives its tree still answers about the
    // node, but ticking is refused.
    bool attached = true;
    bool detach_pending = false;
    int busy = 0;
    unsigned long owner = 0;  // the thread using the tree while busy

    Blackboard *root_blackboard() const { return blackboards.front().get(); }

    // Entry points guard with this: it refuses a detached tree and defers a
    // detach requested while the tree is in use.
    struct Use {
        explicit Use(TreeCore &t);
        ~Use();
        TreeCore &t;
    };

    Status tick_once();
    void reset_all();

    int traverse(visitproc visit, void *arg) const;
    void detach();  // release every Python reference (deferred while busy)

private:
    void do_detach();
};

}  // namespace veltrax::core
