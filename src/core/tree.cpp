#include "core/tree.h"

#include <algorithm>
#include <cstring>

#include "core/error.h"
#include "core/pynodes.h"
#include "support/handover.h"

namespace veltrax::core {

TreeCore::~TreeCore() {
    // Python references first (nodes may release objects whose destructors
    // still look at blackboards), then nodes, then blackboards.
    if (attached) do_detach();
    // Only the nodes whose destructors do something are visited (the arenas
    // then free their blocks; the NodeInfo records need no destruction).
    for (Node *n : to_destroy) n->~Node();
    nodes.clear();
    blackboards.clear();
}

TreeCore::Use::Use(TreeCore &tree) : t(tree) {
    if (!t.attached) {
        raise_error(ErrorType::Runtime,
                    "this tree has been dropped; its nodes can no longer be ticked");
    }
    unsigned long me = PyThread_get_thread_ident();
    if (t.busy > 0 && t.owner != me) {
        raise_error(ErrorType::Runtime,
                    "this tree is being ticked or reset by another thread; a tree is used by one "
                    "thread at a time");
    }
    t.owner = me;
    ++t.busy;
}

TreeCore::Use::~Use() {
    if (--t.busy == 0 && t.detach_pending) t.do_detach();
}

Status TreeCore::tick_once() {
    Use use(*this);
    ctx.yielded = false;
    Status s = root->execute();
    if (s == Status::Running && ctx.yielded) s = pass_again();
    if (is_completed(s)) root->reset();
    last = s;
    return s;
}

// The passes after the first: from the root again while the last pass
// returned RUNNING and a node asked for another. They end with RUNNING after
// a pass that only repeats an earlier one (RepeatCheck), or after kMaxPasses
// in all. The loop answers Ctrl-C and lets other threads run as a Python
// loop would.
__attribute__((noinline)) Status TreeCore::pass_again() {
    support::InterpreterHandOver hand_over;
    repeats.start(*this);
    for (unsigned passes = 1; passes < kMaxPasses; ++passes) {
        const uint64_t starts = repeats.starts();
        if (!hand_over.step()) propagate_python_error();
        const uint64_t python_ticks = g_python_ticks;
        ctx.yielded = false;
        const Status s = root->execute();
        if (s != Status::Running || !ctx.yielded) return s;
        // A Python node ticked, or a tickOnce of this tree from Python code
        // run meanwhile compared passes of its own: no earlier pass counts.
        const bool python = g_python_ticks != python_ticks || repeats.starts() != starts;
        if (repeats.after_pass(*this, python)) break;
    }
    return Status::Running;
}

// ---------------------------------------------------------------------------
// RepeatCheck

namespace {

// A value of (word index, word value) spread over all 64 bits.
inline uint64_t mix(size_t word, uint64_t value) {
    uint64_t x = value ^ (uint64_t(word) * 0x9E3779B97F4A7C15ull);
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

inline size_t words_for(size_t bytes) { return (bytes + 7) / 8; }

// Changes recorded in one window at most: beyond them a new window begins.
constexpr size_t kMaxChanges = size_t(1) << 18;
// Words compared at once before looking at single words.
constexpr size_t kChunkWords = 32;

inline uint64_t word_at(const char *bytes, size_t i) {
    uint64_t v;
    std::memcpy(&v, bytes + 8 * i, 8);
    return v;
}

}  // namespace

template <class F>
void RepeatCheck::for_each_range(const TreeCore &tree, F &&f) const {
    tree.node_store.for_each_used(f);
    for (const auto &o : outside_) f(static_cast<const char *>(o.first), o.second);
    const uint64_t rest[2] = {uint64_t(tree.root_status), tree.root_blackboard()->changes()};
    f(reinterpret_cast<const char *>(rest), sizeof rest);
}

void RepeatCheck::read_ranges(const TreeCore &tree) {
    if (ranges_of_ == &tree) return;
    outside_.clear();
    for (const NodePtr &n : tree.nodes) {
        const auto m = n->outside_memory();
        if (m.second) outside_.push_back(m);
    }
    ranges_of_ = &tree;
}

void RepeatCheck::start(const TreeCore &tree) {
    ++starts_;
    read_ranges(tree);
    size_t total = 0;
    for_each_range(tree, [&](const char *, size_t n) { total += words_for(n); });
    words_.resize(total);
    size_t at = 0;
    for_each_range(tree, [&](const char *p, size_t n) {
        if (n % 8) words_[at + n / 8] = 0;   // the bytes past the range stay zero
        std::memcpy(words_.data() + at, p, n);
        at += words_for(n);
    });
    print_ = 0;
    begin_window();
}

bool RepeatCheck::after_pass(const TreeCore &tree, bool python) {
    size_t at = 0;
    for_each_range(tree, [&](const char *p, size_t n) {
        compare(p, n, at);
        at += words_for(n);
    });
    if (python || changes_.size() > kMaxChanges) {
        begin_window();
        return false;
    }
    const uint32_t pass = uint32_t(marks_.size());
    marks_.push_back(uint32_t(changes_.size()));
    Seen &e = slot_for(print_);
    if (e.round != round_) {
        remember(print_, pass);
        return false;
    }
    if (same_as(e.pass)) return true;
    e.pass = pass;   // the same fingerprint for another state
    return false;
}

// Compares `n` bytes of the state, kept from word `first_word` on, with the
// bytes now there (a last partial word is kept zero-padded).
void RepeatCheck::compare(const char *bytes, size_t n, size_t first_word) {
    const uint64_t *kept = words_.data() + first_word;
    const size_t whole = n / 8;
    for (size_t i = 0; i < whole; i += kChunkWords) {
        const size_t m = std::min(kChunkWords, whole - i);
        uint64_t differ = 0;
        if (m == kChunkWords) {
            for (size_t j = 0; j < kChunkWords; ++j) differ |= word_at(bytes, i + j) ^ kept[i + j];
        } else {
            for (size_t j = 0; j < m; ++j) differ |= word_at(bytes, i + j) ^ kept[i + j];
        }
        if (!differ) continue;
        for (size_t j = i; j < i + m; ++j) {
            const uint64_t v = word_at(bytes, j);
            if (v != kept[j]) change(first_word + j, v);
        }
    }
    if (n % 8) {
        uint64_t v = 0;
        std::memcpy(&v, bytes + 8 * whole, n % 8);
        if (v != kept[whole]) change(first_word + whole, v);
    }
}

void RepeatCheck::change(size_t word, uint64_t value) {
    uint64_t &w = words_[word];
    print_ ^= mix(word, w) ^ mix(word, value);
    changes_.push_back(Change{uint32_t(word), w});
    w = value;
}

// The passes compared against start again with the current state.
void RepeatCheck::begin_window() {
    if (++round_ == 0) {
        std::fill(seen_.begin(), seen_.end(), Seen{0, 0, 0});
        round_ = 1;
    }
    if (seen_.empty()) seen_.assign(64, Seen{0, 0, 0});
    seen_count_ = 0;
    changes_.clear();
    marks_.assign(1, 0);
    remember(print_, 0);
}

// Whether the words after pass `pass` of the window equal the current ones:
// the first change of each word since that pass holds its value then.
bool RepeatCheck::same_as(uint32_t pass) {
    scratch_.assign(changes_.begin() + marks_[pass], changes_.end());
    std::stable_sort(scratch_.begin(), scratch_.end(),
                     [](const Change &a, const Change &b) { return a.word < b.word; });
    for (size_t i = 0; i < scratch_.size(); ++i) {
        if (i > 0 && scratch_[i].word == scratch_[i - 1].word) continue;
        if (scratch_[i].before != words_[scratch_[i].word]) return false;
    }
    return true;
}

// The entry of fingerprint `print` in this window, or the free entry where
// it goes.
RepeatCheck::Seen &RepeatCheck::slot_for(uint64_t print) {
    const size_t mask = seen_.size() - 1;
    for (size_t i = size_t(print) & mask;; i = (i + 1) & mask) {
        Seen &e = seen_[i];
        if (e.round != round_ || e.print == print) return e;
    }
}

void RepeatCheck::remember(uint64_t print, uint32_t pass) {
    if (2 * (seen_count_ + 1) > seen_.size()) {
        std::vector<Seen> old(seen_.size() * 2, Seen{0, 0, 0});
        old.swap(seen_);
        for (const Seen &e : old)
            if (e.round == round_) slot_for(e.print) = e;
    }
    slot_for(print) = Seen{print, pass, round_};
    ++seen_count_;
}

void TreeCore::reset_all() {
    Use use(*this);
    root->halt();
    for (auto &n : nodes) n->halt();
    root->reset();
    last = Status::Idle;
}

int TreeCore::traverse(visitproc visit, void *arg) const {
    if (!attached) return 0;
    for (PyObject *h : tracked_handles) Py_VISIT(h);
    for (PyObject *c : callables) Py_VISIT(c);
    for (PyRefHolder *p : py_nodes) {
        int r = p->traverse_py(visit, arg);
        if (r) return r;
    }
    for (auto &b : blackboards) {
        int r = b->traverse(visit, arg);
        if (r) return r;
    }
    return 0;
}

void TreeCore::detach() {
    if (!attached) return;
    if (busy > 0) {
        detach_pending = true;
        return;
    }
    do_detach();
}

void TreeCore::do_detach() {
    attached = false;
    detach_pending = false;
    // Take every reference out of the tree before releasing any of them:
    // a destructor run by a release may look at the tree again (and finds
    // it detached: NodeInfo::py_handle is no longer read).
    std::vector<PyObject *> drop;
    drop.swap(handles);
    for (PyRefHolder *p : py_nodes) p->clear_py();
    tracked_handles.clear();
    std::vector<PyObject *> fns;
    fns.swap(callables);
    for (auto &b : blackboards) b->clear_values();
    for (PyObject *o : drop) Py_DECREF(o);
    for (PyObject *o : fns) Py_DECREF(o);
}

}  // namespace veltrax::core
