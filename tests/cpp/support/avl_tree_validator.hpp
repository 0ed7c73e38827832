// Invariant check of `basic_avl_tree`, for tests to run after every step:
// parent links, stored heights, balance, strict in-order ascent under the
// tree's own comparator, the size count, and that iterating from `begin()`
// visits exactly the in-order sequence of nodes and then reaches `end()`.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrix_test {

namespace avl_detail {

template <typename node_t, typename comparator_t>
struct walk_t {
    comparator_t comparator;
    std::vector<node_t const*> in_order;
    std::ostringstream fault;

    // Answers the subtree's true height; records the first fault found.
    long long visit(node_t const* node, node_t const* expected_parent) {
        // An empty subtree has height 0, so a leaf comes out as 1, and a null root leaves the walk
        // empty and faultless.
        if (!node)
            return 0;
        if (node->parent != expected_parent)
            note("a parent link does not name its parent");
        // Heights are computed from the links and not from the children's stored values, so one
        // wrong stored height cannot mislead the checks of its ancestors.
        long long const left = visit(node->left, node);
        in_order.push_back(node);
        long long const right = visit(node->right, node);
        long long const height = 1 + (left > right ? left : right);
        if (node->height != height)
            note("stored height " + std::to_string(node->height) + " differs from " +
                 std::to_string(height));
        if (left - right > 1 || right - left > 1)
            note("balance " + std::to_string(left - right) + " out of range");
        return height;
    }

    void note(std::string const& what) {
        // An untouched stream reports position 0, so only the first note is written and later ones
        // are dropped. The index depends on the caller: a parent fault is noted before the node's
        // left subtree is walked, a height or balance fault after the node and both its subtrees
        // were appended.
        if (fault.tellp() == 0)
            fault << what << " (node at index " << in_order.size()
                  << " of the in-order walk so far)";
    }
};

} // namespace avl_detail

template <typename tree_t>
::testing::AssertionResult avl_tree_is_valid(tree_t const& tree) {
    using node_t = typename tree_t::node_t;
    using comparator_t = typename tree_t::comparator_t;
    avl_detail::walk_t<node_t, comparator_t> walk{tree.key_comp(), {}, {}};
    walk.visit(tree.root(), nullptr);
    if (walk.fault.tellp() != 0)
        return ::testing::AssertionFailure() << walk.fault.str();
    if (walk.in_order.size() != tree.size())
        return ::testing::AssertionFailure() << "size() is " << tree.size() << " but "
                                             << walk.in_order.size() << " nodes are reachable";
    // Comparing neighbours is enough because the order is transitive. Equal keys fail too, and
    // trees of zero or one node skip the loop.
    for (std::size_t i = 1; i < walk.in_order.size(); ++i)
        if (!walk.comparator(walk.in_order[i - 1]->fruit, walk.in_order[i]->fruit))
            return ::testing::AssertionFailure()
                   << "in-order position " << i << " does not ascend strictly";
    std::size_t index = 0;
    for (auto it = tree.begin(); it != tree.end(); ++it, ++index) {
        // Tested before the element is indexed, which keeps the access in range and also ends an
        // iteration that would never reach `end()`.
        if (index == walk.in_order.size())
            return ::testing::AssertionFailure() << "iteration runs past the last node";
        // Addresses are compared, so an equal value held in another node does not pass.
        if (&*it != &walk.in_order[index]->fruit)
            return ::testing::AssertionFailure()
                   << "iteration step " << index << " is not the in-order node";
    }
    if (index != walk.in_order.size())
        return ::testing::AssertionFailure()
               << "iteration stops after " << index << " of " << walk.in_order.size() << " nodes";
    return ::testing::AssertionSuccess();
}

} // namespace tavrix_test
