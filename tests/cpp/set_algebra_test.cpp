// Set algebra, subset and disjointness against std::set, over every set
// store kind, locked and partitioned: results, the order keys are produced
// in, empty operands, a failing probe, a store against itself, and the hold
// the walks read under.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "support/store_kinds.hpp"
#include "support/test_support.hpp"
#include "tavrix/set_algebra.hpp"

namespace {

using namespace tavrix_test;
using keys_t = std::vector<std::int64_t>;
using model_t = std::set<std::int64_t>;

// Runs the set algebra walks over each store kind and checks what they produce, in order, against
// std::set models. The fixture fills a store from a model, records its walk order, and builds the
// expected output by filtering that order with model membership. So the models decide which keys
// belong, while the store decides their sequence. The last two tests look beneath the results: one
// reads lock states while a shared hold is alive, the other wraps a store so that its probes run
// out partway.
template <typename Store>
class SetAlgebra : public ::testing::Test {
  protected:
    static Store make(model_t const& keys) { return filled_set<Store>(keys); }

    // The keys in the order the store's own walk gives them.
    static keys_t walk_order(Store const& store) {
        keys_t keys;
        store.for_each([&](std::int64_t key) { keys.push_back(key); });
        return keys;
    }

    // The algebra is a template argument, so a caller with a runtime value has to switch over the
    // four cases. The check is an EXPECT because gtest's ASSERT macros need a function returning
    // void; after an unexpected status the keys gathered so far are still returned.
    template <algebra_t algebra>
    static keys_t produce(Store const& first, Store const& second) {
        keys_t produced;
        EXPECT_EQ(walk_algebra<algebra>(first, second, [&](std::int64_t key) { produced.push_back(key); }),
                  status_t::success_k);
        return produced;
    }

    // What a walk must produce: the walked store's keys in its own order,
    // filtered, phase one then phase two.
    static keys_t expected_output(Store const& first, Store const& second, model_t const& a, model_t const& b,
                                  algebra_t algebra) {
        // The models a and b must hold exactly the keys of first and second. For {1, 2} and {2,
        // 3}, the symmetric difference keeps 1 in phase one and adds 3 in phase two.
        keys_t out;
        for (std::int64_t key : walk_order(first)) {
            bool const both = b.count(key) != 0;
            // Union keeps every key of the first store. The last branch, !both, serves difference
            // and symmetric difference alike, since they differ only in phase two.
            bool const keep = algebra == algebra_t::union_k ||
                              (algebra == algebra_t::intersection_k ? both : !both);
            if (keep)
                out.push_back(key);
        }
        // Intersection and difference draw on the first store's keys alone. The other two add the
        // second store's keys that the first lacks, so a shared key appears once, from phase one.
        if (algebra == algebra_t::union_k || algebra == algebra_t::symmetric_difference_k)
            for (std::int64_t key : walk_order(second))
                if (!a.count(key))
                    out.push_back(key);
        return out;
    }
};

// Each TYPED_TEST below is instantiated once for every store type in this list, with TypeParam
// naming the store.
TYPED_TEST_SUITE(SetAlgebra, tavrix_test::build_half_t<set_kinds_t>, kind_names_t);

TYPED_TEST(SetAlgebra, SmallCases) {
    auto a = TestFixture::make({1, 2});
    auto b = TestFixture::make({2, 3});
    auto sorted = [](keys_t keys) {
        std::sort(keys.begin(), keys.end());
        return keys;
    };
    // The order of 1 and 2 depends on the store kind, so the union is sorted before comparing. The
    // next three need no sorting: no phase gives them more than one key.
    EXPECT_EQ(sorted(this->template produce<algebra_t::union_k>(a, b)), (keys_t{1, 2, 3}));
    EXPECT_EQ(this->template produce<algebra_t::intersection_k>(a, b), (keys_t{2}));
    EXPECT_EQ(this->template produce<algebra_t::difference_k>(a, b), (keys_t{1}));
    EXPECT_EQ(this->template produce<algebra_t::symmetric_difference_k>(a, b), (keys_t{1, 3}))
        << "phase one's key before phase two's";
    auto u = this->template produce<algebra_t::union_k>(a, b);
    EXPECT_EQ(u.back(), 3) << "the second store's own keys come last";
    // Key 1 is missing from b, so a is no subset; key 2 is in both, so they are not disjoint.
    EXPECT_FALSE(*is_subset(a, b));
    EXPECT_FALSE(*is_disjoint(a, b));
}

TYPED_TEST(SetAlgebra, RandomOperandsAgainstTheModel) {
    seeded_rng_t rng;
    for (int round = 0; round != 30; ++round) {
        model_t a_keys, b_keys;
        int const a_size = static_cast<int>(rng() % 60), b_size = static_cast<int>(rng() % 60);
        // Keys fall in 0 to span - 1, with span from 1 to 100. Narrow spans force overlaps and
        // repeats; with span 1 every key is 0. The models drop repeats, so a set can be smaller
        // than its drawn size.
        std::int64_t const span = 1 + static_cast<std::int64_t>(rng() % 100);
        for (int i = 0; i != a_size; ++i)
            a_keys.insert(static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(span)));
        for (int i = 0; i != b_size; ++i)
            b_keys.insert(static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(span)));
        // This must come before the stores are filled, or b would lack the added keys.
        if (round % 5 == 0)
            b_keys.insert(a_keys.begin(), a_keys.end()); // a subset case
        auto a = TestFixture::make(a_keys);
        auto b = TestFixture::make(b_keys);
        // Erased keys must neither be walked nor found by a probe.
        if (!a_keys.empty() && round % 3 == 0) {
            // The key leaves both the store and its model, so the two stay in step. b keeps the
            // key if it had it, so a subset made above is still a subset.
            std::int64_t const gone = *a_keys.begin();
            ASSERT_EQ(a.erase(gone), status_t::success_k);
            a_keys.erase(gone);
        }
        for (algebra_t algebra : {algebra_t::union_k, algebra_t::intersection_k, algebra_t::difference_k,
                                  algebra_t::symmetric_difference_k}) {
            SCOPED_TRACE(static_cast<int>(algebra));
            keys_t const expected = TestFixture::expected_output(a, b, a_keys, b_keys, algebra);
            keys_t produced;
            // Turns the loop's runtime value into the template argument that produce needs.
            switch (algebra) {
            case algebra_t::union_k: produced = this->template produce<algebra_t::union_k>(a, b); break;
            case algebra_t::intersection_k: produced = this->template produce<algebra_t::intersection_k>(a, b); break;
            case algebra_t::difference_k: produced = this->template produce<algebra_t::difference_k>(a, b); break;
            case algebra_t::symmetric_difference_k:
                produced = this->template produce<algebra_t::symmetric_difference_k>(a, b);
                break;
            }
            EXPECT_EQ(produced, expected);
        }
        // std::includes asks whether its first range contains its second, so the operands appear
        // in reverse of is_subset(a, b). It needs sorted ranges, which std::set provides, and is
        // true for an empty a.
        EXPECT_EQ(*is_subset(a, b), std::includes(b_keys.begin(), b_keys.end(), a_keys.begin(), a_keys.end()));
        model_t shared;
        std::set_intersection(a_keys.begin(), a_keys.end(), b_keys.begin(), b_keys.end(),
                              std::inserter(shared, shared.end()));
        EXPECT_EQ(*is_disjoint(a, b), shared.empty());
    }
}

TYPED_TEST(SetAlgebra, EmptyOperands) {
    auto empty = TestFixture::make({});
    auto other_empty = TestFixture::make({});
    auto full = TestFixture::make({4, 5});
    auto sorted = [](keys_t keys) {
        std::sort(keys.begin(), keys.end());
        return keys;
    };
    EXPECT_EQ(sorted(this->template produce<algebra_t::union_k>(empty, full)), (keys_t{4, 5}));
    // An empty result has only one order, so it is compared unsorted. Results with two keys are
    // sorted, as their order varies by store kind.
    EXPECT_EQ(this->template produce<algebra_t::intersection_k>(empty, full), keys_t{});
    EXPECT_EQ(this->template produce<algebra_t::difference_k>(empty, full), keys_t{});
    EXPECT_EQ(sorted(this->template produce<algebra_t::symmetric_difference_k>(empty, full)), (keys_t{4, 5}));
    EXPECT_EQ(sorted(this->template produce<algebra_t::difference_k>(full, empty)), (keys_t{4, 5}));
    EXPECT_EQ(this->template produce<algebra_t::intersection_k>(full, empty), keys_t{});
    EXPECT_TRUE(*is_subset(empty, full));
    EXPECT_FALSE(*is_subset(full, empty));
    // An empty set is a subset of every set, here of a separate store that is empty too.
    EXPECT_TRUE(*is_subset(empty, other_empty));
    EXPECT_TRUE(*is_disjoint(empty, full));
    EXPECT_TRUE(*is_disjoint(full, empty));
}

TYPED_TEST(SetAlgebra, AStoreAgainstItself) {
    auto store = TestFixture::make({3, 1, 2});
    auto empty = TestFixture::make({});
    auto sorted = [](keys_t keys) {
        std::sort(keys.begin(), keys.end());
        return keys;
    };
    // Phase two meets the same keys again, finds each one in the first operand and adds none.
    EXPECT_EQ(sorted(this->template produce<algebra_t::union_k>(store, store)), (keys_t{1, 2, 3}))
        << "every key once";
    EXPECT_EQ(sorted(this->template produce<algebra_t::intersection_k>(store, store)), (keys_t{1, 2, 3}));
    EXPECT_EQ(this->template produce<algebra_t::difference_k>(store, store), keys_t{});
    EXPECT_EQ(this->template produce<algebra_t::symmetric_difference_k>(store, store), keys_t{});
    EXPECT_TRUE(*is_subset(store, store));
    EXPECT_FALSE(*is_disjoint(store, store));
    // An empty store shares no key even with itself, unlike the filled store just above.
    EXPECT_TRUE(*is_disjoint(empty, empty));
}

// The hold covers every lock of the store, shared, and the reads made under
// it take none of their own.
TYPED_TEST(SetAlgebra, AHoldKeepsEveryLockSharedUntilItGoes) {
    auto store = TestFixture::make({1, 2, 3});
    keys_t const order = TestFixture::walk_order(store);
    auto readers = [&] {
        std::vector<std::uint32_t> states;
        // Partitioned stores expose one mutex per partition through mutex_of, the others a single
        // mutex(). The requires test picks the branch at compile time, so each store kind only
        // needs the accessor it has.
        if constexpr (requires { store.mutex_of(0); }) {
            for (std::size_t i = 0; i != TypeParam::partitions_k; ++i)
                states.push_back(store.mutex_of(i).state());
        } else {
            states.push_back(store.mutex().state());
        }
        return states;
    };
    {
        // The braces end the hold's lifetime before the final check, which expects every lock back
        // at zero.
        typename TypeParam::shared_hold_t hold(store);
        for (std::uint32_t state : readers())
            EXPECT_EQ(state, 1u) << "one reader on every lock";
        keys_t held;
        EXPECT_EQ(store.for_each_held([&](std::int64_t key) { held.push_back(key); }), status_t::success_k);
        EXPECT_EQ(held, order) << "the walk order of the store's own walk";
        EXPECT_TRUE(*store.contains_held(2));
        EXPECT_FALSE(*store.contains_held(4));
        // Still one reader per lock after the walk and both lookups: they neither released the
        // hold nor left a reader behind.
        for (std::uint32_t state : readers())
            EXPECT_EQ(state, 1u);
    }
    for (std::uint32_t state : readers())
        EXPECT_EQ(state, 0u);
}

// A store whose probes fail from the N-th on, to show that a failing probe
// ends all producing and its status comes back.
template <typename Store>
struct failing_probe_t {
    // Holding the wrapper means holding the wrapped store, whose locks are taken by inner.
    struct shared_hold_t {
        explicit shared_hold_t(failing_probe_t const& probe) noexcept : inner(*probe.store) {}
        typename Store::shared_hold_t inner;
    };

    // Not owned: the store must outlive the wrapper. The tests set both fields by position, so
    // their order matters.
    Store const* store;
    // The number of probes that may still succeed. It is mutable because contains_held is const
    // yet counts down.
    mutable int probes_left;

    template <typename Visit>
    status_t for_each_held(Visit&& visit) const noexcept {
        return store->for_each_held(visit);
    }
    template <typename Visit>
    status_t for_each(Visit&& visit) const noexcept {
        return store->for_each(visit);
    }
    expected<bool> contains_held(std::int64_t key) const noexcept {
        // With a budget of 2 the tests see 2, 1, then 0, so the third probe fails. The count goes
        // on below zero, so later probes fail too.
        if (probes_left-- <= 0)
            return status_t::out_of_memory_heap_k;
        return store->contains_held(key);
    }
    std::size_t size() const noexcept { return store->size(); }
};

TYPED_TEST(SetAlgebra, AFailingProbeStopsEverything) {
    auto a = TestFixture::make({1, 2, 3, 4});
    auto b = TestFixture::make({1, 2, 3, 4, 5});
    keys_t const order = TestFixture::walk_order(a);
    using prober_t = failing_probe_t<TypeParam>;
    // A budget of 1048576 is far above the number of keys here, so failures can come only from the
    // second operand.
    prober_t first{&a, 1 << 20};
    prober_t second{&b, 2};
    keys_t produced;
    status_t const status =
        walk_algebra<algebra_t::union_k>(first, second, [&](std::int64_t key) { produced.push_back(key); });
    EXPECT_EQ(status, status_t::out_of_memory_heap_k);
    // Every key of a is in b. The first two probes of b succeed and their keys are produced; the
    // third fails before order[2] is handed over.
    EXPECT_EQ(produced, (keys_t{order[0], order[1]})) << "nothing is produced after the failed probe";

    // One probe finds its key, which leaves the subset question open, and the next one fails.
    prober_t subset_second{&b, 1};
    EXPECT_EQ(is_subset(first, subset_second).status(), status_t::out_of_memory_heap_k);
    // The budget is 0 because every key of a is in b: a single successful probe would already show
    // a shared key and settle the answer as false.
    prober_t disjoint_second{&b, 0};
    EXPECT_EQ(is_disjoint(first, disjoint_second).status(), status_t::out_of_memory_heap_k);
}

} // namespace
