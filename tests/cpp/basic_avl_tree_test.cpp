/*
 * Tests a self-balancing search tree from outside through its container interface and from inside
 * through its node links. Small fixed scripts pin down shapes, addresses and counters, while long
 * random runs drive the tree beside a reference: the recursive node operations or the standard
 * ordered containers. A validity check follows the mutations throughout, so a broken link or
 * height shows up near the step that caused it. Counted elements and a counting allocator supply
 * the shared global counters that tests compare before and after an operation.
 */
#include "tavrix/basic_avl_tree.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/avl_tree_validator.hpp"
#include "support/test_support.hpp"

namespace {

using namespace zephlon::tavrix;
using tavrix_test::allocation_control;
using tavrix_test::avl_tree_is_valid;
using tavrix_test::counted_t;
using tavrix_test::failing_allocator;
using tavrix_test::lifetime_counts;
using tavrix_test::seeded_rng_t;
using tavrix_test::unlimited_allocation_scope;

/* ---------------------------------------------------------------------------
 * Element kinds: plain integers, key/value pairs looked up by bare key,
 * versions of a key (several elements equivalent to one bare key, as in the
 * snapshot store), and counted elements that prove single destruction.
 * ------------------------------------------------------------------------- */

struct int_less_t {
    bool operator()(std::int64_t a, std::int64_t b) const noexcept { return a < b; }
};
using int_tree_t = basic_avl_tree<std::int64_t, int_less_t>;

// The mapped value is counted so that a test can tell an element that was
// moved from (consumed) from one left alone.
using pair_t = mapping<std::int64_t, counted_t>;

// Both overloads of key_of reduce an operand to its integer, so one template compares element with
// element, element with key, and key with element. The mapped value takes no part: pairs (5, 50)
// and (5, 555) are equivalent, and an upsert of the second therefore matches the first.
struct by_key_t {
    static std::int64_t key_of(std::int64_t key) noexcept { return key; }
    static std::int64_t key_of(pair_t const& element) noexcept { return element.key; }
    template <typename a_t, typename b_t>
    bool operator()(a_t const& a, b_t const& b) const noexcept {
        return key_of(a) < key_of(b);
    }
};
using pair_tree_t = basic_avl_tree<pair_t, by_key_t, failing_allocator<pair_t>>;

struct version_t {
    std::int64_t key;
    std::int64_t generation;
};

// Versions order by key, then generation; a bare key compares by key alone.
struct version_less_t {
    // The generation decides only between equal keys: (4, 9) sorts before (5, 1), and (5, 1)
    // before (5, 2). The versions of a key are therefore contiguous in the tree, which the mixed
    // overloads below depend on.
    bool operator()(version_t const& a, version_t const& b) const noexcept {
        return a.key != b.key ? a.key < b.key : a.generation < b.generation;
    }
    // The two mixed overloads ignore the generation, so a bare 5 is neither less nor greater than
    // (5, 1) or (5, 9) and is equivalent to both. They must agree with the full order above, or a
    // descent by bare key could turn away from a subtree that holds a match.
    bool operator()(std::int64_t a, version_t const& b) const noexcept { return a < b.key; }
    bool operator()(version_t const& a, std::int64_t b) const noexcept { return a.key < b; }
};
using version_tree_t = basic_avl_tree<version_t, version_less_t>;

// Compares counted elements by their value or against a bare integer, so lookups and erasures by
// key need not build a temporary counted element, which would disturb the lifetime counters.
struct counted_less_t {
    static std::int64_t key_of(std::int64_t key) noexcept { return key; }
    static std::int64_t key_of(counted_t const& element) noexcept { return element.value; }
    template <typename a_t, typename b_t>
    bool operator()(a_t const& a, b_t const& b) const noexcept {
        return key_of(a) < key_of(b);
    }
};
using counted_tree_t = basic_avl_tree<counted_t, counted_less_t, failing_allocator<counted_t>>;

// "2(1,3)": a node, then its left and right subtrees; "-" for an absent
// child; a leaf is its value alone.
template <typename node_t, typename project_t>
std::string shape_of(node_t const* node, project_t const& project) {
    // A dash appears where a node has exactly one child, or alone for an empty tree. Node 2 with
    // just a right child 3 gives "2(-,3)", which keeps left and right apart; the leaf test below
    // stops leaves from printing two dashes.
    if (!node)
        return "-";
    std::string text = std::to_string(project(node->fruit));
    if (!node->left && !node->right)
        return text;
    return text + "(" + shape_of(node->left, project) + "," + shape_of(node->right, project) + ")";
}

std::string shape_of(int_tree_t const& tree) {
    return shape_of(tree.root(), [](std::int64_t value) { return value; });
}

// Works for trees whose element can be built from an integer, here the plain and the counted ones.
// It returns void because a fatal gtest assertion leaves its function with a bare return, and such
// a failure ends this helper, not the calling test.
template <typename tree_t>
void upsert_all(tree_t& tree, std::vector<std::int64_t> const& keys) {
    for (std::int64_t key : keys) {
        typename tree_t::value_t element(key);
        ASSERT_FALSE(tree.upsert(std::move(element)).failed());
    }
}

std::vector<std::int64_t> one_to(std::int64_t n) {
    std::vector<std::int64_t> keys(static_cast<std::size_t>(n));
    std::iota(keys.begin(), keys.end(), 1);
    return keys;
}

/* ---------------------------------------------------------------------------
 * Empty tree and single lookups.
 * ------------------------------------------------------------------------- */

TEST(AvlTreeEmpty, LooksUpNothingAndRemovesNothing) {
    int_tree_t tree(int_less_t{});
    EXPECT_TRUE(tree.begin() == tree.end());
    EXPECT_TRUE(tree.find(1) == tree.end());
    EXPECT_TRUE(tree.lower_bound(1) == tree.end());
    EXPECT_TRUE(tree.upper_bound(1) == tree.end());
    // The result has two layers: the outer one says whether the lookup itself went through, the
    // inner one holds the answer. Testing the outer value for truth does not tell whether the key
    // is present, so the status is asserted before the bool is read.
    expected<bool> const contained = tree.contains(1);
    ASSERT_EQ(contained.status(), status_t::success_k);
    EXPECT_FALSE(*contained);
    EXPECT_FALSE(tree.extract(1));
    EXPECT_FALSE(tree.erase(1));
    // Erasing the end position is a successful no-op that hands back end again, unlike erasing by
    // key, which reports false when nothing was removed.
    int_tree_t::erase_result_t const erased = tree.erase(tree.end());
    EXPECT_EQ(erased.status, status_t::success_k);
    EXPECT_TRUE(erased.next == tree.end());
    tree.clear();
    EXPECT_EQ(tree.size(), 0u);
    EXPECT_EQ(tree.root(), nullptr);
}

TEST(AvlTreeUpsert, FirstElementBecomesALeafRoot) {
    int_tree_t tree(int_less_t{});
    int_tree_t::upserted_node_t const made = tree.upsert(7);
    ASSERT_EQ(made.placement, node_placement_t::made_k);
    EXPECT_FALSE(made.failed());
    EXPECT_EQ(made.node, tree.root());
    // A leaf counts as height 1, so the heights expected elsewhere count nodes along the longest
    // path, not edges: a perfect tree of 63 nodes has height 6.
    EXPECT_EQ(made.node->height, 1);
    EXPECT_EQ(made.node->parent, nullptr);
    EXPECT_EQ(made.node->left, nullptr);
    EXPECT_EQ(made.node->right, nullptr);
    EXPECT_EQ(tree.size(), 1u);
    expected<bool> const contained = tree.contains(7);
    ASSERT_TRUE(contained);
    EXPECT_TRUE(*contained);
}

TEST(AvlTreeUpsert, EquivalentElementIsReplacedInPlaceWithoutAllocating) {
    pair_tree_t tree(by_key_t{});
    // This order fills the tree level by level, giving 4(2(1,3),6(5,7)) without a rotation. Key 5
    // is then a leaf below the root's right child, so the replacement has to descend to reach it.
    for (std::int64_t key : {4, 2, 6, 1, 3, 5, 7})
        ASSERT_EQ(tree.upsert(pair_t(std::int64_t{key}, counted_t(key * 10))).placement,
                  node_placement_t::made_k);
    std::string const shape_before = shape_of(tree.root(), [](pair_t const& p) { return p.key; });
    // The address is taken before the upsert. Seeing 555 through this same pointer afterwards
    // shows that the new value went into the existing node and that no new node was swapped in.
    pair_t const* const stored = &*tree.find(std::int64_t{5});
    long const allocations_before = allocation_control::total_allocations.load();

    pair_tree_t::upserted_node_t const matched = tree.upsert(pair_t(5, counted_t(555)));

    EXPECT_EQ(matched.placement, node_placement_t::matched_k);
    EXPECT_EQ(&matched.node->fruit, stored);
    EXPECT_EQ(stored->mapped.value, 555);
    EXPECT_EQ(tree.size(), 7u);
    EXPECT_EQ(allocation_control::total_allocations.load(), allocations_before);
    EXPECT_EQ(shape_of(tree.root(), [](pair_t const& p) { return p.key; }), shape_before);
}

/* ---------------------------------------------------------------------------
 * Shapes: each rotation case, for insertion (chosen by where the new element
 * went) and for extraction (chosen by the heavy child's balance).
 * ------------------------------------------------------------------------- */

struct shape_case_t {
    char const* what;
    std::vector<std::int64_t> inserted;
    std::vector<std::int64_t> erased;
    char const* shape;
};

class AvlTreeShape : public ::testing::TestWithParam<shape_case_t> {};

// Validity is asserted after each single mutation, so a failure names the key that broke the tree.
// The final string comparison then shows that the expected rotation was chosen, since several
// valid trees can hold the same keys.
TEST_P(AvlTreeShape, Rebalances) {
    shape_case_t const& c = GetParam();
    int_tree_t tree(int_less_t{});
    for (std::int64_t key : c.inserted) {
        ASSERT_EQ(tree.upsert(std::int64_t{key}).placement, node_placement_t::made_k);
        ASSERT_TRUE(avl_tree_is_valid(tree)) << "after inserting " << key;
    }
    for (std::int64_t key : c.erased) {
        ASSERT_TRUE(tree.erase(key));
        ASSERT_TRUE(avl_tree_is_valid(tree)) << "after erasing " << key;
    }
    EXPECT_EQ(shape_of(tree), c.shape);
}

// Each case lists insertions, erasures and the final shape. In erase_even_child_single the tree
// 2(1,4(3,5)) loses 1; the right child 4 is evenly balanced, and one left rotation gives
// 4(2(-,3),5). In the last case, erasing 4 first turns 3(2(1,-),-) into 2(1,3), which shortens the
// left side to height 2 against 4 on the right, so root 5 rotates as well and 8 becomes the root.
INSTANTIATE_TEST_SUITE_P(
    Cases, AvlTreeShape,
    ::testing::Values(
        shape_case_t{"ascending_single_left", {1, 2, 3}, {}, "2(1,3)"},
        shape_case_t{"descending_single_right", {3, 2, 1}, {}, "2(1,3)"},
        shape_case_t{"left_right_double", {3, 1, 2}, {}, "2(1,3)"},
        shape_case_t{"right_left_double", {1, 3, 2}, {}, "2(1,3)"},
        shape_case_t{"deep_left_right", {5, 2, 8, 1, 4, 3}, {}, "4(2(1,3),5(-,8))"},
        shape_case_t{"erase_outer_heavy_single", {2, 1, 3, 4}, {1}, "3(2,4)"},
        shape_case_t{"erase_inner_heavy_double", {3, 1, 5, 4}, {1}, "4(3,5)"},
        shape_case_t{"erase_even_child_single", {2, 1, 4, 3, 5}, {1}, "4(2(-,3),5)"},
        shape_case_t{"erase_even_child_single_mirror", {4, 2, 5, 1, 3}, {5}, "2(1,4(3,-))"},
        shape_case_t{"erase_root_successor_is_right_child", {2, 1, 3}, {2}, "3(1,-)"},
        shape_case_t{"erase_root_successor_deeper", {4, 2, 6, 1, 3, 5, 7}, {4}, "5(2(1,3),6(-,7))"},
        shape_case_t{"erase_leaf_then_rebalance_root",
                     {5, 3, 8, 2, 4, 7, 10, 1, 6, 9, 11, 12},
                     {4},
                     "8(5(2(1,3),7(6,-)),10(9,11(-,12)))"}),
    [](::testing::TestParamInfo<shape_case_t> const& param_info) {
        // The label becomes part of the gtest test name, so it has to be unique within the suite
        // and made of letters, digits and underscores.
        return std::string(param_info.param.what);
    });

TEST(AvlTreeShapeLarge, MonotonicInsertionOfAThousandKeepsHeightTen) {
    for (bool const ascending : {true, false}) {
        int_tree_t tree(int_less_t{});
        for (std::int64_t i = 1; i <= 1000; ++i) {
            // The descending pass mirrors the ascending one: i = 1 inserts 1000 and i = 1000
            // inserts 1. Each insertion lands at an outer edge, which exercises the single
            // rotations on one side and then on the other.
            ASSERT_FALSE(tree.upsert(ascending ? i : 1001 - i).failed());
            ASSERT_TRUE(avl_tree_is_valid(tree)) << "after inserting the " << i << "th key";
        }
        // Ten is also the least height possible for 1000 keys, because nine levels hold at most
        // 2^9 - 1 = 511 nodes and ten hold up to 1023.
        EXPECT_EQ(tree.root()->height, 10) << (ascending ? "ascending" : "descending");
        EXPECT_EQ(tree.size(), 1000u);
    }
}

/* ---------------------------------------------------------------------------
 * Lookups, including lookups by a bare key among several versions of it.
 * ------------------------------------------------------------------------- */

TEST(AvlTreeLookup, BoundsAtTheEdges) {
    int_tree_t tree(int_less_t{});
    upsert_all(tree, {10, 20, 30, 40});
    struct bound_case_t {
        std::int64_t probe;
        std::int64_t lower; // -1: end()
        std::int64_t upper;
    };
    for (bound_case_t const c :
         {bound_case_t{5, 10, 10}, bound_case_t{10, 10, 20}, bound_case_t{15, 20, 20},
          bound_case_t{40, 40, -1}, bound_case_t{41, -1, -1}}) {
        auto const lower = tree.lower_bound(c.probe);
        auto const upper = tree.upper_bound(c.probe);
        EXPECT_EQ(lower == tree.end() ? -1 : *lower, c.lower) << "lower_bound(" << c.probe << ")";
        EXPECT_EQ(upper == tree.end() ? -1 : *upper, c.upper) << "upper_bound(" << c.probe << ")";
    }
    // The const reference selects the const overloads of find and end, which the mutable calls
    // above do not reach.
    int_tree_t const& view = tree;
    EXPECT_EQ(*view.find(30), 30);
    EXPECT_TRUE(view.find(31) == view.end());
}

TEST(AvlTreeLookup, LowerBoundOfABareKeyIsItsFirstVersion) {
    version_tree_t tree(version_less_t{});
    // Generations arrive out of order so the first version is not simply the
    // first inserted, and versions of the key end up in both subtrees of the root.
    for (std::int64_t generation : {7, 3, 9, 1, 5, 8, 2})
        ASSERT_FALSE(tree.upsert(version_t{5, generation}).failed());
    for (std::int64_t key : {4, 6})
        for (std::int64_t generation : {2, 1})
            ASSERT_FALSE(tree.upsert(version_t{key, generation}).failed());
    ASSERT_TRUE(avl_tree_is_valid(tree));

    // Of the seven versions equivalent to 5, lower_bound must return the leftmost, so a descent
    // that stopped at its first match would begin too late. Walking on from there lists the
    // generations in order and then arrives at (6, 1), the same element that upper_bound has to
    // return below.
    auto it = tree.lower_bound(std::int64_t{5});
    std::vector<std::int64_t> generations;
    for (; it != tree.end() && it->key == 5; ++it)
        generations.push_back(it->generation);
    EXPECT_EQ(generations, (std::vector<std::int64_t>{1, 2, 3, 5, 7, 8, 9}));
    ASSERT_TRUE(it != tree.end());
    EXPECT_EQ(it->key, 6);
    EXPECT_EQ(it->generation, 1);

    auto const upper = tree.upper_bound(std::int64_t{5});
    ASSERT_TRUE(upper != tree.end());
    EXPECT_EQ(upper->key, 6);
    EXPECT_EQ(upper->generation, 1);

    // Only the key is checked, because find by bare key may return whichever version the descent
    // meets.
    auto const found = tree.find(std::int64_t{5});
    ASSERT_TRUE(found != tree.end());
    EXPECT_EQ(found->key, 5);
}

TEST(AvlTreeIterators, SurviveLaterInsertionsAndReachTheNewElements) {
    int_tree_t tree(int_less_t{});
    upsert_all(tree, {10, 20, 30});
    int_tree_t::iterator const at_twenty = tree.find(20);
    std::int64_t const* const address = &*at_twenty;
    // Inserts the keys up to 200 that are not multiples of ten. Rotations relink the node holding
    // 20 many times meanwhile, yet the iterator taken earlier must keep its address and follow the
    // current links.
    for (std::int64_t key = 1; key <= 200; ++key)
        if (key % 10 != 0) {
            ASSERT_FALSE(tree.upsert(std::int64_t{key}).failed());
        }
    ASSERT_TRUE(avl_tree_is_valid(tree));
    EXPECT_EQ(&*at_twenty, address);
    std::vector<std::int64_t> after;
    for (auto it = at_twenty; it != tree.end(); ++it)
        after.push_back(*it);
    std::vector<std::int64_t> expected_after;
    // Builds the expected walk from 20: the multiples of ten 20 and 30 were inserted at the start,
    // while 40, 50 and so on up to 200 are absent. The sequence therefore runs 20, 21 to 39
    // without a gap, then 41.
    for (std::int64_t key = 20; key <= 200; ++key)
        if (key <= 30 || key % 10 != 0)
            expected_after.push_back(key);
    EXPECT_EQ(after, expected_after);
}

/* ---------------------------------------------------------------------------
 * Removal never moves a payload.
 * ------------------------------------------------------------------------- */

// Keys 1..63 in breadth-first order of the perfect tree: inserting them makes
// that tree with no rotation, and removing any one node from it rotates
// nothing either.
std::vector<std::int64_t> perfect_order_63() {
    std::vector<std::int64_t> order;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges{{1, 63}};
    // The vector serves as a queue, and appending to its back while reading from the front yields
    // breadth-first order: 32, then 16 and 48, then 8. The loop uses an index and copies the
    // bounds out because push_back may reallocate the storage and invalidate references into it.
    for (std::size_t i = 0; i != ranges.size(); ++i) {
        auto const [low, high] = ranges[i];
        // A range of one key still pushes two empty ranges: (1, 1) emits 1, then adds (1, 0) and
        // (2, 1). Dropping them here is what ends the loop.
        if (low > high)
            continue;
        std::int64_t const middle = (low + high) / 2;
        order.push_back(middle);
        ranges.push_back({low, middle - 1});
        ranges.push_back({middle + 1, high});
    }
    return order;
}

// For every key of a 63-node tree: erase it from a fresh tree, and check that
// every other element kept its address, nothing was moved or copied, exactly
// one element was destroyed and the successor was handed back. In the perfect
// tree, where no rotation follows, a node with two children must be replaced
// in its parent's slot by its successor node itself.
TEST(AvlTreeErase, RelinksNodesAndNeverMovesPayloads) {
    // The fixed seed makes the shuffled order repeatable with a given standard library. This
    // second insertion order gives a less regular tree, where an erasure may also trigger
    // rotations.
    std::vector<std::int64_t> shuffled = one_to(63);
    std::mt19937_64 shuffle_rng(63);
    std::shuffle(shuffled.begin(), shuffled.end(), shuffle_rng);
    using node_t = counted_tree_t::node_t;
    for (bool const perfect : {true, false}) {
        for (bool const by_position : {false, true}) {
            for (std::int64_t victim = 1; victim <= 63; ++victim) {
                SCOPED_TRACE(::testing::Message()
                             << "victim " << victim << (perfect ? " perfect" : " shuffled")
                             << (by_position ? " by position" : " by key"));
                counted_tree_t tree(counted_less_t{});
                upsert_all(tree, perfect ? perfect_order_63() : shuffled);
                if (perfect) {
                    ASSERT_EQ(tree.root()->height, 6);
                }
                std::map<std::int64_t, counted_t const*> addresses;
                for (counted_t const& element : tree)
                    addresses[element.value] = &element;

                // The victim's surroundings are recorded before the erasure, because its node is
                // freed by it. The parent and successor pointers stay usable afterwards, since
                // those nodes are relinked but not replaced.
                node_t const* const node = node_t::find(tree.root(), victim, tree.key_comp());
                ASSERT_NE(node, nullptr);
                bool const two_children = node->left && node->right;
                node_t const* const parent = node->parent;
                bool const was_left = parent && parent->left == node;
                node_t const* const successor = node_t::find_successor(node);

                // The counters are read after the tree is filled and right before the erasure, so
                // they charge to it just what it does itself. Building the tree moves and destroys
                // temporaries that would otherwise be counted.
                long const moved = lifetime_counts::moved, copied = lifetime_counts::copied;
                long const destroyed = lifetime_counts::destroyed;
                if (by_position) {
                    counted_tree_t::erase_result_t const erased = tree.erase(tree.find(victim));
                    ASSERT_EQ(erased.status, status_t::success_k);
                    // The end position cannot be dereferenced, so it is mapped to a null address.
                    // That matches the null successor of the largest key, 63; for the other
                    // victims both sides are the address of the successor's payload.
                    EXPECT_EQ(erased.next == tree.end() ? nullptr : &*erased.next,
                              successor ? &successor->fruit : nullptr);
                } else {
                    ASSERT_TRUE(tree.erase(victim));
                }
                EXPECT_EQ(lifetime_counts::moved, moved);
                EXPECT_EQ(lifetime_counts::copied, copied);
                EXPECT_EQ(lifetime_counts::destroyed, destroyed + 1);
                ASSERT_TRUE(avl_tree_is_valid(tree));
                EXPECT_TRUE(tree.find(victim) == tree.end());
                // Comparing addresses as well as values catches an erase that copies the
                // successor's payload into the victim's node and frees the successor instead. Such
                // a tree would look correct by content but break iterators to the successor.
                for (auto const& [key, address] : addresses)
                    if (key != victim) {
                        auto const found = tree.find(key);
                        ASSERT_TRUE(found != tree.end());
                        EXPECT_EQ(&*found, address) << "key " << key << " moved";
                    }
                // The check is limited to the perfect tree because a rotation after the relinking
                // could move the successor out of the slot. For victim 16 the slot is the left
                // child of 32 and must now hold the node of 17; for victim 32, which has no
                // parent, the slot is the root itself and must hold 33.
                if (perfect && two_children) {
                    node_t const* const in_place = !parent    ? tree.root()
                                                   : was_left ? parent->left
                                                              : parent->right;
                    EXPECT_EQ(in_place, successor)
                        << "the successor node was not relinked into the slot";
                }
            }
        }
    }
}

// The smallest fixture of the rule: the root has two children, and its
// successor node (with its address) becomes the root.
TEST(AvlTreeErase, RootWithTwoChildrenIsReplacedByTheSuccessorNode) {
    counted_tree_t tree(counted_less_t{});
    // Ascending insertion of seven keys rotates its way to 4(2(1,3),6(5,7)). Erasing 4 therefore
    // has to lift node 5 from below 6 into the root, leaving 5(2(1,3),6(-,7)), and an iterator to
    // 5 obtained earlier must still work.
    upsert_all(tree, one_to(7));
    ASSERT_EQ(tree.root()->fruit.value, 4);
    counted_tree_t::iterator const at_five = tree.find(5);
    counted_t const* const five = &*at_five;
    ASSERT_TRUE(tree.erase(4));
    EXPECT_EQ(&tree.root()->fruit, five);
    EXPECT_EQ(tree.root()->parent, nullptr);
    EXPECT_EQ(&*at_five, five);
    EXPECT_EQ(at_five->value, 5);
    ASSERT_TRUE(avl_tree_is_valid(tree));
}

TEST(AvlTreeErase, PositionHandsBackTheSuccessor) {
    int_tree_t tree(int_less_t{});
    upsert_all(tree, one_to(10));

    int_tree_t::erase_result_t const middle = tree.erase(tree.find(3));
    EXPECT_EQ(middle.status, status_t::success_k);
    ASSERT_TRUE(middle.next != tree.end());
    EXPECT_EQ(*middle.next, 4);

    // The largest key has no successor, so a successful erasure also hands back end. The returned
    // status and the size, not the next position, tell a removal from a no-op.
    int_tree_t::erase_result_t const last = tree.erase(tree.find(10));
    EXPECT_EQ(last.status, status_t::success_k);
    EXPECT_TRUE(last.next == tree.end());

    int_tree_t::erase_result_t const at_end = tree.erase(tree.end());
    EXPECT_EQ(at_end.status, status_t::success_k);
    EXPECT_TRUE(at_end.next == tree.end());
    EXPECT_EQ(tree.size(), 8u);

    // A position whose element this tree does not hold removes nothing.
    int_tree_t other(int_less_t{});
    // Key 3 was erased from the first tree above, so the position from the other tree names an
    // element that the first one lacks. The answer is unknown_k with the size still 8, in contrast
    // to the success reported for the end position.
    upsert_all(other, {3, 100});
    int_tree_t::erase_result_t const foreign = tree.erase(other.find(3));
    EXPECT_EQ(foreign.status, status_t::unknown_k);
    EXPECT_EQ(tree.size(), 8u);
    ASSERT_TRUE(avl_tree_is_valid(tree));
}

TEST(AvlTreeErase, WalkingAndErasingFromTheStartEmptiesTheTree) {
    int_tree_t tree(int_less_t{});
    std::vector<std::int64_t> keys = one_to(300);
    std::mt19937_64 shuffle_rng(300);
    std::shuffle(keys.begin(), keys.end(), shuffle_rng);
    upsert_all(tree, keys);
    std::int64_t expected_next = 1;
    // The loop header has no increment because erasing ends the life of the node the iterator
    // refers to. The walk continues from the returned position, and the expected key, rising from
    // 1 to 301, shows that no element is skipped or visited twice.
    for (auto it = tree.begin(); it != tree.end();) {
        ASSERT_EQ(*it, expected_next);
        int_tree_t::erase_result_t const erased = tree.erase(it);
        ASSERT_EQ(erased.status, status_t::success_k);
        ASSERT_TRUE(avl_tree_is_valid(tree)) << "after erasing " << expected_next;
        it = erased.next;
        ++expected_next;
    }
    EXPECT_EQ(expected_next, 301);
    EXPECT_EQ(tree.size(), 0u);
    EXPECT_EQ(tree.root(), nullptr);
}

/* ---------------------------------------------------------------------------
 * The tree inserts and removes by climbing parent links and stops where
 * heights settle; the node-level operations recurse through every ancestor.
 * Run side by side, they must build the same tree, node for node.
 * ------------------------------------------------------------------------- */

template <typename node_t, typename comparator_t>
::testing::AssertionResult same_structure(node_t const* a, node_t const* b,
                                          comparator_t const& comparator,
                                          node_t const* b_parent = nullptr) {
    // Two null subtrees match and one null subtree is a mismatch. Passing this test guarantees
    // that both pointers can be dereferenced below.
    if (!a || !b) {
        if (a == nullptr && b == nullptr)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "a subtree is missing on one side";
    }
    // Equality is derived from the ordering: two elements are the same when neither sorts before
    // the other. With the version comparator this covers both key and generation, so versions of
    // one key in swapped places are detected.
    if (comparator(a->fruit, b->fruit) || comparator(b->fruit, a->fruit))
        return ::testing::AssertionFailure() << "different elements at one position";
    if (a->height != b->height)
        return ::testing::AssertionFailure() << "heights " << a->height << " and " << b->height;
    // Parent links are checked on the second tree alone. The default argument makes its root's
    // expected parent null, so a caller must clear that link before comparing.
    if (b->parent != b_parent)
        return ::testing::AssertionFailure() << "a node-level parent link is wrong";
    ::testing::AssertionResult left = same_structure(a->left, b->left, comparator, b);
    if (!left)
        return left;
    return same_structure(a->right, b->right, comparator, b);
}

TEST(AvlTreeNodeLevel, RecursiveOperationsBuildTheSameTree) {
    using node_t = version_tree_t::node_t;
    version_less_t const less;
    // Two trees receive the same operations: the container, which owns its nodes through its
    // allocator, and a bare chain of nodes under root, which this test creates with new and must
    // delete itself. Every node-level call that can change the structure returns a new root, which
    // has to be stored back.
    seeded_rng_t rng;
    version_tree_t tree(less);
    node_t* root = nullptr;
    auto const free_node = [](node_t* node) { delete node; };
    for (int step = 0; step != 20000; ++step) {
        // Mostly ascending keys with random generations, so that both long
        // rotation chains and several versions per key occur.
        std::int64_t const key = (step / 3 + static_cast<std::int64_t>(rng() % 16)) % 96;
        version_t const version{key, static_cast<std::int64_t>(rng() % 6)};
        std::uint64_t const choice = rng() % 10;
        if (choice < 5) {
            // Whether the version is already present decides which outcome both sides must report.
            // It is looked up in the node-level tree, which the container's upsert does not touch.
            node_t* const present = node_t::find(root, version, less);
            version_tree_t::upserted_node_t const upserted = tree.upsert(version_t(version));
            if (present) {
                ASSERT_EQ(upserted.placement, node_placement_t::matched_k);
                node_t* seen = nullptr;
                // On a match the callback receives the existing node, and the result must name
                // that same node. The null last argument does not matter here, because nothing has
                // to be made.
                node_t::find_or_make_result_t const matched = node_t::find_or_make(
                    root, version, less, [&](node_t* found) { seen = found; }, nullptr);
                ASSERT_EQ(matched.placement, node_placement_t::matched_k);
                EXPECT_EQ(matched.match, present);
                EXPECT_EQ(seen, present);
            } else {
                ASSERT_EQ(upserted.placement, node_placement_t::made_k);
                // With the element absent and null given as the last argument, the call has to
                // report failure. The insertion that follows starts from the same root, so a
                // refusal that altered the tree would show up as a structural difference.
                node_t::find_or_make_result_t const refused =
                    node_t::find_or_make(root, version, less, no_op<>{}, nullptr);
                ASSERT_TRUE(refused.failed());
                node_t::find_or_make_result_t const made =
                    node_t::insert(root, new node_t(version_t(version)), less);
                ASSERT_EQ(made.placement, node_placement_t::made_k);
                root = made.root;
                // The root's parent link is cleared by hand, since the structure comparison at the
                // end of the step expects null there.
                root->parent = nullptr;
            }
        } else {
            // Starts out empty so that the branch for the root does nothing on an empty tree:
            // removed.root stays null, and assigning it to root below changes nothing.
            node_t::extract_result_t removed{nullptr, nullptr};
            if (choice < 7) {
                EXPECT_EQ(tree.erase(version), node_t::find(root, version, less) != nullptr);
                removed = node_t::extract(root, version, less);
            } else if (choice < 9) {
                // A bare key can match several versions, and which one goes depends on the path of
                // the descent. Since both trees have the same shape, both must pick the same
                // version, which is why the generations are compared and not just the keys.
                version_tree_t::extract_result_t const extracted = tree.extract(key);
                removed = node_t::extract(root, key, less);
                ASSERT_EQ(static_cast<bool>(extracted), removed.extracted != nullptr);
                if (extracted) {
                    EXPECT_EQ(extracted->key, removed.extracted->fruit.key);
                    EXPECT_EQ(extracted->generation, removed.extracted->fruit.generation);
                }
            } else if (root) {
                // Uses the node-level root's element to name what the container must erase, so
                // this call comes before the root is extracted. The extract overload without a key
                // removes the root itself and has to return a new root without a parent.
                EXPECT_TRUE(tree.erase(root->fruit));
                removed = node_t::extract(root, less);
                EXPECT_EQ(removed.root ? removed.root->parent : nullptr, nullptr);
            }
            root = removed.root;
            // Releasing passes the node to this test, which then deletes it. An extracted node
            // must come back as a lone leaf of height 1 with its links cleared, so that it holds
            // no pointers into the tree it left.
            if (node_t* gone = removed.release()) {
                EXPECT_EQ(gone->parent, nullptr);
                EXPECT_EQ(gone->left, nullptr);
                EXPECT_EQ(gone->right, nullptr);
                EXPECT_EQ(gone->height, 1);
                free_node(gone);
            }
        }
        ASSERT_TRUE(avl_tree_is_valid(tree)) << "step " << step;
        ASSERT_TRUE(same_structure(tree.root(), static_cast<node_t const*>(root), less))
            << "step " << step;
    }
    // Frees the remaining nodes with children before their parents, since a node's child links
    // cannot be read once it has been deleted.
    node_t::for_each_bottom_up(root, free_node);
}

/* ---------------------------------------------------------------------------
 * Lifetimes: every element is destroyed exactly once, every node freed once.
 * ------------------------------------------------------------------------- */

class AvlTreeLifetime : public ::testing::Test {
  protected:
    // The lifetime counters are reset to zero, whereas the block counter is only sampled, so leaks
    // are judged by the difference from that sample.
    void SetUp() override {
        lifetime_counts::reset();
        blocks_ = allocation_control::live_blocks.load();
    }
    // Runs after the test body has returned, when its local trees, extraction results and elements
    // are already destroyed. Whatever is still counted at this point was leaked, and a negative
    // live count would mean a double destruction.
    void TearDown() override {
        EXPECT_EQ(lifetime_counts::live(), 0) << "an element was not destroyed exactly once";
        EXPECT_EQ(allocation_control::live_blocks.load(), blocks_) << "a node leaked";
    }
    long blocks_ = 0;
};

TEST_F(AvlTreeLifetime, TeardownAndClear) {
    {
        counted_tree_t tree(counted_less_t{});
        upsert_all(tree, one_to(100));
        // The temporaries made while filling the tree are gone by now, so the live count is
        // exactly one per stored element.
        EXPECT_EQ(lifetime_counts::live(), 100);
        tree.clear();
        EXPECT_EQ(lifetime_counts::live(), 0);
        EXPECT_EQ(allocation_control::live_blocks.load(), blocks_);
        EXPECT_TRUE(tree.begin() == tree.end());
        upsert_all(tree, {3, 1, 2});
        ASSERT_TRUE(avl_tree_is_valid(tree));
        EXPECT_EQ(lifetime_counts::live(), 3);
        // The second clear meets an already empty tree and must not free anything again. The 50
        // elements added next are left for the destructor, so teardown of a filled tree is tested
        // separately from clear.
        tree.clear();
        tree.clear();
        upsert_all(tree, one_to(50));
    }
}

TEST_F(AvlTreeLifetime, ExtractionResultFreesItsNodeOnce) {
    counted_tree_t tree(counted_less_t{});
    upsert_all(tree, one_to(20));
    {
        // The result owns the extracted node, so the tree already reports 19 elements while 20
        // nodes still exist. The node is freed when the result leaves this scope, which the two
        // counters confirm right after it.
        counted_tree_t::extract_result_t const dropped = tree.extract(std::int64_t{7});
        ASSERT_TRUE(dropped);
        EXPECT_EQ(dropped->value, 7);
        EXPECT_EQ(tree.size(), 19u);
        ASSERT_TRUE(avl_tree_is_valid(tree));
    }
    EXPECT_EQ(lifetime_counts::live(), 19);
    EXPECT_EQ(allocation_control::live_blocks.load(), blocks_ + 19);

    // The payload can be taken before the result frees its node.
    counted_t taken;
    {
        counted_tree_t::extract_result_t result = tree.extract(std::int64_t{8});
        ASSERT_TRUE(result);
        // Moving a result transfers the node and leaves the source empty. If both still held it,
        // the node would be freed twice at the end of the scope.
        counted_tree_t::extract_result_t moved_into = std::move(result);
        EXPECT_FALSE(result);
        taken = std::move(*moved_into);
    }
    EXPECT_EQ(taken.value, 8);
    EXPECT_EQ(allocation_control::live_blocks.load(), blocks_ + 18);

    // A released node is the caller's: the result frees nothing.
    counted_tree_t::node_t* released = nullptr;
    {
        counted_tree_t::extract_result_t result = tree.extract(std::int64_t{9});
        released = result.release();
        EXPECT_FALSE(result);
    }
    ASSERT_NE(released, nullptr);
    EXPECT_EQ(released->fruit.value, 9);
    EXPECT_EQ(released->parent, nullptr);
    EXPECT_EQ(released->left, nullptr);
    EXPECT_EQ(released->right, nullptr);
    // The tree now holds 17 nodes and the released one makes 18. Leaving the scope of the emptied
    // result must not lower this number.
    EXPECT_EQ(allocation_control::live_blocks.load(), blocks_ + 18);
    counted_tree_t::allocator_t allocator = tree.get_allocator();
    // A released node is disposed of in two steps: first destroy it, which also destroys its
    // payload, then return the storage through the tree's allocator. The order cannot be swapped,
    // because the destructor needs the storage.
    std::destroy_at(released);
    allocator.deallocate(released, 1);

    // Move-assigning over a result that holds a node frees the held one.
    counted_tree_t::extract_result_t first = tree.extract(std::int64_t{1});
    // After the manual release 17 nodes remain. Extracting 1 leaves 16 in the tree and one in the
    // result; extracting 2 leaves 15, and the assignment frees the node of 1. That makes 15 + 1 =
    // 16 blocks.
    first = tree.extract(std::int64_t{2});
    EXPECT_EQ(first->value, 2);
    EXPECT_EQ(allocation_control::live_blocks.load(), blocks_ + 16);

    // Absent values extract nothing and change nothing.
    EXPECT_FALSE(tree.extract(std::int64_t{1000}));
    EXPECT_EQ(tree.size(), 15u);
}

TEST_F(AvlTreeLifetime, MovingATreeHandsOverEveryNode) {
    counted_tree_t source(counted_less_t{});
    upsert_all(source, one_to(30));
    counted_tree_t moved(std::move(source));
    EXPECT_EQ(source.size(), 0u);
    EXPECT_EQ(source.root(), nullptr);
    EXPECT_EQ(moved.size(), 30u);
    ASSERT_TRUE(avl_tree_is_valid(moved));

    counted_tree_t target(counted_less_t{});
    upsert_all(target, {100, 200});
    // The target's own two elements have to be destroyed by the assignment. A live count of 30
    // rather than 32 shows that they were, and that the 30 elements taken over were not
    // duplicated.
    target = std::move(moved);
    EXPECT_EQ(moved.size(), 0u);
    EXPECT_EQ(target.size(), 30u);
    EXPECT_EQ(lifetime_counts::live(), 30);
    ASSERT_TRUE(avl_tree_is_valid(target));
    upsert_all(source, {5}); // a moved-from tree is empty and reusable
    EXPECT_EQ(lifetime_counts::live(), 31);
}

/* ---------------------------------------------------------------------------
 * Allocation failure: a refused node leaves the tree and the offered element
 * as they were and leaks nothing; the other mutating operations allocate
 * nothing and so cannot be refused.
 * ------------------------------------------------------------------------- */

using reference_t = std::map<std::int64_t, std::int64_t>;

::testing::AssertionResult same_contents(pair_tree_t const& tree, reference_t const& reference) {
    // Comparing the sizes first lets the loop advance through the reference in step with the tree
    // without testing for its end. Both sides iterate in key order, so matching elements meet at
    // the same step.
    if (tree.size() != reference.size())
        return ::testing::AssertionFailure()
               << "size " << tree.size() << " vs " << reference.size();
    auto expected_it = reference.begin();
    for (pair_t const& element : tree) {
        if (element.key != expected_it->first || element.mapped.value != expected_it->second)
            return ::testing::AssertionFailure()
                   << "{" << element.key << ", " << element.mapped.value << "} where {"
                   << expected_it->first << ", " << expected_it->second << "} was expected";
        ++expected_it;
    }
    return ::testing::AssertionSuccess();
}

// One mutation for the failure sweep. Its apply function must update the reference only when the
// tree really changed, because the two are compared after refusals too, and it returns unknown_k
// when an operation did not find what it should have.
struct mutation_case_t {
    char const* what;
    long allocations; // what the operation needs from the allocator
    // Applies the operation to the tree and, when it succeeded, to the reference.
    std::function<status_t(pair_tree_t&, reference_t&)> apply;
};

class AvlTreeAllocationFailure : public ::testing::TestWithParam<mutation_case_t> {};

TEST_P(AvlTreeAllocationFailure, RefusalChangesNothingAndLeaksNothing) {
    unlimited_allocation_scope const scope;
    long const baseline = allocation_control::live_blocks.load();
    long const swept = tavrix_test::sweep_allocation_failures(
        [&](long n) {
            // Filling the tree has to run without a budget, or its own 20 insertions would use up
            // the allocations meant for the tested operation. The keys are the even numbers 2 to
            // 40, so 1 and 21 are new while 16, 20, 24 and 30 exist.
            allocation_control::unlimited();
            pair_tree_t tree(by_key_t{});
            reference_t reference;
            for (std::int64_t key = 2; key <= 40; key += 2) {
                EXPECT_FALSE(tree.upsert(pair_t(std::int64_t{key}, counted_t(key))).failed());
                reference[key] = key;
            }
            // The budget covers just the single operation and is lifted before the checks. With n
            // = 0 the first allocation is refused; with n = 1 an upsert of a new key gets the one
            // node it needs.
            allocation_control::fail_after(n);
            status_t const status = GetParam().apply(tree, reference);
            allocation_control::unlimited();
            EXPECT_TRUE(avl_tree_is_valid(tree));
            EXPECT_TRUE(same_contents(tree, reference));
            // Each node is one block, so the count must match the tree's size after success and
            // refusal alike. A node allocated but not linked in would appear as a surplus of one.
            EXPECT_EQ(allocation_control::live_blocks.load(),
                      baseline + static_cast<long>(tree.size()));
            return status;
        },
        [&](long n, status_t status) {
            // The tree was local to the run above and is destroyed by now, so the block count must
            // be back at the baseline whether or not the operation was refused.
            EXPECT_EQ(allocation_control::live_blocks.load(), baseline)
                << "after failure point " << n;
            EXPECT_EQ(status, n < GetParam().allocations ? status_t::out_of_memory_heap_k
                                                         : status_t::success_k)
                << "after failure point " << n;
        });
    // The sweep must end at exactly the declared number: 0 for operations that do not allocate, 1
    // for an upsert of a new key. An extra allocation inside any of them makes this fail.
    EXPECT_EQ(swept, GetParam().allocations);
}

status_t upsert_and_track(pair_tree_t& tree, reference_t& reference, std::int64_t key,
                          std::int64_t value) {
    // The element is a named variable, not a temporary, so that it can be examined after a refused
    // upsert. Reading it after std::move is meaningful because the cast moves nothing by itself;
    // the tree may consume the element only once it has succeeded.
    pair_t element(std::int64_t{key}, counted_t(value));
    pair_tree_t::upserted_node_t const result = tree.upsert(std::move(element));
    if (result.failed()) {
        // Not consumed: the caller still holds what it offered.
        EXPECT_EQ(element.key, key);
        EXPECT_EQ(element.mapped.value, value);
        EXPECT_FALSE(element.mapped.moved_from);
        EXPECT_EQ(result.node, nullptr);
        return status_t::out_of_memory_heap_k;
    }
    // Reached only when the upsert went through, which keeps the reference equal to the tree after
    // a refusal.
    reference[key] = value;
    return status_t::success_k;
}

INSTANTIATE_TEST_SUITE_P(
    EveryMutation, AvlTreeAllocationFailure,
    ::testing::Values(mutation_case_t{"upsert_new_smallest", 1,
                                      [](pair_tree_t& tree, reference_t& reference) {
                                          return upsert_and_track(tree, reference, 1, -1);
                                      }},
                      mutation_case_t{"upsert_new_inner", 1,
                                      [](pair_tree_t& tree, reference_t& reference) {
                                          return upsert_and_track(tree, reference, 21, -21);
                                      }},
                      mutation_case_t{"upsert_existing", 0,
                                      [](pair_tree_t& tree, reference_t& reference) {
                                          // Key 20 was stored with value 20, so the negative value
                                          // makes a replacement visible in the comparison. No
                                          // allocation is expected, which means that this must
                                          // succeed even with a budget of zero.
                                          return upsert_and_track(tree, reference, 20, -20);
                                      }},
                      mutation_case_t{"extract", 0,
                                      [](pair_tree_t& tree, reference_t& reference) {
                                          // The result holds the extracted node until this
                                          // function returns. The block count is compared after
                                          // that, when the node is already freed.
                                          pair_tree_t::extract_result_t const x =
                                              tree.extract(std::int64_t{16});
                                          reference.erase(16);
                                          return x && x->mapped.value == 16 ? status_t::success_k
                                                                            : status_t::unknown_k;
                                      }},
                      mutation_case_t{"erase_key", 0,
                                      [](pair_tree_t& tree, reference_t& reference) {
                                          reference.erase(30);
                                          return tree.erase(std::int64_t{30}) ? status_t::success_k
                                                                              : status_t::unknown_k;
                                      }},
                      mutation_case_t{"erase_position", 0,
                                      [](pair_tree_t& tree, reference_t& reference) {
                                          reference.erase(24);
                                          return tree.erase(tree.find(std::int64_t{24})).status;
                                      }},
                      mutation_case_t{"clear", 0,
                                      [](pair_tree_t& tree, reference_t& reference) {
                                          tree.clear();
                                          reference.clear();
                                          return status_t::success_k;
                                      }},
                      mutation_case_t{"move_assign", 0,
                                      [](pair_tree_t& tree, reference_t&) {
                                          // Moves the tree out and back again, so the reference
                                          // stays untouched: the contents must be the same after
                                          // two transfers that allocate nothing.
                                          pair_tree_t other(by_key_t{});
                                          other = std::move(tree);
                                          tree = std::move(other);
                                          return status_t::success_k;
                                      }}),
    [](::testing::TestParamInfo<mutation_case_t> const& param_info) {
        return std::string(param_info.param.what);
    });

// A mixed script run with the budget running out at every possible point:
// from there on new keys are refused while replacements and removals go on.
TEST(AvlTreeAllocationFailureScript, EveryRefusalMidScriptLeavesTheTreeIntact) {
    unlimited_allocation_scope const scope;
    std::mt19937_64 script_rng(2024);
    struct step_t {
        bool erase;
        std::int64_t key;
    };
    std::vector<step_t> script;
    // One step in four on average is an erasure, and the 120 possible keys recur often enough in
    // 300 steps to give replacements and real removals. Braced initialization evaluates left to
    // right, which fixes the order of the two draws, and the script is built once so that each
    // failure point replays the same steps.
    for (int i = 0; i != 300; ++i)
        script.push_back({script_rng() % 4 == 0, static_cast<std::int64_t>(script_rng() % 120)});
    long const baseline = allocation_control::live_blocks.load();
    long const swept = tavrix_test::sweep_allocation_failures(
        [&](long n) {
            // The budget is set before the tree is built, so it spans the whole script. A refused
            // upsert does not end the run: later steps must still replace, erase and keep the
            // contents equal to the reference.
            allocation_control::fail_after(n);
            status_t outcome = status_t::success_k;
            pair_tree_t tree(by_key_t{});
            reference_t reference;
            for (step_t const& step : script) {
                if (step.erase) {
                    // The reference's erase count says whether the key was stored. The tree must
                    // give the same answer even after the budget is spent, since erasing needs no
                    // memory.
                    bool const present = reference.erase(step.key) == 1;
                    EXPECT_EQ(tree.erase(step.key), present);
                } else {
                    outcome =
                        first_failure(outcome, upsert_and_track(tree, reference, step.key, n));
                }
                EXPECT_TRUE(avl_tree_is_valid(tree));
                EXPECT_TRUE(same_contents(tree, reference));
                // Leaves the script at the first recorded failure, which would otherwise be
                // followed by many messages about the same damage.
                if (::testing::Test::HasFailure())
                    break;
            }
            allocation_control::unlimited();
            return outcome;
        },
        [&](long n, status_t) {
            EXPECT_EQ(allocation_control::live_blocks.load(), baseline)
                << "after failure point " << n;
        });
    // Guards against a sweep that ends too early: the script has to contain more than 50 failure
    // points for the test to mean much.
    EXPECT_GT(swept, 50);
}

/* ---------------------------------------------------------------------------
 * Randomized differential tests, the invariants checked after every step.
 * ------------------------------------------------------------------------- */

enum class key_pattern_t { random_k, ascending_k, descending_k, clustered_k };

// Produces keys in one of four patterns. It draws from the engine of the caller, which uses it for
// its own choices as well, so both share one random sequence and an added draw on either side
// changes all that follows.
class key_source_t {
  public:
    key_source_t(key_pattern_t pattern, std::mt19937_64& rng) : pattern_(pattern), rng_(rng) {}

    std::int64_t next() {
        ++step_;
        switch (pattern_) {
        case key_pattern_t::random_k:
            return uniform_(0, 599);
        case key_pattern_t::ascending_k:
            // The step is incremented before use, so ascending keys run 1, 2 up to 599, then 0,
            // and start over. The descending pattern mirrors this with 598, 597 down to 0, then
            // 599.
            return static_cast<std::int64_t>(step_ % 600);
        case key_pattern_t::descending_k:
            return 599 - static_cast<std::int64_t>(step_ % 600);
        case key_pattern_t::clustered_k:
            // A new centre is picked on steps 1, 51, 101 and so on, so the very first call already
            // sets one. With a centre of 0 to 1000 and an offset of up to 12 either way, keys
            // range from -12 to 1012 and can be negative.
            if (step_ % 50 == 1)
                centre_ = uniform_(0, 1000);
            return centre_ + uniform_(-12, 12);
        }
        return 0;
    }

  private:
    std::int64_t uniform_(std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(rng_);
    }

    key_pattern_t pattern_;
    // Held by reference, so the engine must outlive this object. The callers declare the engine
    // first for that reason.
    std::mt19937_64& rng_;
    std::uint64_t step_ = 0;
    std::int64_t centre_ = 0;
};

// Checks that a tree position and a map position name the same element or are both at the end. A
// fatal mismatch returns from this helper alone; the caller notices it through its own failure
// check at the end of the step.
void check_position(pair_tree_t const& tree, pair_tree_t::const_iterator found,
                    reference_t const& reference, reference_t::const_iterator expected_it) {
    ASSERT_EQ(found == tree.end(), expected_it == reference.end());
    if (expected_it == reference.end())
        return;
    EXPECT_EQ(found->key, expected_it->first);
    EXPECT_EQ(found->mapped.value, expected_it->second);
}

void run_map_differential(key_pattern_t pattern, int operations) {
    seeded_rng_t rng;
    key_source_t keys(pattern, *rng);
    pair_tree_t tree(by_key_t{});
    reference_t reference;
    long const blocks = allocation_control::live_blocks.load();
    // Each step draws a key and a choice below 1000, whose ranges act as weights: 400 for upserts,
    // 350 for removals of three kinds, 248 for lookups and walks, and 1 each for clear and a move
    // out and back. Clearing is kept rare so that the tree has time to grow.
    for (int step = 0; step != operations; ++step) {
        std::int64_t const key = keys.next();
        std::uint64_t const choice = rng() % 1000;
        pair_tree_t const& view = tree;
        if (choice < 400) {
            std::int64_t const value = static_cast<std::int64_t>(rng() % 1000);
            auto const placement =
                tree.upsert(pair_t(std::int64_t{key}, counted_t(value))).placement;
            // The reference is asked before it is updated in the line below; the other way round,
            // the key would be found in it and a new node would look wrong.
            EXPECT_EQ(placement, reference.count(key) ? node_placement_t::matched_k
                                                      : node_placement_t::made_k);
            reference[key] = value;
        } else if (choice < 550) {
            EXPECT_EQ(tree.erase(key), reference.erase(key) == 1);
        } else if (choice < 650) {
            // Erases the first element at or above the key. If there is none, both positions are
            // at the end, the erasure must still report success, and the end is expected back.
            // Otherwise the map's erase returns its own successor for comparison.
            auto const expected_it = reference.lower_bound(key);
            pair_tree_t::erase_result_t const erased = tree.erase(tree.lower_bound(key));
            EXPECT_EQ(erased.status, status_t::success_k);
            auto const expected_next =
                expected_it == reference.end() ? reference.end() : reference.erase(expected_it);
            check_position(tree, erased.next, reference, expected_next);
        } else if (choice < 750) {
            pair_tree_t::extract_result_t const extracted = tree.extract(key);
            auto const expected_it = reference.find(key);
            ASSERT_EQ(static_cast<bool>(extracted), expected_it != reference.end());
            if (extracted) {
                EXPECT_EQ(extracted->key, key);
                EXPECT_EQ(extracted->mapped.value, expected_it->second);
                reference.erase(expected_it);
            }
        } else if (choice < 820) {
            check_position(tree, view.find(key), reference, reference.find(key));
            expected<bool> const contained = view.contains(key);
            ASSERT_TRUE(contained);
            EXPECT_EQ(*contained, reference.count(key) == 1);
        } else if (choice < 880) {
            check_position(tree, view.lower_bound(key), reference, reference.lower_bound(key));
        } else if (choice < 940) {
            check_position(tree, view.upper_bound(key), reference, reference.upper_bound(key));
        } else if (choice < 998) {
            // Walks up to eight elements from the lower bound and stops early when the map runs
            // out, so neither iterator is advanced past its end.
            auto it = view.lower_bound(key);
            auto expected_it = reference.lower_bound(key);
            for (int walked = 0; walked != 8 && expected_it != reference.end();
                 ++walked, ++it, ++expected_it)
                check_position(tree, it, reference, expected_it);
        } else if (choice < 999) {
            tree.clear();
            reference.clear();
        } else {
            pair_tree_t moved(std::move(tree));
            tree = std::move(moved);
        }
        ASSERT_TRUE(avl_tree_is_valid(tree)) << "step " << step;
        ASSERT_EQ(tree.size(), reference.size()) << "step " << step;
        // A full comparison visits the whole tree, so it runs on every 64th step, and at once when
        // something has already failed. The cheaper size check runs on each step.
        if (step % 64 == 0 || ::testing::Test::HasFailure()) {
            ASSERT_TRUE(same_contents(tree, reference)) << "step " << step;
        }
        // Turns a non-fatal failure from this step or its helpers into an immediate stop, so the
        // reported step number is the one where the two sides first disagreed.
        ASSERT_FALSE(::testing::Test::HasFailure()) << "step " << step;
    }
    ASSERT_TRUE(same_contents(tree, reference));
    EXPECT_EQ(allocation_control::live_blocks.load(), blocks + static_cast<long>(tree.size()));
}

class AvlTreeDifferential : public ::testing::TestWithParam<key_pattern_t> {};

TEST_P(AvlTreeDifferential, AgreesWithStdMap) { run_map_differential(GetParam(), 30000); }

// A tree of versions holds no two equivalent elements, but a bare key is
// equivalent to every version of it: key lookups must agree with a multiset
// of keys, version lookups with a set of (key, generation).
TEST_P(AvlTreeDifferential, VersionsAgreeWithStdSetAndMultiset) {
    seeded_rng_t rng;
    key_source_t keys(GetParam(), *rng);
    version_tree_t tree(version_less_t{});
    std::set<std::pair<std::int64_t, std::int64_t>> versions;
    std::multiset<std::int64_t> keys_held;
    // Pairs sort by key, then generation, so the extreme generations turn a bare-key query into a
    // pair query: (key, lowest) sorts at or before every version of the key, and (key, highest) at
    // or after them.
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    auto const as_pair = [](version_t const& v) { return std::make_pair(v.key, v.generation); };
    for (int step = 0; step != 10000; ++step) {
        // Eight neighbouring raw keys share one key, for example 16 to 23 all become 2. Division
        // truncates toward zero, so the slightly negative raw keys of the clustered pattern from
        // -7 to -1 join key 0.
        std::int64_t const key = keys.next() / 8; // about eight versions per key
        std::int64_t const generation = static_cast<std::int64_t>(rng() % 12);
        std::uint64_t const choice = rng() % 100;
        if (choice < 45) {
            bool const fresh = versions.insert({key, generation}).second;
            // The multiset gains an entry only for a version that is new, so its count for a key
            // equals the number of stored versions of that key.
            if (fresh)
                keys_held.insert(key);
            EXPECT_EQ(tree.upsert(version_t{key, generation}).placement,
                      fresh ? node_placement_t::made_k : node_placement_t::matched_k);
        } else if (choice < 60) {
            bool const present = versions.erase({key, generation}) == 1;
            // Erases through an iterator to drop a single entry. Erasing from a multiset by value
            // would remove every entry with that key.
            if (present)
                keys_held.erase(keys_held.find(key));
            EXPECT_EQ(tree.erase(version_t{key, generation}), present);
        } else if (choice < 75) {
            // Removes whichever version of the key the descent meets first.
            version_tree_t::extract_result_t const extracted = tree.extract(key);
            ASSERT_EQ(static_cast<bool>(extracted), keys_held.count(key) > 0);
            if (extracted) {
                EXPECT_EQ(extracted->key, key);
                // The test does not predict which version is taken. It accepts the tree's choice,
                // requires that the set really held that version, and then removes the same one
                // from both references.
                ASSERT_EQ(versions.erase(as_pair(*extracted)), 1u);
                keys_held.erase(keys_held.find(key));
            }
        } else if (choice < 85) {
            auto const lower = tree.lower_bound(key);
            auto const expected_lower = versions.lower_bound({key, lowest});
            ASSERT_EQ(lower == tree.end(), expected_lower == versions.end());
            if (lower != tree.end()) {
                EXPECT_EQ(as_pair(*lower), *expected_lower);
            }
            // Counts the elements in the contiguous run that starts at the lower bound. Matching
            // the multiset's count shows that the bound is not too late and that no version lies
            // outside the run.
            std::size_t run = 0;
            for (auto it = lower; it != tree.end() && it->key == key; ++it)
                ++run;
            EXPECT_EQ(run, keys_held.count(key));
        } else if (choice < 93) {
            auto const upper = tree.upper_bound(key);
            auto const expected_upper = versions.upper_bound({key, highest});
            ASSERT_EQ(upper == tree.end(), expected_upper == versions.end());
            if (upper != tree.end()) {
                EXPECT_EQ(as_pair(*upper), *expected_upper);
            }
        } else {
            auto const found = tree.find(key);
            ASSERT_EQ(found != tree.end(), keys_held.count(key) > 0);
            if (found != tree.end()) {
                EXPECT_EQ(found->key, key);
            }
            // The full version compares by key and generation, so this lookup can fail although
            // the search by bare key just succeeded.
            auto const dated = tree.find(version_t{key, generation});
            EXPECT_EQ(dated != tree.end(), versions.count({key, generation}) == 1);
        }
        ASSERT_TRUE(avl_tree_is_valid(tree)) << "step " << step;
        ASSERT_EQ(tree.size(), versions.size()) << "step " << step;
        ASSERT_FALSE(::testing::Test::HasFailure()) << "step " << step;
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> walked;
    for (version_t const& v : tree)
        walked.push_back(as_pair(v));
    // The form of std::equal that takes both end iterators also compares lengths, so a walk that
    // ended early or ran on too long fails as well.
    EXPECT_TRUE(std::equal(walked.begin(), walked.end(), versions.begin(), versions.end()));
}

INSTANTIATE_TEST_SUITE_P(Patterns, AvlTreeDifferential,
                         ::testing::Values(key_pattern_t::random_k, key_pattern_t::ascending_k,
                                           key_pattern_t::descending_k, key_pattern_t::clustered_k),
                         [](::testing::TestParamInfo<key_pattern_t> const& param_info) {
                             // Turns each pattern into a readable test name. The return after the
                             // switch is reached only for a value outside the four enumerators and
                             // gives the function a result on that path too.
                             switch (param_info.param) {
                             case key_pattern_t::random_k:
                                 return std::string("random");
                             case key_pattern_t::ascending_k:
                                 return std::string("ascending");
                             case key_pattern_t::descending_k:
                                 return std::string("descending");
                             case key_pattern_t::clustered_k:
                                 return std::string("clustered");
                             }
                             return std::string("unknown");
                         });

} // namespace
