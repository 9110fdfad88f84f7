// A red-black tree whose links are offsets within a memory pool, so that it stays valid when the pool moves.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/mem_pool.h"

namespace morvantile {

// Keys are ordered as unsigned numbers, so any two keys compare one way only. Equal keys are allowed and keep the order
// of their insertion. A node stays where it is, with its key
// and data, until it is deleted. The owner serialises access.
class OffsetRbTree {
    using Link = uintptr_t;

public:
    class Node {
    public:
        uint32_t key() const { return key_; }
        uintptr_t data() const { return data_; }

    private:
        friend OffsetRbTree;

        Link parent_ = 0;
        std::array<Link, 2> children_{};
        uintptr_t data_ = 0;
        uint32_t key_ = 0;
        bool red_ = false;
        bool allocatedByTree_ = false;
    };

    // Called with the data of each node that is deleted, also by the tree's destructor.
    using ReleaseData = std::function<void(uintptr_t data)>;

    // Null when the pool is exhausted. The pool must outlive the tree.
    static std::unique_ptr<OffsetRbTree> Create(MemPoolOps& pool, ReleaseData release = {});
    static std::unique_ptr<OffsetRbTree> CreateOnHeap(ReleaseData release = {});

    OffsetRbTree(const OffsetRbTree&) = delete;
    OffsetRbTree& operator=(const OffsetRbTree&) = delete;
    ~OffsetRbTree();

    size_t size() const { return anchor().count; }

    // Null when the pool is exhausted.
    Node* Insert(uint32_t key, uintptr_t data);
    // The same with a node of the caller's, which the tree never frees.
    void InsertNode(Node& node, uint32_t key, uintptr_t data);
    void DeleteNode(Node& node);

    // Null when there is no such node.
    Node* Find(uint32_t key) const;
    Node* First() const;
    Node* Next(const Node& node) const;

private:
    enum Side : uint8_t { Left, Right };

    // The part of the tree that lies in the pool beside the nodes.
    struct Anchor {
        Node sentinel;  // black; it stands for every missing child and for the root's parent
        Link root = 0;
        size_t count = 0;
    };

    OffsetRbTree(MemPoolOps& pool, Anchor* anchor, ReleaseData release);

    static Side Opposite(Side side) { return side == Left ? Right : Left; }
    static Side SideFor(uint32_t key, const Node& node);

    Link LinkTo(const void* address) const { return reinterpret_cast<uintptr_t>(address) - pool_.base(); }
    Node* At(Link link) const { return reinterpret_cast<Node*>(pool_.base() + link); }
    Anchor& anchor() const { return *reinterpret_cast<Anchor*>(pool_.base() + anchor_); }
    Node* sentinel() const { return &anchor().sentinel; }
    Node* root() const { return At(anchor().root); }
    Node* Parent(const Node* node) const { return At(node->parent_); }
    Node* Child(const Node* node, Side side) const { return At(node->children_[side]); }
    Side SideOf(const Node* node) const { return Child(Parent(node), Left) == node ? Left : Right; }
    Node* Leftmost(Node* node) const;

    void Adopt(Node* parent, Side side, Node* child);
    void Replace(const Node* node, Node* replacement);
    void Rotate(Node* node, Side toward);
    void Unlink(Node* node);
    void RepairAfterInsertion(Node* node);
    void RepairAfterDeletion(Node* node);

    MemPoolOps& pool_;
    Link anchor_;
    ReleaseData release_;
};

}  // namespace morvantile
