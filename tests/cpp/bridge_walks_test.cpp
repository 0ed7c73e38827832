// The ordered walks of the sorted tables, driven through their slots: cursors
// over every window shape, a cursor meeting writes between its steps and
// refused copies, the window erase and the smallest-entry pop, for every
// sorted kind and key layout.
#include <algorithm>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

#include "support/bridge_ordered.hpp"

namespace tavrix_bridge_test {
namespace {

// Keys at the even numbers below 40; odd numbers are absent.
std::vector<int> evens_below(int limit) {
    std::vector<int> numbers;
    for (int n = 0; n < limit; n += 2)
        numbers.push_back(n);
    return numbers;
}

// The model that the walks are checked against: the lower bound is included, the upper one is not,
// and a negative number leaves that side open. From 6 and upper 30 keep 6 to 28.
std::vector<int> within(std::vector<int> const& numbers, int from, int upper) {
    std::vector<int> kept;
    for (int n : numbers)
        if ((from < 0 || n >= from) && (upper < 0 || n < upper))
            kept.push_back(n);
    return kept;
}

// Negates the very condition used in within, so for one window each number ends up in exactly one
// of the two lists.
std::vector<int> outside(std::vector<int> const& numbers, int from, int upper) {
    std::vector<int> kept;
    for (int n : numbers)
        if (!((from < 0 || n >= from) && (upper < 0 || n < upper)))
            kept.push_back(n);
    return kept;
}

// A window over the keys at the even numbers below 40: -1 leaves a side open.
struct window_t {
    // Names the window in the trace of a failing check, since one test goes through all the
    // windows in a loop.
    char const* name;
    int from;
    int upper;
};

// The cases with "absent" in their names use odd bounds, which are not in the store: 7 and 31 must
// deliver 8 to 30. The equal and reversed windows, the one from 41 and the one up to 0 hold no
// key, and 12 to 13 holds just 12.
window_t const windows[] = {
    {"none", -1, -1},      {"start", 10, -1},          {"start_absent", 11, -1}, {"stop", -1, 20},
    {"stop_absent", -1, 21}, {"both", 6, 30},          {"both_absent", 7, 31},   {"equal", 10, 10},
    {"reversed", 30, 6},   {"past_the_end", 41, -1}, {"before_the_first", -1, 0}, {"single", 12, 13},
};

using walk_case_t = std::tuple<table_row_t, key_ops_t const*>;

// Joins the table's name and the layout's name, because GoogleTest needs a distinct name for every
// combination.
struct walk_case_name_t {
    std::string operator()(::testing::TestParamInfo<walk_case_t> const& info) const {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param)->name;
    }
};

class bridge_walks : public ::testing::TestWithParam<walk_case_t> {
  protected:
    table_row_t const& row() const { return std::get<0>(GetParam()); }
    // The parameter holds a pointer to the layout, so this hands out the shared layout object and
    // not a copy.
    key_ops_t const& layout() const { return *std::get<1>(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(sorted, bridge_walks,
                         ::testing::Combine(::testing::ValuesIn(sorted_tables()), ::testing::ValuesIn(all_layouts)),
                         walk_case_name_t());

/* ---- cursors ------------------------------------------------------------ */

TEST_P(bridge_walks, cursor_delivers_exactly_the_sorted_window_and_stays_finished) {
    std::vector<int> const keys = evens_below(40);
    for (window_t const& window : windows) {
        SCOPED_TRACE(window.name);
        bridge_store_t store(*row().table, layout());
        std::vector<int> shuffled = keys;
        // Keys go in shuffled, with a fixed seed, so that a sorted result must come from the table
        // and not from the order of the writes.
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
        store.put_all(shuffled);
        bridge_cursor_t cursor(store, window.from, window.upper);
        EXPECT_EQ(cursor.rest(), within(keys, window.from, window.upper));
        // Finished is final, even for a key inserted ahead of the walk.
        ASSERT_EQ(store.put(45), status_t::success_k);
        // 45 lies inside every window that has no upper bound and a start below it, so there a
        // cursor that looked again would hand it out. The second call checks that asking once more
        // changes nothing.
        EXPECT_EQ(cursor.next(), -1);
        EXPECT_EQ(cursor.next(), -1);
    }
}

TEST_P(bridge_walks, cursor_sees_the_writes_made_between_its_steps) {
    bridge_store_t store(*row().table, layout());
    store.put_all(evens_below(40));
    bridge_cursor_t cursor(store);
    EXPECT_EQ(cursor.next(), 0);
    EXPECT_EQ(cursor.next(), 2);
    EXPECT_EQ(cursor.next(), 4);
    ASSERT_EQ(store.put(3), status_t::success_k);  // behind: never handed out
    ASSERT_EQ(store.put(9), status_t::success_k);  // ahead: handed out in turn
    // 8 lies ahead of the cursor, which stands at 4, so the walk must pass over a key that was
    // there when it began.
    ASSERT_EQ(store.ops().erase(store.releases(), store.handle(), store.key(8), nullptr), status_t::success_k);
    // The pops take 0, 2, 3 and 4 (behind) and then 6, which the walk had
    // not reached: a partitioned store's pop moves no epoch, so the cursor
    // must catch it by its re-check.
    for (int popped : {0, 2, 3, 4, 6}) {
        expected<entry_t> taken = store.pop_smallest();
        ASSERT_TRUE(taken.has_value());
        EXPECT_EQ(store.number_of(taken->key), popped);
    }
    // Of the keys after 4, the erase took 8 and the pops took 6, so the new key 9 comes first and
    // then the even numbers 10 to 38.
    std::vector<int> expected_rest = {9};
    for (int n = 10; n < 40; n += 2)
        expected_rest.push_back(n);
    EXPECT_EQ(cursor.rest(), expected_rest);
}

TEST_P(bridge_walks, cursor_over_an_empty_store) {
    bridge_store_t store(*row().table, layout());
    bridge_cursor_t cursor(store, 4, -1);
    // Nothing was there when the walk was made, but the key written before
    // its first step lies ahead of it, on every sharing.
    ASSERT_EQ(store.put(6), status_t::success_k);
    EXPECT_EQ(cursor.rest(), std::vector<int>{6});
}

TEST_P(bridge_walks, a_set_step_leaves_the_value_untouched) {
    if (row().associative)
        GTEST_SKIP() << "maps hand out their values";
    bridge_store_t store(*row().table, layout());
    store.put_all({1, 2});
    bridge_cursor_t cursor(store);
    key_variant_t key;
    // A value that no step would produce. If the step of a set wrote to the value, even a zero,
    // the 77 would be gone.
    value_variant_t value(std::int64_t{77});
    expected<bool> stepped = store.ops().cursor_next(cursor.handle(), key, &value);
    ASSERT_TRUE(stepped.has_value() && *stepped);
    EXPECT_EQ(store.number_of(key), 1);
    EXPECT_EQ(std::get<std::int64_t>(value.value), 77);
}

TEST_P(bridge_walks, staged_versions_are_never_walked_or_popped) {
    bridge_store_t store(*row().table, layout());
    store.put_all({4, 8});
    store_ops_t const& ops = store.ops();
    // The transaction stays staged and uncommitted through the walks and pops below, so its keys
    // 2, 6 and 10 lie before, between and after the committed ones.
    expected<void*> opened = ops.transaction_make(store.handle());
    ASSERT_TRUE(opened.has_value());
    for (int n : {2, 6, 10}) {
        value_variant_t value(std::int64_t{n} * 10);
        ASSERT_EQ(ops.transaction_upsert(store.releases(), *opened, store.key(n), &value), status_t::success_k);
    }
    ASSERT_EQ(ops.transaction_stage(store.releases(), *opened), status_t::success_k);
    EXPECT_EQ(store.walked(), (std::vector<int>{4, 8}));
    for (int popped : {4, 8}) {
        expected<entry_t> taken = store.pop_smallest();
        ASSERT_TRUE(taken.has_value());
        EXPECT_EQ(store.number_of(taken->key), popped);
    }
    // Three staged keys are still in the table at this point, yet the pop must report that there
    // is no entry rather than hand one of them out.
    EXPECT_EQ(store.pop_smallest().status(), status_t::key_not_found_k);
    // Destroying the transaction drops its staged versions, so the walk that follows finds
    // nothing, neither old nor newly published.
    ops.transaction_destroy(store.releases(), *opened);
    EXPECT_EQ(store.walked(), std::vector<int>{});
}

/* ---- window erase --------------------------------------------------------- */

TEST_P(bridge_walks, window_erase_removes_exactly_the_window) {
    std::vector<int> const keys = evens_below(40);
    for (window_t const& window : windows) {
        SCOPED_TRACE(window.name);
        // The erase changes the store, so each window gets a new one with all twenty keys.
        bridge_store_t store(*row().table, layout());
        store.put_all(keys);
        // An open side gets an empty key that is never read, since the call below passes null for
        // it.
        key_variant_t lower = window.from >= 0 ? store.key(window.from) : key_variant_t();
        key_variant_t upper = window.upper >= 0 ? store.key(window.upper) : key_variant_t();
        EXPECT_EQ(store.ops().erase_range(store.releases(), store.handle(), window.from >= 0 ? &lower : nullptr,
                                          window.upper >= 0 ? &upper : nullptr),
                  status_t::success_k);
        EXPECT_EQ(store.walked(), outside(keys, window.from, window.upper));
        // The size is checked apart from the walk, since a count that was not lowered would not
        // show in the keys themselves. Empty and reversed windows must leave both unchanged.
        EXPECT_EQ(store.ops().size(store.handle()), outside(keys, window.from, window.upper).size());
    }
}

TEST_P(bridge_walks, window_erase_without_bounds_is_clear_with_its_refusal) {
    bridge_store_t store(*row().table, layout());
    store.put_all({1, 2, 3});
    store_ops_t const& ops = store.ops();
    expected<void*> opened = ops.transaction_make(store.handle());
    ASSERT_TRUE(opened.has_value());
    // Monotonic stores refuse only while a version is staged; snapshot
    // stores while any transaction holds a snapshot.
    value_variant_t value(std::int64_t{1});
    ASSERT_EQ(ops.transaction_upsert(store.releases(), *opened, store.key(4), &value), status_t::success_k);
    ASSERT_EQ(ops.transaction_stage(store.releases(), *opened), status_t::success_k);
    // Nothing but the staged transaction stands in the way: the same call succeeds below once that
    // transaction is destroyed.
    EXPECT_EQ(ops.erase_range(store.releases(), store.handle(), nullptr, nullptr),
              status_t::operation_not_permitted_k);
    EXPECT_EQ(store.walked(), (std::vector<int>{1, 2, 3}))
        << "a refused clear frees nothing, in any partition";
    ops.transaction_destroy(store.releases(), *opened);
    EXPECT_EQ(ops.erase_range(store.releases(), store.handle(), nullptr, nullptr), status_t::success_k);
    EXPECT_EQ(store.walked(), std::vector<int>{});
    // Key 4 was staged but never committed, so it must not appear after its transaction is gone.
    EXPECT_FALSE(store.contains(4));
}

TEST_P(bridge_walks, snapshot_kinds_erase_a_window_at_one_stamp) {
    if (!snapshot_level(row()))
        GTEST_SKIP() << "monotonic readers see the latest state";
    bridge_store_t store(*row().table, layout());
    std::vector<int> const keys = evens_below(40);
    store.put_all(keys);
    store_ops_t const& ops = store.ops();
    // Opened before the erase, so its snapshot must go on showing every key; the newer transaction
    // is opened after the erase.
    expected<void*> older = ops.transaction_make(store.handle());
    ASSERT_TRUE(older.has_value());
    // The window from 6 up to the absent 31 covers the 13 even keys 6 to 30.
    key_variant_t lower = store.key(6);
    key_variant_t upper = store.key(31);
    ASSERT_EQ(ops.erase_range(store.releases(), store.handle(), &lower, &upper), status_t::success_k);
    expected<void*> newer = ops.transaction_make(store.handle());
    ASSERT_TRUE(newer.has_value());
    for (int n : keys) {
        expected<bool> before = ops.transaction_contains(*older, store.key(n));
        expected<bool> after = ops.transaction_contains(*newer, store.key(n));
        ASSERT_TRUE(before.has_value() && after.has_value());
        EXPECT_TRUE(*before) << n;
        // A reader from after the erase sees all of it: 4 and 32 are still there, 6 and 30 are
        // gone. If the erase took effect key by key at different stamps, a snapshot between them
        // could show part of it.
        EXPECT_EQ(*after, n < 6 || n >= 31) << n;
    }
    ops.transaction_destroy(store.releases(), *older);
    ops.transaction_destroy(store.releases(), *newer);
}

/* ---- smallest-entry pop ----------------------------------------------------- */

TEST_P(bridge_walks, pops_drain_in_ascending_order) {
    bridge_store_t store(*row().table, layout());
    // Popping from an empty store is an ordinary outcome with its own status, which the loop below
    // also uses to know when to stop.
    EXPECT_EQ(store.pop_smallest().status(), status_t::key_not_found_k);
    std::vector<int> keys(60);
    std::iota(keys.begin(), keys.end(), 0);
    std::vector<int> shuffled = keys;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11));
    store.put_all(shuffled);
    std::vector<int> popped;
    for (;;) {
        expected<entry_t> taken = store.pop_smallest();
        if (!taken) {
            EXPECT_EQ(taken.status(), status_t::key_not_found_k);
            break;
        }
        int const n = store.number_of(taken->key);
        popped.push_back(n);
        auto const* value = std::get_if<std::int64_t>(&taken->mapped.value);
        ASSERT_NE(value, nullptr);
        // Maps give back the stored value, ten times the key. For a set the popped entry still
        // carries an integer, and that must be 0.
        EXPECT_EQ(*value, row().associative ? std::int64_t{n} * 10 : 0);
    }
    EXPECT_EQ(popped, keys);
    EXPECT_EQ(store.ops().size(store.handle()), 0u);
}

/* ---- refused allocations ----------------------------------------------------- */

// Text keys and text values, so that every copy allocates.
class bridge_walk_failures : public ::testing::TestWithParam<table_row_t> {
  protected:
    // Writes the entries itself, since these tests need text values from which each number can be
    // told again.
    void fill(bridge_store_t& store, std::vector<int> const& numbers) {
        for (int n : numbers) {
            value_variant_t value = text_value("value-" + std::to_string(n));
            ASSERT_EQ(store.ops().upsert(store.releases(), store.handle(), store.key(n), &value),
                      status_t::success_k);
        }
    }
};

INSTANTIATE_TEST_SUITE_P(sorted, bridge_walk_failures, ::testing::ValuesIn(sorted_tables()), table_row_name_t());

TEST_P(bridge_walk_failures, a_refused_step_is_reported_and_the_walk_resumes) {
    bridge_store_t store(*GetParam().table, key_ops_str);
    fill(store, evens_below(30));
    // Notes the live blocks once the store is filled; the last line of the test compares against
    // it when the cursor and the bound are gone.
    live_blocks_t const before;
    {
        key_variant_t lower = store.key(3);
        // A second mark, taken after the bound because its text takes memory too. A refused cursor
        // must bring the count back to this one and not to the earlier one.
        live_blocks_t const with_bound;
        expected<void*> made = status_t::unknown_k;
        // Allows no allocation at first and one more on every turn, so each allocation that making
        // the cursor needs is refused once before the call succeeds.
        for (long allowed = 0;; ++allowed) {
            failing_allocations_t failing(allowed);
            made = store.ops().cursor_make(store.handle(), &lower, nullptr);
            if (made)
                break;
            ASSERT_EQ(made.status(), status_t::out_of_memory_heap_k);
            ASSERT_EQ(live_blocks_t(), with_bound) << allowed;
        }
        std::vector<int> seen;
        int refusals = 0;
        for (;;) {
            key_variant_t key;
            value_variant_t value;
            expected<bool> stepped = status_t::unknown_k;
            // The count starts again at 0 for every step, so each single step is refused at each
            // of its allocations and then tried again on the same cursor.
            for (long allowed = 0;; ++allowed) {
                failing_allocations_t failing(allowed);
                stepped = store.ops().cursor_next(*made, key, &value);
                if (stepped)
                    break;
                ASSERT_EQ(stepped.status(), status_t::out_of_memory_heap_k);
                ++refusals;
            }
            if (!*stepped)
                break;
            int const n = store.number_of(key);
            seen.push_back(n);
            if (GetParam().associative) {
                EXPECT_EQ(text_of(key_variant_t(std::get<utf8_t>(std::move(value.value)))),
                          "value-" + std::to_string(n));
            }
        }
        // A refused step that had moved the cursor on would leave a gap here, and one that had
        // delivered twice would leave a duplicate. The bound 3 is absent, so the walk begins at 4.
        EXPECT_EQ(seen, within(evens_below(30), 3, -1));
        // Makes sure that refusals really happened; without them the loop would have tested only
        // plain steps.
        EXPECT_GT(refusals, 0);
        store.ops().cursor_destroy(store.releases(), *made);
    }
    EXPECT_EQ(live_blocks_t(), before);
}

TEST_P(bridge_walk_failures, a_refused_pop_removes_nothing) {
    bridge_store_t store(*GetParam().table, key_ops_str);
    fill(store, {5, 7, 9});
    for (int expected_key : {5, 7, 9}) {
        std::string const wanted = text_of(store.key(expected_key));
        for (long allowed = 0;; ++allowed) {
            // Taken again for every attempt, because each successful pop lowers the count that the
            // next one starts from.
            live_blocks_t const before;
            // Declared outside the block so that the status outlives it: the popped entry and the
            // failing allocator must both be gone before the blocks are counted.
            status_t popped = status_t::unknown_k;
            {
                failing_allocations_t failing(allowed);
                expected<entry_t> taken = store.pop_smallest();
                popped = taken.status();
                if (taken) {
                    EXPECT_EQ(text_of(taken->key), wanted);
                }
            }
            if (succeeded(popped))
                break;
            ASSERT_EQ(popped, status_t::out_of_memory_heap_k);
            // The smallest key must still be there after a refusal, so the next attempt pops the
            // same one.
            ASSERT_TRUE(store.contains(expected_key)) << allowed;
            ASSERT_EQ(live_blocks_t(), before) << allowed;
        }
    }
    EXPECT_EQ(store.ops().size(store.handle()), 0u);
}

TEST_P(bridge_walk_failures, a_refused_window_erase_publishes_nothing) {
    bridge_store_t store(*GetParam().table, key_ops_str);
    std::vector<int> const keys = evens_below(30);
    fill(store, keys);
    key_variant_t lower = store.key(4);
    key_variant_t upper = store.key(21);
    for (long allowed = 0;; ++allowed) {
        live_blocks_t const before;
        // As with the pop, the status outlives the block, so that allocations work again when the
        // store is read and compared.
        status_t erased = status_t::unknown_k;
        {
            failing_allocations_t failing(allowed);
            erased = store.ops().erase_range(store.releases(), store.handle(), &lower, &upper);
        }
        if (succeeded(erased))
            break;
        ASSERT_EQ(erased, status_t::out_of_memory_heap_k);
        // The window 4 to 21 holds nine keys, so a refusal halfway could easily lose some; all
        // fifteen must still be there.
        ASSERT_EQ(store.present(30), keys) << allowed;
        ASSERT_EQ(live_blocks_t(), before) << allowed;
    }
    EXPECT_EQ(store.present(30), outside(keys, 4, 21));
}

/* ---- object values -------------------------------------------------------------- */

class bridge_walk_objects : public ::testing::TestWithParam<table_row_t> {};

// Only the maps are kept, since a set has no value in which an object could be stored.
std::vector<table_row_t> sorted_map_tables() {
    std::vector<table_row_t> rows;
    for (table_row_t const& row : sorted_tables())
        if (row.associative)
            rows.push_back(row);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(sorted_maps, bridge_walk_objects, ::testing::ValuesIn(sorted_map_tables()),
                         table_row_name_t());

TEST_P(bridge_walk_objects, walked_and_popped_objects_are_the_stored_ones_and_counts_return) {
    PyObject* held = PyList_New(0);
    // All later counts are measured from this one, so the test does not depend on how many
    // references the new list starts with.
    Py_ssize_t const baseline = Py_REFCNT(held);
    {
        bridge_store_t store(*GetParam().table, key_ops_i64);
        for (int n : {1, 2, 3}) {
            // The same list is stored under three keys, and each stored value holds one reference
            // of its own, which gives the baseline + 3 checked after the loop.
            value_variant_t value(object_t(held, &store.releases()));
            ASSERT_EQ(store.ops().upsert(store.releases(), store.handle(), store.key(n), &value),
                      status_t::success_k);
        }
        EXPECT_EQ(Py_REFCNT(held), baseline + 3);
        {
            // The value that the cursor hands out holds a reference beside the three in the store,
            // hence baseline + 4. It ends with this block, and the count must fall back.
            bridge_cursor_t cursor(store);
            key_variant_t key;
            value_variant_t value;
            expected<bool> stepped = store.ops().cursor_next(cursor.handle(), key, &value);
            ASSERT_TRUE(stepped && *stepped);
            EXPECT_EQ(std::get<object_t>(value.value).held, held);
            EXPECT_EQ(Py_REFCNT(held), baseline + 4);
        }
        EXPECT_EQ(Py_REFCNT(held), baseline + 3);
        {
            expected<entry_t> taken = store.pop_smallest();
            ASSERT_TRUE(taken.has_value());
            EXPECT_EQ(std::get<object_t>(taken->mapped.value).held, held);
        }
        // Monotonic stores drop the popped version at once; snapshot stores
        // keep it until no snapshot can read it, which with no reader is now.
        EXPECT_EQ(Py_REFCNT(held), baseline + 2);
        // The pop took key 1, so of 2 and 3 this window erases only 3 and one reference stays with
        // key 2.
        key_variant_t lower = store.key(3);
        ASSERT_EQ(store.ops().erase_range(store.releases(), store.handle(), &lower, nullptr), status_t::success_k);
        EXPECT_EQ(Py_REFCNT(held), baseline + 1);
    }
    // The store was destroyed at the end of the block and must have given up the reference that
    // key 2 still held.
    EXPECT_EQ(Py_REFCNT(held), baseline);
    // Gives up the test's own reference, only after the last count has been read, because the list
    // may be freed here.
    Py_DECREF(held);
}

} // namespace
} // namespace tavrix_bridge_test
