// The ordered collection behind the sorted containers: a height-balanced
// (AVL) binary search tree of individually allocated nodes, ordered by a
// comparator the tree holds by value.
//
// Invariants once an operation has returned:
//   - every node's `height` is 1 + the larger of its children's heights (an
//     absent child counts 0) and its balance, left height minus right height,
//     is -1, 0 or 1;
//   - the in-order sequence is strictly ascending: no two stored elements are
//     equivalent (lookup values may still be equivalent to several, e.g. a
//     bare key against the versions of that key);
//   - every child's `parent` names its parent; the root's `parent` is null;
//   - `size_` counts the nodes reachable from `root_`.
//
// An element never moves once placed: insertion and removal relink nodes and
// never copy or swap payloads, so a node pointer or iterator stays valid until
// its own node is removed. The versioned stores rely on this to keep walking
// positions between operations.
//
// Two layers: `basic_avl_node` holds the node-level algorithms (lookups,
// rotations, recursive insertion and extraction over a subtree), and
// `basic_avl_tree` owns the nodes. The tree inserts and removes through the
// parent links and stops climbing where heights settle; it builds exactly the
// tree the node-level recursion would, with fewer comparisons and writes.
//
// Memory comes from a non-throwing allocator rebound to the node type; a node
// that cannot be allocated is refused (`refused_k`) with the tree and the
// offered element untouched. Nothing here throws.
//
// Locking: none. The stores' callers hold the store (or partition) lock:
// shared for lookups and iteration, exclusive for every operation that
// inserts, extracts, erases or clears.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

#include "tavrix/shared.hpp"

namespace zephlon::tavrix {

enum class node_placement_t : std::uint8_t {
    refused_k = 0, // no node was offered; nothing was linked
    matched_k = 1, // an equivalent element already exists
    made_k = 2,    // the offered node was linked
};

template <typename value_type_, typename comparator_type_>
struct basic_avl_node {
    using value_t = value_type_;
    using comparator_t = comparator_type_;
    using height_t = std::int64_t;

    value_type_ fruit;
    basic_avl_node* left = nullptr;
    basic_avl_node* right = nullptr;
    basic_avl_node* parent = nullptr;
    height_t height = 1;

    explicit basic_avl_node(value_type_&& element) noexcept : fruit(std::move(element)) {}
    basic_avl_node(basic_avl_node const&) = delete;
    basic_avl_node& operator=(basic_avl_node const&) = delete;

    struct find_or_make_result_t {
        basic_avl_node* root;
        basic_avl_node* match;
        node_placement_t placement;

        bool failed() const noexcept { return placement == node_placement_t::refused_k; }
    };

    // The node level knows no allocator, so this result cannot free what it
    // holds: the detached node belongs to the caller, who frees it through
    // the allocator that made it. The tree's own `extract_result_t` owns.
    struct extract_result_t {
        basic_avl_node* root;
        basic_avl_node* extracted;

        basic_avl_node* release() noexcept { return std::exchange(extracted, nullptr); }
    };

    static height_t get_height(basic_avl_node const* node) noexcept {
        return node ? node->height : 0;
    }

    static height_t get_balance(basic_avl_node const* node) noexcept {
        return node ? get_height(node->left) - get_height(node->right) : 0;
    }

    /* ----------------------------------------------------------------------
     * Lookups: iterative, allocation-free. Generic over the node pointer so
     * that const and mutable walks share one definition.
     * -------------------------------------------------------------------- */

    template <typename node_pointer_t>
    static node_pointer_t find_min(node_pointer_t node) noexcept {
        if (!node)
            return node;
        while (node->left)
            node = node->left;
        return node;
    }

    template <typename node_pointer_t>
    static node_pointer_t find_successor(node_pointer_t node) noexcept {
        if (node->right)
            return find_min(node->right);
        node_pointer_t parent = node->parent;
        while (parent && node == parent->right) {
            node = parent;
            parent = parent->parent;
        }
        return parent;
    }

    // Where several stored elements are equivalent to `comparable`, the first
    // one met on the descent. Both comparisons are made at every level so
    // that the step down is a data dependency rather than a branch the CPU
    // must guess; only the rare match leaves the loop early.
    template <typename node_pointer_t, typename comparable_t>
    static node_pointer_t find(node_pointer_t node, comparable_t const& comparable,
                               comparator_type_ const& comparator) noexcept {
        while (node) {
            bool const before = comparator(comparable, node->fruit);
            bool const after = comparator(node->fruit, comparable);
            if (!(before | after))
                return node;
            node = before ? node->left : node->right;
        }
        return node;
    }

    // Goes on left past an equivalent node, so among equivalent elements the
    // first in order wins (the oldest version of a key).
    template <typename node_pointer_t, typename comparable_t>
    static node_pointer_t lower_bound(node_pointer_t node, comparable_t const& comparable,
                                      comparator_type_ const& comparator) noexcept {
        node_pointer_t candidate = nullptr;
        while (node) {
            bool const below = comparator(node->fruit, comparable);
            candidate = below ? candidate : node;
            node = below ? node->right : node->left;
        }
        return candidate;
    }

    template <typename node_pointer_t, typename comparable_t>
    static node_pointer_t upper_bound(node_pointer_t node, comparable_t const& comparable,
                                      comparator_type_ const& comparator) noexcept {
        node_pointer_t candidate = nullptr;
        while (node) {
            bool const above = comparator(comparable, node->fruit);
            candidate = above ? node : candidate;
            node = above ? node->left : node->right;
        }
        return candidate;
    }

    /* ----------------------------------------------------------------------
     * Rotations keep parent links and both heights; the slot that pointed at
     * the old subtree root is the caller's to overwrite with the result.
     * -------------------------------------------------------------------- */

    static basic_avl_node* rotate_right(basic_avl_node* y) noexcept {
        basic_avl_node* x = y->left;
        basic_avl_node* z = x->right;
        x->right = y;
        if (z)
            z->parent = y;
        y->left = z;
        x->parent = y->parent;
        y->parent = x;
        update_height_(y);
        update_height_(x);
        return x;
    }

    static basic_avl_node* rotate_left(basic_avl_node* x) noexcept {
        basic_avl_node* y = x->right;
        basic_avl_node* z = y->left;
        y->left = x;
        if (z)
            z->parent = x;
        x->right = z;
        y->parent = x->parent;
        x->parent = y;
        update_height_(x);
        update_height_(y);
        return y;
    }

    // `comparable` is the element just linked below `node`: whether it went
    // into the heavy child's outer or inner subtree picks the single or the
    // double rotation.
    template <typename comparable_t>
    static basic_avl_node* rebalance_on_insert(basic_avl_node* node, comparable_t const& comparable,
                                               comparator_type_ const& comparator) noexcept {
        update_height_(node);
        height_t const balance = get_balance(node);
        if (balance > 1) {
            basic_avl_node* heavy = node->left;
            if (comparator(comparable, heavy->fruit))
                return rotate_right(node);
            if (comparator(heavy->fruit, comparable)) {
                node->left = rotate_left(heavy);
                return rotate_right(node);
            }
        } else if (balance < -1) {
            basic_avl_node* heavy = node->right;
            if (comparator(heavy->fruit, comparable))
                return rotate_left(node);
            if (comparator(comparable, heavy->fruit)) {
                node->right = rotate_right(heavy);
                return rotate_left(node);
            }
        }
        return node;
    }

    // Recursion depth is the tree height (about 1.44 log2 n at most).
    template <typename comparable_t, typename callback_found_t>
    static find_or_make_result_t find_or_make(basic_avl_node* node, comparable_t const& comparable,
                                              comparator_type_ const& comparator,
                                              callback_found_t&& callback_found,
                                              basic_avl_node* new_node) noexcept {
        if (!node) {
            if (!new_node)
                return {nullptr, nullptr, node_placement_t::refused_k};
            new_node->left = new_node->right = new_node->parent = nullptr;
            new_node->height = 1;
            return {new_node, new_node, node_placement_t::made_k};
        }
        find_or_make_result_t below;
        if (comparator(comparable, node->fruit)) {
            below = find_or_make(node->left, comparable, comparator, callback_found, new_node);
            node->left = below.root;
        } else if (comparator(node->fruit, comparable)) {
            below = find_or_make(node->right, comparable, comparator, callback_found, new_node);
            node->right = below.root;
        } else {
            callback_found(node);
            return {node, node, node_placement_t::matched_k};
        }
        if (below.root)
            below.root->parent = node;
        if (below.placement == node_placement_t::made_k)
            node = rebalance_on_insert(node, below.match->fruit, comparator);
        return {node, below.match, below.placement};
    }

    static find_or_make_result_t insert(basic_avl_node* node, basic_avl_node* new_child,
                                        comparator_type_ const& comparator) noexcept {
        return find_or_make(node, new_child->fruit, comparator, no_op<>{}, new_child);
    }

    /* ----------------------------------------------------------------------
     * Extraction. Unlike insertion, the rotation is chosen by the heavy
     * child's own balance: after a removal no element tells which side grew.
     * -------------------------------------------------------------------- */

    static basic_avl_node* rebalance_after_extract(basic_avl_node* node) noexcept {
        update_height_(node);
        height_t const balance = get_balance(node);
        if (balance > 1) {
            if (get_balance(node->left) < 0) {
                node->left = rotate_left(node->left);
                node->left->parent = node;
            }
            return rotate_right(node);
        }
        if (balance < -1) {
            if (get_balance(node->right) > 0) {
                node->right = rotate_right(node->right);
                node->right->parent = node;
            }
            return rotate_left(node);
        }
        return node;
    }

    // Removes `node` itself from the subtree it roots. With two children its
    // in-order successor node is relinked into its place, so no payload moves.
    static extract_result_t extract(basic_avl_node* node,
                                    comparator_type_ const& comparator) noexcept {
        if (node->left && node->right) {
            extract_result_t below = extract(node->right, find_min(node->right)->fruit, comparator);
            basic_avl_node* successor = below.release();
            successor->left = node->left;
            successor->left->parent = successor;
            successor->right = below.root;
            if (below.root)
                below.root->parent = successor;
            successor->parent = node->parent;
            update_height_(successor);
            detach_(node);
            return {rebalance_after_extract(successor), node};
        }
        basic_avl_node* child = node->left ? node->left : node->right;
        if (child)
            child->parent = node->parent;
        detach_(node);
        return {child, node};
    }

    template <typename comparable_t>
    static extract_result_t extract(basic_avl_node* node, comparable_t const& comparable,
                                    comparator_type_ const& comparator) noexcept {
        if (!node)
            return {nullptr, nullptr};
        extract_result_t below;
        if (comparator(comparable, node->fruit)) {
            below = extract(node->left, comparable, comparator);
            node->left = below.root;
        } else if (comparator(node->fruit, comparable)) {
            below = extract(node->right, comparable, comparator);
            node->right = below.root;
        } else {
            return extract(node, comparator);
        }
        if (below.root)
            below.root->parent = node;
        if (below.extracted)
            node = rebalance_after_extract(node);
        return {node, below.extracted};
    }

    // Post-order: both subtrees are finished before `callback` sees the node,
    // and the node is not touched afterwards, so the callback may free it.
    template <typename callback_t>
    static void for_each_bottom_up(basic_avl_node* node, callback_t&& callback) noexcept {
        if (!node)
            return;
        for_each_bottom_up(node->left, callback);
        for_each_bottom_up(node->right, callback);
        callback(node);
    }

  private:
    static void update_height_(basic_avl_node* node) noexcept {
        node->height = 1 + larger_of(get_height(node->left), get_height(node->right));
    }

    static void detach_(basic_avl_node* node) noexcept {
        node->left = node->right = node->parent = nullptr;
        node->height = 1;
    }
};

template <typename value_type_, typename comparator_type_,
          typename allocator_type_ = default_allocator<value_type_>>
class basic_avl_tree {
    static_assert(std::is_nothrow_move_constructible_v<value_type_>,
                  "a node's element is moved in when the node is made and must not throw");
    static_assert(std::is_nothrow_move_assignable_v<value_type_>,
                  "upserting over an equivalent element move-assigns it in place");

  public:
    using value_t = value_type_;
    using comparator_t = comparator_type_;
    using node_t = basic_avl_node<value_type_, comparator_type_>;
    using height_t = typename node_t::height_t;
    using allocator_t =
        typename std::allocator_traits<allocator_type_>::template rebind_alloc<node_t>;

    class const_iterator;

    class iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = value_type_;
        using difference_type = std::ptrdiff_t;
        using pointer = value_type_*;
        using reference = value_type_&;

        iterator() noexcept = default;

        reference operator*() const noexcept { return node_->fruit; }
        pointer operator->() const noexcept { return &node_->fruit; }

        iterator& operator++() noexcept {
            node_ = node_t::find_successor(node_);
            return *this;
        }
        iterator operator++(int) noexcept {
            iterator before = *this;
            ++*this;
            return before;
        }

        // Positions compare by node alone: the end of any tree is the end.
        friend bool operator==(iterator const& a, iterator const& b) noexcept {
            return a.node_ == b.node_;
        }

      private:
        friend class basic_avl_tree;
        friend class const_iterator;

        iterator(basic_avl_tree const* tree, node_t* node) noexcept : tree_(tree), node_(node) {}

        basic_avl_tree const* tree_ = nullptr;
        node_t* node_ = nullptr;
    };

    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = value_type_;
        using difference_type = std::ptrdiff_t;
        using pointer = value_type_ const*;
        using reference = value_type_ const&;

        const_iterator() noexcept = default;
        const_iterator(iterator const& other) noexcept : tree_(other.tree_), node_(other.node_) {}

        reference operator*() const noexcept { return node_->fruit; }
        pointer operator->() const noexcept { return &node_->fruit; }

        const_iterator& operator++() noexcept {
            node_ = node_t::find_successor(node_);
            return *this;
        }
        const_iterator operator++(int) noexcept {
            const_iterator before = *this;
            ++*this;
            return before;
        }

        friend bool operator==(const_iterator const& a, const_iterator const& b) noexcept {
            return a.node_ == b.node_;
        }

      private:
        friend class basic_avl_tree;

        const_iterator(basic_avl_tree const* tree, node_t const* node) noexcept
            : tree_(tree), node_(node) {}

        basic_avl_tree const* tree_ = nullptr;
        node_t const* node_ = nullptr;
    };

    struct upserted_node_t {
        node_t* node;
        node_placement_t placement;

        bool failed() const noexcept { return placement == node_placement_t::refused_k; }
    };

    // Owns one removed, detached node until it is destroyed or released. A
    // caller that wants the payload moves it out of `*result` first. Move-only:
    // a copy would free the node twice. It frees through its tree's allocator,
    // so it must not outlive the tree, nor be held across a move of the tree.
    class extract_result_t {
      public:
        extract_result_t(basic_avl_tree const* tree, node_t* node) noexcept
            : tree_(tree), node_ptr_(node) {}

        extract_result_t(extract_result_t&& other) noexcept
            : tree_(other.tree_), node_ptr_(std::exchange(other.node_ptr_, nullptr)) {}

        extract_result_t& operator=(extract_result_t&& other) noexcept {
            if (this == &other)
                return *this;
            discard_();
            tree_ = other.tree_;
            node_ptr_ = std::exchange(other.node_ptr_, nullptr);
            return *this;
        }

        extract_result_t(extract_result_t const&) = delete;
        extract_result_t& operator=(extract_result_t const&) = delete;

        ~extract_result_t() noexcept { discard_(); }

        explicit operator bool() const noexcept { return node_ptr_ != nullptr; }

        value_type_& operator*() const noexcept { return node_ptr_->fruit; }
        value_type_* operator->() const noexcept { return &node_ptr_->fruit; }

        // The caller becomes the node's owner and must free it through an
        // allocator equal to the tree's.
        node_t* release() noexcept { return std::exchange(node_ptr_, nullptr); }

      private:
        void discard_() noexcept {
            if (!node_ptr_)
                return;
            tree_->destroy_node_(node_ptr_);
            node_ptr_ = nullptr;
        }

        basic_avl_tree const* tree_;
        node_t* node_ptr_;
    };

    struct erase_result_t {
        iterator next;
        status_t status;
    };

    explicit basic_avl_tree(comparator_type_ comparator,
                            allocator_t allocator = allocator_t()) noexcept
        : comparator_(std::move(comparator)), allocator_(std::move(allocator)) {}

    basic_avl_tree(basic_avl_tree&& other) noexcept
        : root_(std::exchange(other.root_, nullptr)), size_(std::exchange(other.size_, 0)),
          comparator_(other.comparator_), allocator_(other.allocator_) {}

    // Whatever the target held is freed first.
    basic_avl_tree& operator=(basic_avl_tree&& other) noexcept {
        if (this == &other)
            return *this;
        clear();
        root_ = std::exchange(other.root_, nullptr);
        size_ = std::exchange(other.size_, 0);
        comparator_ = other.comparator_;
        allocator_ = other.allocator_;
        return *this;
    }

    basic_avl_tree(basic_avl_tree const&) = delete;
    basic_avl_tree& operator=(basic_avl_tree const&) = delete;

    ~basic_avl_tree() noexcept { clear(); }

    node_t* root() const noexcept { return root_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    comparator_type_ key_comp() const noexcept { return comparator_; }
    allocator_t get_allocator() const noexcept { return allocator_; }

    iterator begin() noexcept { return iterator(this, node_t::find_min(root_)); }
    const_iterator begin() const noexcept { return const_iterator(this, node_t::find_min(root_)); }
    iterator end() noexcept { return iterator(this, nullptr); }
    const_iterator end() const noexcept { return const_iterator(this, nullptr); }

    template <typename comparable_t>
    iterator find(comparable_t const& comparable) noexcept {
        return iterator(this, node_t::find(root_, comparable, comparator_));
    }
    template <typename comparable_t>
    const_iterator find(comparable_t const& comparable) const noexcept {
        return const_iterator(this, node_t::find(root_, comparable, comparator_));
    }

    template <typename comparable_t>
    expected<bool> contains(comparable_t const& comparable) const noexcept {
        return expected<bool>(node_t::find(root_, comparable, comparator_) != nullptr);
    }

    template <typename comparable_t>
    iterator lower_bound(comparable_t const& comparable) noexcept {
        return iterator(this, node_t::lower_bound(root_, comparable, comparator_));
    }
    template <typename comparable_t>
    const_iterator lower_bound(comparable_t const& comparable) const noexcept {
        return const_iterator(this, node_t::lower_bound(root_, comparable, comparator_));
    }

    template <typename comparable_t>
    iterator upper_bound(comparable_t const& comparable) noexcept {
        return iterator(this, node_t::upper_bound(root_, comparable, comparator_));
    }
    template <typename comparable_t>
    const_iterator upper_bound(comparable_t const& comparable) const noexcept {
        return const_iterator(this, node_t::upper_bound(root_, comparable, comparator_));
    }

    // Replaces an equivalent element in place, or links a new node. The
    // element is consumed only on success: a refused node leaves it, and the
    // tree, as they were.
    //
    // One descent with a single comparison per level (the last node passed on
    // the right is the only possible equivalent, as elements are unique), then
    // a climb that stops where the height no longer changes. The shape is the
    // one `basic_avl_node::insert` gives; the climb skips only the ancestors
    // where that recursion would recompute an unchanged height.
    upserted_node_t upsert(value_type_&& element) noexcept {
        node_t* parent = nullptr;
        node_t* passed_on_the_right = nullptr;
        bool to_the_left = false;
        for (node_t* node = root_; node;) {
            parent = node;
            to_the_left = comparator_(element, node->fruit);
            passed_on_the_right = to_the_left ? passed_on_the_right : node;
            node = to_the_left ? node->left : node->right;
        }
        if (passed_on_the_right && !comparator_(passed_on_the_right->fruit, element)) {
            passed_on_the_right->fruit = std::move(element);
            return {passed_on_the_right, node_placement_t::matched_k};
        }
        node_t* made = allocate_or_null(allocator_, 1);
        if (!made)
            return {nullptr, node_placement_t::refused_k};
        ::new (static_cast<void*>(made)) node_t(std::move(element));
        made->parent = parent;
        if (!parent)
            root_ = made;
        else if (to_the_left)
            parent->left = made;
        else
            parent->right = made;
        climb_(parent, [&](node_t* node) {
            return node_t::rebalance_on_insert(node, made->fruit, comparator_);
        });
        ++size_;
        return {made, node_placement_t::made_k};
    }

    // Removes the first equivalent element met on a descent from the root (for
    // a bare key among versions: whichever version lies highest).
    template <typename comparable_t>
    extract_result_t extract(comparable_t const& comparable) noexcept {
        node_t* node = node_t::find(root_, comparable, comparator_);
        if (node) {
            unlink_(node);
            --size_;
        }
        return extract_result_t(this, node);
    }

    template <typename comparable_t>
    bool erase(comparable_t const& comparable) noexcept {
        return static_cast<bool>(extract(comparable));
    }

    // The successor is taken before the removal and stays the next element
    // after it, even when it is the very node relinked into the erased one's
    // place; callers can therefore erase while walking in order.
    erase_result_t erase(iterator position) noexcept {
        if (!position.node_)
            return {end(), status_t::success_k};
        node_t* next = node_t::find_successor(position.node_);
        bool const removed = static_cast<bool>(extract(position.node_->fruit));
        return {iterator(this, next), removed ? status_t::success_k : status_t::unknown_k};
    }

    void clear() noexcept {
        node_t::for_each_bottom_up(root_, [this](node_t* node) { destroy_node_(node); });
        root_ = nullptr;
        size_ = 0;
    }

  private:
    node_t*& slot_of_(node_t* node) noexcept {
        node_t* parent = node->parent;
        if (!parent)
            return root_;
        return parent->left == node ? parent->left : parent->right;
    }

    // Rebalances from `node` up to the root with `step`, stopping at the first
    // subtree whose height came out as it was: nothing above it can change.
    template <typename step_t>
    void climb_(node_t* node, step_t const& step) noexcept {
        while (node) {
            node_t* const parent = node->parent;
            node_t*& slot = slot_of_(node);
            height_t const before = node->height;
            node_t* const top = step(node);
            slot = top;
            if (top->height == before)
                return;
            node = parent;
        }
    }

    // The structure `basic_avl_node::extract` gives, reached through the
    // parent links: a node with two children gives its place to its
    // successor node, which takes over its height until the climb says
    // otherwise; the climb starts where a node really left.
    void unlink_(node_t* node) noexcept {
        node_t*& slot = slot_of_(node);
        node_t* climb_from = node->parent;
        if (node->left && node->right) {
            node_t* successor = node_t::find_min(node->right);
            climb_from = successor;
            if (successor != node->right) {
                climb_from = successor->parent;
                climb_from->left = successor->right;
                if (successor->right)
                    successor->right->parent = climb_from;
                successor->right = node->right;
                successor->right->parent = successor;
            }
            successor->left = node->left;
            successor->left->parent = successor;
            successor->parent = node->parent;
            successor->height = node->height;
            slot = successor;
        } else {
            node_t* child = node->left ? node->left : node->right;
            if (child)
                child->parent = node->parent;
            slot = child;
        }
        node->left = node->right = node->parent = nullptr;
        node->height = 1;
        climb_(climb_from, [](node_t* at) { return node_t::rebalance_after_extract(at); });
    }

    void destroy_node_(node_t* node) const noexcept {
        allocator_t allocator = allocator_;
        std::destroy_at(node);
        allocator.deallocate(node, 1);
    }

    node_t* root_ = nullptr;
    std::size_t size_ = 0;
    [[no_unique_address]] comparator_type_ comparator_;
    [[no_unique_address]] allocator_t allocator_;
};

} // namespace zephlon::tavrix
