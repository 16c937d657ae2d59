// A built tree: its nodes (depth-first pre-order), its blackboards and the
// Python objects the nodes need while ticking.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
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

struct TreeCore;

// Tells, after each pass of a tickOnce from the second on, whether the pass
// only repeats an earlier pass of the same call: the stored statuses, the
// built-in nodes' memories and the blackboards are as they were after that
// pass, and no Python node was ticked since.
//
// The state is read as 64-bit words: the tree's node storage (the nodes with
// their members, and their children's statuses), the memory nodes keep
// outside it, the root's status and the blackboards' count of changes. The
// words after the last pass are kept. A pass finds its changes by comparing
// against them, folds each into a fingerprint of the state and records the
// word's earlier value. When the fingerprint is that of an earlier pass, the
// earlier values recorded since then give that pass's words, which are
// compared with the current ones: a repeat is found only when every word is
// equal. The passes compared against (the window) are those from the last
// pass that ticked a Python node on, or from the pass at which the recorded
// changes outgrew their bound in a long call.
class RepeatCheck {
public:
    // Takes the state after the first pass of a call.
    void start(const TreeCore &tree);
    // Takes the state after the next pass, which ticked a Python node when
    // `python`; true when it repeats an earlier pass.
    bool after_pass(const TreeCore &tree, bool python);
    // How many calls have started so far (a tickOnce of the tree from Python
    // code run during another's passes starts one too).
    uint64_t starts() const { return starts_; }

private:
    struct Change {
        uint32_t word;
        uint64_t before;
    };
    struct Seen {
        uint64_t print;
        uint32_t pass;   // index in `marks_`
        uint32_t round;  // the entry counts while it equals `round_`
    };

    void read_ranges(const TreeCore &tree);
    template <class F>
    void for_each_range(const TreeCore &tree, F &&f) const;
    void compare(const char *bytes, size_t n, size_t first_word);
    void change(size_t word, uint64_t value);
    void begin_window();
    bool same_as(uint32_t pass);
    Seen &slot_for(uint64_t print);
    void remember(uint64_t print, uint32_t pass);

    uint64_t starts_ = 0;
    const TreeCore *ranges_of_ = nullptr;   // the tree `outside_` was read from
    std::vector<std::pair<const void *, size_t>> outside_;   // nodes' outside memory
    std::vector<uint64_t> words_;   // the state after the last pass
    uint64_t print_ = 0;            // its fingerprint
    std::vector<Change> changes_;   // since the window's first pass, in order
    std::vector<uint32_t> marks_;   // changes_.size() after each pass of the window
    std::vector<Seen> seen_;        // fingerprints of the window's passes (open addressing)
    size_t seen_count_ = 0;
    uint32_t round_ = 0;
    std::vector<Change> scratch_;   // for same_as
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
    RepeatCheck repeats;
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

    // Passes a tickOnce makes at most.
    static constexpr unsigned kMaxPasses = 10000;

    int traverse(visitproc visit, void *arg) const;
    void detach();  // release every Python reference (deferred while busy)

private:
    Status pass_again();
    void do_detach();
};

}  // namespace veltrax::core
