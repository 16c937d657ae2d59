// Arena: storage one tree owns for many small objects. Objects are placed
// one after another in large blocks, in the order they are made, so that a
// walk in that order reads memory front to back; the blocks are freed
// together. The arena runs no destructors: its owner does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace veltrax::core {

class Arena {
public:
    Arena() = default;
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;
    ~Arena() {
        for (void *b : blocks_) ::operator delete(b);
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

    // Constructs a T in the arena. If the constructor throws, the space is
    // simply not used.
    template <class T, class... Args>
    T *make(Args &&...args) {
        void *p = allocate(sizeof(T), alignof(T));
        return new (p) T(std::forward<Args>(args)...);
    }

private:
    // Blocks grow from small (a tree of a few nodes stays small) to 1 MiB.
    void grow(size_t at_least) {
        size_t size = next_size_;
        if (next_size_ < (size_t(1) << 20)) next_size_ *= 2;
        if (size < at_least) size = at_least;
        // so that push_back cannot throw after the allocation
        if (blocks_.size() == blocks_.capacity()) blocks_.reserve(blocks_.empty() ? 8 : blocks_.size() * 2);
        char *b = static_cast<char *>(::operator new(size));
        blocks_.push_back(b);
        next_ = b;
        end_ = b + size;
    }

    std::vector<void *> blocks_;
    char *next_ = nullptr;
    char *end_ = nullptr;
    size_t next_size_ = 1024;
};

}  // namespace veltrax::core
