/*
 * Implements a red-black tree whose anchor and tree-made nodes live in a memory pool, while the
 * OffsetRbTree object itself is on the ordinary heap. A sentinel inside the anchor stands for an
 * absent child and for the root's parent, so walks and repairs need no null checks. Insertion and
 * deletion first change the links, then restore the balance by recolouring and rotating. Walking
 * with First and Next gives the keys in ascending order.
 */
#include "base/offset_rb_tree.h"

#include <new>
#include <utility>

namespace morvantile {

std::unique_ptr<OffsetRbTree> OffsetRbTree::Create(MemPoolOps& pool, ReleaseData release) {
    void* block = pool.AllocateZeroed(1, sizeof(Anchor));
    if (block == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<OffsetRbTree>(new OffsetRbTree(pool, new (block) Anchor, std::move(release)));
}

std::unique_ptr<OffsetRbTree> OffsetRbTree::CreateOnHeap(ReleaseData release) {
    return Create(MemPool_StdHeap(), std::move(release));
}

OffsetRbTree::OffsetRbTree(MemPoolOps& pool, Anchor* anchor, ReleaseData release)
    : pool_(pool), anchor_(LinkTo(anchor)), release_(std::move(release)) {
    anchor->root = LinkTo(sentinel());
    anchor->sentinel.parent_ = anchor->root;
    anchor->sentinel.children_.fill(anchor->root);
}

OffsetRbTree::~OffsetRbTree() {
    // Nodes that came in through InsertNode are unlinked here too, so they must still exist; their
    // memory stays with the caller.
    while (Node* node = First()) {
        DeleteNode(*node);
    }
    pool_.Free(&anchor());
}

OffsetRbTree::Node* OffsetRbTree::Insert(uint32_t key, uintptr_t data) {
    void* block = pool_.AllocateZeroed(1, sizeof(Node));
    if (block == nullptr) {
        return nullptr;
    }
    Node* node = new (block) Node;
    InsertNode(*node, key, data);
    // Set afterwards, because InsertNode resets the whole node.
    node->allocatedByTree_ = true;
    return node;
}

void OffsetRbTree::InsertNode(Node& node, uint32_t key, uintptr_t data) {
    node = Node();
    node.key_ = key;
    node.data_ = data;
    node.red_ = true;
    node.children_.fill(LinkTo(sentinel()));

    Node* parent = sentinel();
    // Equal keys go right, so duplicates are kept and Next visits them in order of insertion.
    for (Node* next = root(); next != sentinel(); next = Child(next, SideFor(key, *next))) {
        parent = next;
    }
    Adopt(parent, SideFor(key, *parent), &node);
    RepairAfterInsertion(&node);
    ++anchor().count;
}

void OffsetRbTree::DeleteNode(Node& node) {
    if (release_) {
        release_(node.data_);
    }
    Unlink(&node);
    --anchor().count;
    if (node.allocatedByTree_) {
        pool_.Free(&node);
    }
}

OffsetRbTree::Node* OffsetRbTree::Find(uint32_t key) const {
    for (Node* node = root(); node != sentinel(); node = Child(node, SideFor(key, *node))) {
        if (node->key_ == key) {
            return node;
        }
    }
    return nullptr;
}

OffsetRbTree::Node* OffsetRbTree::First() const {
    return root() != sentinel() ? Leftmost(root()) : nullptr;
}

OffsetRbTree::Node* OffsetRbTree::Next(const Node& node) const {
    if (Child(&node, Right) != sentinel()) {
        return Leftmost(Child(&node, Right));
    }
    // The next node is the first ancestor reached from its left side. With 2 as the root over 1
    // and 3, Next of 1 is 2, while Next of 3 climbs to the root and gives null.
    for (const Node* ancestor = &node; ancestor != root(); ancestor = Parent(ancestor)) {
        if (SideOf(ancestor) == Left) {
            return Parent(ancestor);
        }
    }
    return nullptr;
}

OffsetRbTree::Side OffsetRbTree::SideFor(uint32_t key, const Node& node) {
    return key < node.key_ ? Left : Right;
}

OffsetRbTree::Node* OffsetRbTree::Leftmost(Node* node) const {
    while (Child(node, Left) != sentinel()) {
        node = Child(node, Left);
    }
    return node;
}

// The sentinel as the parent makes `child` the root. As the child it is given a parent like any other node: the repair
// after a deletion climbs from there.
void OffsetRbTree::Adopt(Node* parent, Side side, Node* child) {
    (parent == sentinel() ? anchor().root : parent->children_[side]) = LinkTo(child);
    child->parent_ = LinkTo(parent);
}

void OffsetRbTree::Replace(const Node* node, Node* replacement) {
    Adopt(Parent(node), SideOf(node), replacement);
}

// Moves `node` down to the side `toward` of its child on the other side.
void OffsetRbTree::Rotate(Node* node, Side toward) {
    Node* riser = Child(node, Opposite(toward));
    Adopt(node, Opposite(toward), Child(riser, toward));
    // Needs the old parent of the node, so it comes before the last Adopt overwrites it.
    Replace(node, riser);
    Adopt(riser, toward, node);
}

void OffsetRbTree::Unlink(Node* node) {
    // The node that leaves its position has at most one child: the node itself, or else its successor, which then takes
    // over the node's position and colour.
    const bool hasBothChildren = Child(node, Left) != sentinel() && Child(node, Right) != sentinel();
    Node* leaver = hasBothChildren ? Leftmost(Child(node, Right)) : node;
    Node* heir = Child(leaver, Child(leaver, Left) != sentinel() ? Left : Right);
    const bool lostBlack = !leaver->red_;
    Replace(leaver, heir);
    if (leaver != node) {
        Replace(node, leaver);
        Adopt(leaver, Left, Child(node, Left));
        // If the leaver was the node's own right child, this hands the heir on to it, and so gives
        // even a sentinel heir the parent from which the repair climbs.
        Adopt(leaver, Right, Child(node, Right));
        leaver->red_ = node->red_;
    }
    if (lostBlack) {
        RepairAfterDeletion(heir);
    }
}

// `node` is red, and so may its parent be.
void OffsetRbTree::RepairAfterInsertion(Node* node) {
    // A red parent is never the root, so the grandparent is a real node.
    while (Parent(node)->red_) {
        Node* parent = Parent(node);
        Node* grandparent = Parent(parent);
        const Side side = SideOf(parent);
        Node* uncle = Child(grandparent, Opposite(side));
        grandparent->red_ = true;
        if (uncle->red_) {
            parent->red_ = false;
            uncle->red_ = false;
            node = grandparent;
            continue;
        }
        if (SideOf(node) != side) {
            Rotate(parent, side);
            // The rotation put the node above its parent; the swap makes "parent" the upper one
            // again.
            std::swap(node, parent);
        }
        parent->red_ = false;
        Rotate(grandparent, Opposite(side));
    }
    root()->red_ = false;
}

// The paths through `node` are one black node short.
void OffsetRbTree::RepairAfterDeletion(Node* node) {
    while (node != root() && !node->red_) {
        // Kept in locals, because the node can be the sentinel and a rotation below may give that
        // another parent.
        Node* parent = Parent(node);
        const Side near = SideOf(node);
        const Side far = Opposite(near);
        if (Child(parent, far)->red_) {
            std::swap(parent->red_, Child(parent, far)->red_);
            Rotate(parent, near);
        }
        Node* sibling = Child(parent, far);
        if (!Child(sibling, near)->red_ && !Child(sibling, far)->red_) {
            // Now both sides are one black node short, so the shortage moves up to the parent.
            sibling->red_ = true;
            node = parent;
            continue;
        }
        if (!Child(sibling, far)->red_) {
            // Turns a red near child into a red far child, which the last step needs.
            std::swap(sibling->red_, Child(sibling, near)->red_);
            Rotate(sibling, far);
            sibling = Child(parent, far);
        }
        // The sibling takes over the parent's place and colour, and the blackened parent adds the
        // missing black node on the near side. Moving on to the root then ends the loop.
        sibling->red_ = std::exchange(parent->red_, false);
        Child(sibling, far)->red_ = false;
        Rotate(parent, near);
        node = root();
    }
    node->red_ = false;
}

}  // namespace morvantile
