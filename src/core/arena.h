// Arena: storage one tree owns for many small objects. Objects are placed
// one after another in large blocks, in the order they are made, so that a
// walk in that order reads memory front to back; the blocks are freed
// together. The arena runs no destructors: its owner does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <sys/mman.h>

namespace veltrax::core {

class Arena {
public:
    Arena() = default;
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;
    ~Arena() {
        for (const Block &b : blocks_) {
            if (b.mapped)
                munmap(b.start, b.size);
            else
                ::operator delete(b.start);
        }
    }

    void *allocate(size_t size, size_t align) {
        uintptr_t at = (reinterpret_cast<uintptr_t>(next_) + (align - 1)) & ~uintptr_t(align - 1);
        if (!next_ || at + size > reinterpret_cast<uintptr_t>(end_)) {
            grow(size + align);
            at = (reinterpret_cast<uintptr_t>(next_) + (align - 1)) & ~uintptr_t(align - 1);
        }
        next_ = reinterpret_cast<char *>(at + size);
        return reinterpret_cast<void *>(at);
    }

    // Calls f(start, bytes) for the part of each block that holds objects,
    // in the order they were made (gaps between objects included; blocks
    // start zeroed).
    template <class F>
    void for_each_used(F &&f) const {
        for (size_t i = 0; i < blocks_.size(); ++i) {
            const char *start = static_cast<const char *>(blocks_[i].start);
            f(start, i + 1 < blocks_.size() ? blocks_[i].used : size_t(next_ - start));
        }
    }

    // Constructs a T in the arena. If the constructor throws, the space is
    // simply not used.
    template <class T, class... Args>
    T *make(Args &&...args) {
        void *p = allocate(sizeof(T), alignof(T));
        return new (p) T(std::forward<Args>(args)...);
    }

private:
    // Blocks grow from small (a tree of a few nodes stays small) to 2 MiB.
    // Once the arena is large, its blocks are mapped directly, aligned, and
    // offered to the kernel as huge pages: a large tree then costs far fewer
    // page faults to build, address translations to tick and page-table
    // entries to unmap when it is dropped.
    void grow(size_t at_least) {
        size_t size = next_size_;
        if (next_size_ < kHuge) next_size_ *= 2;
        if (size < at_least) size = at_least;
        // so that push_back cannot throw after the allocation
        if (blocks_.size() == blocks_.capacity())
            blocks_.reserve(blocks_.empty() ? 8 : blocks_.size() * 2);
        char *b;
        const bool huge = total_ >= kHugeAfter && size >= kHuge;
        total_ += size;
        if (huge) {
            size = (size + kHuge - 1) & ~(kHuge - 1);
            void *m = mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED) throw std::bad_alloc();
            uintptr_t at = (reinterpret_cast<uintptr_t>(m) + kHuge - 1) & ~uintptr_t(kHuge - 1);
            size_t head = at - reinterpret_cast<uintptr_t>(m);
            if (head) munmap(m, head);
            size_t tail = kHuge - head;
            if (tail) munmap(reinterpret_cast<char *>(at) + size, tail);
            b = reinterpret_cast<char *>(at);
#ifdef MADV_HUGEPAGE
            madvise(b, size,
                    MADV_HUGEPAGE);   // a hint: without it (or refused) the block works the same
#endif
        } else {
            b = static_cast<char *>(::operator new(size));
            std::memset(b, 0, size);
        }
        if (!blocks_.empty())
            blocks_.back().used = size_t(next_ - static_cast<char *>(blocks_.back().start));
        blocks_.push_back(Block{b, size, huge, 0});
        next_ = b;
        end_ = b + size;
    }

    static constexpr size_t kHuge = size_t(2) << 20;
    // Huge pages only once the arena holds this much: the last block is
    // partly empty, and a huge page is resident whole.
    static constexpr size_t kHugeAfter = size_t(16) << 20;
    struct Block {
        void *start;
        size_t size;
        bool mapped;   // mmap'ed (huge pages), else from operator new
        size_t used;   // bytes up to the end of its last object, once it is not the last block
    };
    std::vector<Block> blocks_;
    size_t total_ = 0;
    char *next_ = nullptr;
    char *end_ = nullptr;
    size_t next_size_ = 1024;
};

}  // namespace veltrax::core
