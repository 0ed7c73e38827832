// One scenario over every table, through its function pointers exactly as
// the front end calls them: make, write, read, size, batch, erase, clear,
// destroy, for every key layout; then allocation failure swept over every
// allocation of make, point writes and batches, and set algebra against
// std::set.
#include "support/bridge_support.hpp"
#include "support/test_support.hpp"

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace tavrix_bridge_test {
namespace {

// The lifecycle scenario builds a fresh store for each entry, so a layout added here goes through
// the whole scenario. It must be one that key_numbered can make keys for.
key_ops_t const* const all_layouts[] = {&key_ops_i64, &key_ops_u64, &key_ops_str, &key_ops_bytes};

// Takes the integer through get_if, which yields null on another alternative. A mismatch then
// records a failure naming the alternative's index and returns -1 instead of throwing, so the
// calling test carries on.
std::int64_t integer_of(value_variant_t const& value) {
    auto const* integer = std::get_if<std::int64_t>(&value.value);
    EXPECT_NE(integer, nullptr) << "alternative " << value.index();
    return integer ? *integer : -1;
}

// Returns an owned string rather than a view, because callers often pass the value inside a
// temporary find result. On a value that is not text it records a failure and returns an empty
// string.
std::string text_of_value(value_variant_t const& value) {
    auto const* text = std::get_if<utf8_t>(&value.value);
    EXPECT_NE(text, nullptr) << "alternative " << value.index();
    return text ? std::string(text->text.view()) : std::string();
}

// Each parameter row supplies the table under test and whether it is associative. The same test
// bodies serve maps and sets, and is_map() guards the calls and checks that need a mapped value.
class every_table : public ::testing::TestWithParam<table_row_t> {
  protected:
    store_ops_t const& table() const { return *GetParam().table; }
    bool is_map() const { return GetParam().associative; }
};

/* ---- the main road ----------------------------------------------------------- */

TEST_P(every_table, lifecycle_point_and_batch_operations_for_every_layout) {
    for (key_ops_t const* ops : all_layouts) {
        SCOPED_TRACE(ops->name);
        container_t c(table(), *ops);
        ASSERT_NE(c.store, nullptr);
        // A new store must answer size and membership before its first write, when there is
        // nothing in it to look at.
        EXPECT_EQ(c.size(), 0u);
        EXPECT_FALSE(c.contains(key_numbered(*ops, 1)));

        // Writes, then reads of what was written.
        for (std::int64_t n = 0; n != 40; ++n)
            ASSERT_EQ(c.put(n, value_variant_t(std::int64_t{n * 10})), status_t::success_k);
        EXPECT_EQ(c.size(), 40u);
        EXPECT_TRUE(c.contains(key_numbered(*ops, 39)));
        EXPECT_FALSE(c.contains(key_numbered(*ops, 40)));
        // Number 7 was stored with 7 * 10 = 70. Number 99 was never written, so its find must
        // carry key_not_found_k and not an empty value.
        if (is_map()) {
            expected<value_variant_t> found =
                table().find(c.releases, c.store, key_numbered(*ops, 7));
            ASSERT_TRUE(found);
            EXPECT_EQ(integer_of(*found), 70);
            EXPECT_EQ(table().find(c.releases, c.store, key_numbered(*ops, 99)).status(),
                      status_t::key_not_found_k);
        }

        // An overwrite keeps the size and replaces the value.
        ASSERT_EQ(c.put(7, text_value("seven")), status_t::success_k);
        // Key 7 held the integer 70, so the overwrite also changes which alternative the stored
        // value has, and no second entry may appear for it.
        EXPECT_EQ(c.size(), 40u);
        if (is_map()) {
            EXPECT_EQ(text_of_value(*table().find(c.releases, c.store, key_numbered(*ops, 7))),
                      "seven");
        }

        // Erase shows its taker the removed entry (a set's has no value),
        // then answers absence.
        entry_copy_t removed;
        status_t const erased = table().erase(c.releases, c.store, key_numbered(*ops, 7), &removed);
        ASSERT_EQ(erased, status_t::success_k) << name_of(erased);
        EXPECT_EQ(removed.entry.key, key_numbered(*ops, 7));
        if (is_map()) {
            EXPECT_EQ(text_of_value(removed.entry.mapped), "seven");
        }
        // The second erase passes a null taker, which is how a caller asks for no copy of the
        // entry. With the key already gone it must report absence and leave the size at 39.
        EXPECT_EQ(table().erase(c.releases, c.store, key_numbered(*ops, 7), nullptr),
                  status_t::key_not_found_k);
        EXPECT_EQ(c.size(), 39u);
        EXPECT_FALSE(c.contains(key_numbered(*ops, 7)));

        // Covers both answers of insert_if_missing. Key 8 is present, so the call yields false,
        // hands back the stored 80 and drops the offered -1. Key 7 was just erased, so the call
        // yields true, stores -7 and leaves the output argument at its earlier 5.
        if (is_map()) {
            value_variant_t present;
            expected<bool> kept = table().insert_if_missing(
                c.releases, c.store, key_numbered(*ops, 8), value_variant_t(std::int64_t{-1}), present);
            ASSERT_TRUE(kept);
            EXPECT_FALSE(*kept);
            EXPECT_EQ(integer_of(present), 80);
            value_variant_t untouched(std::int64_t{5});
            expected<bool> inserted = table().insert_if_missing(
                c.releases, c.store, key_numbered(*ops, 7), value_variant_t(std::int64_t{-7}), untouched);
            ASSERT_TRUE(inserted);
            EXPECT_TRUE(*inserted);
            EXPECT_EQ(integer_of(untouched), 5);
            EXPECT_EQ(integer_of(*table().find(c.releases, c.store, key_numbered(*ops, 7))), -7);
            EXPECT_EQ(c.size(), 40u);
        } else {
            // Puts key 7 back for sets, so that both kinds enter the batch step with 40 keys and
            // can share the size checks after it.
            ASSERT_EQ(c.put(7), status_t::success_k);
        }

        // A batch naming a new key twice stores the later value once.
        constexpr std::int64_t batch_k = 30;
        // The batch has 32 items: numbers 30 to 59, then 100 twice. Maps send entries and sets
        // send bare keys, each through its own function pointer.
        if (is_map()) {
            std::vector<entry_t> entries;
            for (std::int64_t n = 30; n != 30 + batch_k; ++n)
                entries.emplace_back(key_numbered(*ops, n), value_variant_t(std::int64_t{n}));
            entries.emplace_back(key_numbered(*ops, 100), value_variant_t(std::int64_t{1}));
            entries.emplace_back(key_numbered(*ops, 100), value_variant_t(std::int64_t{2}));
            ASSERT_EQ(table().upsert_entries(c.releases, c.store, entries.data(), entries.size()),
                      status_t::success_k);
            EXPECT_EQ(integer_of(*table().find(c.releases, c.store, key_numbered(*ops, 100))), 2);
            EXPECT_EQ(integer_of(*table().find(c.releases, c.store, key_numbered(*ops, 35))), 35);
        } else {
            std::vector<key_variant_t> keys;
            for (std::int64_t n = 30; n != 30 + batch_k; ++n)
                keys.push_back(key_numbered(*ops, n));
            keys.push_back(key_numbered(*ops, 100));
            keys.push_back(key_numbered(*ops, 100));
            ASSERT_EQ(table().upsert_members(c.releases, c.store, keys.data(), keys.size()),
                      status_t::success_k);
        }
        // Keys 30 to 39 were there already.
        EXPECT_EQ(c.size(), 40u + 20u + 1u);
        // 59 is the last number of the batch's range, 30 + 30 - 1, so this shows that the batch
        // was applied up to its end.
        EXPECT_TRUE(c.contains(key_numbered(*ops, 59)));

        // An empty batch, with no array at all.
        EXPECT_EQ(is_map() ? table().upsert_entries(c.releases, c.store, nullptr, 0)
                           : table().upsert_members(c.releases, c.store, nullptr, 0),
                  status_t::success_k);
        EXPECT_EQ(c.size(), 61u);

        // Clear, then the store takes writes again.
        ASSERT_EQ(table().clear(c.releases, c.store), status_t::success_k);
        // Size and membership are both checked, since a store could reset its count and still find
        // an old key.
        EXPECT_EQ(c.size(), 0u);
        EXPECT_FALSE(c.contains(key_numbered(*ops, 0)));
        ASSERT_EQ(c.put(5), status_t::success_k);
        EXPECT_EQ(c.size(), 1u);
    }
}

// A partitioned snapshot store's partitions read one clock inside the
// handle's block: writes through many partitions are all readable at once.
TEST_P(every_table, many_keys_over_every_partition_are_readable_after_the_last_move) {
    container_t c(table(), key_ops_i64);
    for (std::int64_t n = 0; n != 2000; ++n)
        ASSERT_EQ(c.put(n * 1024, value_variant_t(n)), status_t::success_k);
    EXPECT_EQ(c.size(), 2000u);
    // The reads start only after the last write, so keys written early are looked up with all 2000
    // writes in place. The numbers run from 0 to 1999 * 1024 = 2046976.
    for (std::int64_t n = 0; n != 2000; ++n)
        ASSERT_TRUE(c.contains(key_variant_t(n * 1024))) << n;
}

// A clear refused by a staged transaction leaves every key, in every
// partition: it checks every refusal before it frees anything.
TEST_P(every_table, a_refused_clear_leaves_every_key) {
    container_t c(table(), key_ops_i64);
    for (std::int64_t n = 0; n != 200; ++n)
        ASSERT_EQ(c.put(n), status_t::success_k);
    // The transaction writes key 1000, outside the stored 0 to 199, and is staged but never
    // committed. If the staged key became visible, the size below would be 201 instead of 200.
    expected<void*> transaction = table().transaction_make(c.store);
    ASSERT_TRUE(transaction);
    value_variant_t value(std::int64_t{1});
    ASSERT_EQ(table().transaction_upsert(c.releases, *transaction,
                                         key_variant_t(std::int64_t{1000}), &value),
              status_t::success_k);
    ASSERT_EQ(table().transaction_stage(c.releases, *transaction), status_t::success_k);
    EXPECT_EQ(table().clear(c.releases, c.store), status_t::operation_not_permitted_k);
    EXPECT_EQ(c.size(), 200u);
    for (std::int64_t n = 0; n != 200; ++n)
        ASSERT_TRUE(c.contains(key_variant_t(n))) << n;
    // Destroying the staged transaction removes the reason for the refusal, so the same clear call
    // must now succeed and empty the store.
    table().transaction_destroy(c.releases, *transaction);
    EXPECT_EQ(table().clear(c.releases, c.store), status_t::success_k);
    EXPECT_EQ(c.size(), 0u);
}

TEST_P(every_table, destroying_a_null_handle_runs_only_the_bracket) {
    // A new releases object goes in, and armed() must be false when destroy returns, even though
    // there was no store to free.
    releases_t releases;
    table().destroy(releases, nullptr);
    EXPECT_FALSE(releases.armed());
}

/* ---- allocation failure ------------------------------------------------------- */

TEST_P(every_table, make_refused_by_the_interpreter_allocator) {
    // Snapshot of the live blocks before the attempt. Comparing it with a new snapshot at the end
    // shows that a refused make keeps no block.
    live_blocks_t const before;
    {
        // An allowance of 0 refuses the very first allocation. The inner block ends the failures
        // before the second snapshot is taken.
        failing_allocations_t const failing(0);
        EXPECT_EQ(table().make(&key_ops_str).status(), status_t::out_of_memory_heap_k);
    }
    EXPECT_EQ(live_blocks_t(), before);
}

// Each step is retried with one more allocation allowed until it succeeds;
// every refusal must change nothing visible. A step builds its arguments
// first and then arms the failures with `failing_allocations_t(allowed)`.
template <typename Step, typename Check>
void sweep_allocations(Step&& step, Check&& unchanged) {
    // Raising the allowance by one moves the failure to the next allocation each time. A step that
    // needs three allocations is refused at 0, 1 and 2 and succeeds at 3, so each of its failure
    // points is met once.
    for (long allowed = 0;; ++allowed) {
        // The bound turns a step that keeps failing into a test failure instead of an endless
        // loop. A failed ASSERT here returns from this function only, so the calling test goes on.
        ASSERT_LT(allowed, 10000) << "the step never succeeded";
        status_t const status = step(allowed);
        // The check is skipped on success, and the effect of the successful step stays in the
        // store. Code after a sweep may rely on the step having happened exactly once.
        if (succeeded(status))
            return;
        ASSERT_EQ(status, status_t::out_of_memory_heap_k) << "with " << allowed << " allocations";
        unchanged();
    }
}

// The sweeps share one store, and each leaves its step done for the next: the size goes from 10 to
// 11, then key 3 disappears, then for maps a new key is present. Reordering them changes the
// expected sizes and values.
TEST_P(every_table, point_writes_under_failing_allocations) {
    container_t c(table(), key_ops_str);
    for (std::int64_t n = 0; n != 10; ++n)
        ASSERT_EQ(c.put(n, text_value("old value " + std::to_string(n))), status_t::success_k);

    // A new key: refused writes leave the size and the key absent.
    sweep_allocations(
        [&](long allowed) {
            // The key is moved into upsert, so each attempt needs a new one. A key left over from
            // a refused attempt might already be empty.
            key_variant_t key = text_key("a new key, long enough to allocate");
            value_variant_t value = text_value("a value, long enough to allocate");
            failing_allocations_t const failing(allowed);
            return table().upsert(c.releases, c.store, std::move(key), &value);
        },
        [&] {
            EXPECT_EQ(c.size(), 10u);
            EXPECT_FALSE(c.contains(text_key("a new key, long enough to allocate")));
        });
    // The ten first keys plus one: only the final, successful attempt may have added an entry.
    EXPECT_EQ(c.size(), 11u);

    // Erase: an entry its taker cannot copy out stays in the store.
    key_variant_t const victim = key_numbered(key_ops_str, 3);
    sweep_allocations(
        [&](long allowed) {
            // Declared before the failing scope object, so it is destroyed after the failures have
            // ended. Passing it makes erase copy the entry out, and that copy is what can be
            // refused.
            entry_copy_t removed;
            failing_allocations_t const failing(allowed);
            return table().erase(c.releases, c.store, victim, &removed);
        },
        [&] {
            EXPECT_TRUE(c.contains(victim));
            if (is_map()) {
                EXPECT_EQ(text_of_value(*table().find(c.releases, c.store, victim)), "old value 3");
            }
        });
    // The sweep ends with a successful erase, so the key that survived each refusal must now be
    // gone.
    EXPECT_FALSE(c.contains(victim));

    if (is_map()) {
        // Insert-if-missing that reports a failure has inserted nothing.
        key_variant_t const fresh = text_key("inserted only when it can be answered");
        sweep_allocations(
            [&](long allowed) {
                // Rebuilt for each attempt because the value is moved into the call. The lookup
                // key is passed as it is and serves all attempts.
                value_variant_t value = text_value("answer");
                value_variant_t present;
                failing_allocations_t const failing(allowed);
                return table()
                    .insert_if_missing(c.releases, c.store, fresh, std::move(value), present)
                    .status();
            },
            [&] { EXPECT_FALSE(c.contains(fresh)); });
        EXPECT_EQ(text_of_value(*table().find(c.releases, c.store, fresh)), "answer");
        // On a present key the answer is the stored value, which a refused copy
        // leaves in place.
        sweep_allocations(
            [&](long allowed) {
                // This text differs from the stored "answer", so an insert that wrongly replaced
                // the present value would show up in the check below.
                value_variant_t value = text_value("ignored");
                value_variant_t present;
                failing_allocations_t const failing(allowed);
                return table()
                    .insert_if_missing(c.releases, c.store, fresh, std::move(value), present)
                    .status();
            },
            [&] { EXPECT_EQ(text_of_value(*table().find(c.releases, c.store, fresh)), "answer"); });
        // A refused find leaves the value for the next one.
        sweep_allocations(
            [&](long allowed) {
                failing_allocations_t const failing(allowed);
                return table().find(c.releases, c.store, fresh).status();
            },
            [] {});
    }
}

// The store starts with keys 0 to 4 and the batch names 3 to 39, so it mixes two overwrites with
// 35 new keys. A refused batch has to undo both kinds: no new key may show, and keys 3 and 4 must
// keep their old values.
TEST_P(every_table, batches_are_all_or_nothing_under_failing_allocations) {
    container_t c(table(), key_ops_str);
    for (std::int64_t n = 0; n != 5; ++n)
        ASSERT_EQ(c.put(n, text_value("kept")), status_t::success_k);
    // The batch's array is built before the failures start; a refused batch
    // leaves none of its keys visible, not even those before the failure.
    for (long allowed = 0;; ++allowed) {
        ASSERT_LT(allowed, 100000);
        // Both arrays are built anew for each attempt, so whatever a refused call did to its
        // entries cannot affect the next one. Only the array that suits the table's kind is
        // filled.
        std::vector<entry_t> entries;
        std::vector<key_variant_t> keys;
        for (std::int64_t n = 3; n != 40; ++n) {
            if (is_map())
                entries.emplace_back(key_numbered(key_ops_str, n),
                                     text_value("batch value " + std::to_string(n)));
            else
                keys.push_back(key_numbered(key_ops_str, n));
        }
        // Declared outside the inner block so that the failures stop before the status is
        // examined. The checks below build keys and strings of their own and must not be refused
        // memory.
        status_t status;
        {
            failing_allocations_t const failing(allowed);
            status =
                is_map()
                    ? table().upsert_entries(c.releases, c.store, entries.data(), entries.size())
                    : table().upsert_members(c.releases, c.store, keys.data(), keys.size());
        }
        if (succeeded(status))
            break;
        ASSERT_EQ(status, status_t::out_of_memory_heap_k);
        ASSERT_EQ(c.size(), 5u) << "a refused batch left something visible, " << allowed
                                << " allocations";
        // Key 39 is the last of the batch and must be absent. Key 4 was there before and is named
        // by the batch, so its value would betray an overwrite that was not undone.
        EXPECT_FALSE(c.contains(key_numbered(key_ops_str, 39)));
        if (is_map()) {
            EXPECT_EQ(
                text_of_value(*table().find(c.releases, c.store, key_numbered(key_ops_str, 4))),
                "kept");
        }
    }
    // 5 keys were there and the batch adds 35 more, since 3 and 4 were present already.
    EXPECT_EQ(c.size(), 40u);
}

TEST_P(every_table, nothing_leaks_once_the_store_is_gone) {
    // Taken before the container exists and compared after its block has closed, so the store, its
    // keys and its values must all have been freed by then.
    live_blocks_t const before;
    {
        container_t c(table(), key_ops_bytes);
        for (std::int64_t n = 0; n != 100; ++n)
            ASSERT_EQ(c.put(n, text_value(std::string(50, 'v'))), status_t::success_k);
        // Erases 0, 3, 6 and so on up to 99, which is 34 of the 100 keys. Entries freed by erase
        // and the 66 freed with the store are thus both counted.
        for (std::int64_t n = 0; n < 100; n += 3)
            ASSERT_EQ(table().erase(c.releases, c.store, key_numbered(key_ops_bytes, n), nullptr),
                      status_t::success_k)
                << n;
    }
    EXPECT_EQ(live_blocks_t(), before);
}

// Runs each TEST_P of this fixture once per row of all_tables, with the row's name in the test's
// name.
INSTANTIATE_TEST_SUITE_P(all_tables, every_table, ::testing::ValuesIn(all_tables),
                         table_row_name_t());

/* ---- set algebra against std::set ---------------------------------------------- */

class every_set_table : public ::testing::TestWithParam<table_row_t> {
  protected:
    store_ops_t const& table() const { return *GetParam().table; }

    // The model answer, computed by the standard algorithms, which need the sorted order that
    // std::set gives. With a = {1, 2} and b = {2, 3}, union is {1, 2, 3}, intersection {2},
    // difference {1} and symmetric difference {1, 3}. Difference is the one that depends on the
    // order of the arguments.
    static std::set<std::int64_t> expected_of(algebra_t algebra, std::set<std::int64_t> const& a,
                                              std::set<std::int64_t> const& b) {
        std::set<std::int64_t> out;
        auto into = std::inserter(out, out.end());
        switch (algebra) {
        case algebra_t::union_k:
            std::set_union(a.begin(), a.end(), b.begin(), b.end(), into);
            break;
        case algebra_t::intersection_k:
            std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), into);
            break;
        case algebra_t::difference_k:
            std::set_difference(a.begin(), a.end(), b.begin(), b.end(), into);
            break;
        case algebra_t::symmetric_difference_k:
            std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), into);
            break;
        }
        return out;
    }

    // Stores bare keys with no value. A failed put ends only this helper, not the test that called
    // it.
    void fill(container_t& c, std::set<std::int64_t> const& keys) {
        for (std::int64_t k : keys)
            ASSERT_EQ(c.put(k), status_t::success_k);
    }

    // The result holds exactly `expected`: its size, and each candidate key's
    // membership.
    void expect_holds(container_t const& result, std::set<std::int64_t> const& expected,
                      std::set<std::int64_t> const& candidates) {
        // The size check catches keys outside the candidates, which the membership loop would
        // miss. This works as long as the candidates include every expected key.
        EXPECT_EQ(result.size(), expected.size());
        for (std::int64_t k : candidates)
            EXPECT_EQ(result.contains(key_numbered(*result.ops, k)), expected.count(k) == 1) << k;
    }
};

// The sweeps over operations use this list, so a new operation needs an entry here as well as a
// case in expected_of.
constexpr algebra_t all_algebras[] = {algebra_t::union_k, algebra_t::intersection_k,
                                      algebra_t::difference_k, algebra_t::symmetric_difference_k};

TEST_P(every_set_table, algebra_and_relations_match_std_set) {
    tavrix_test::seeded_rng_t rng;
    for (key_ops_t const* ops : {&key_ops_i64, &key_ops_str}) {
        for (int round = 0; round != 12; ++round) {
            SCOPED_TRACE(std::string(ops->name) + " round " + std::to_string(round));
            std::set<std::int64_t> a, b, candidates;
            // Round 0: both empty; 1: first empty; 2: second empty; 3: a subset.
            std::size_t const a_size = round == 0 || round == 1 ? 0 : 1 + rng() % 150;
            std::size_t const b_size = round == 0 || round == 2 ? 0 : 1 + rng() % 150;
            // Sizes count distinct keys, so each loop runs until enough different numbers were
            // drawn. It must end, because at most 150 are wanted out of 300 possible ones.
            while (a.size() != a_size)
                a.insert(static_cast<std::int64_t>(rng() % 300));
            while (b.size() != b_size)
                b.insert(static_cast<std::int64_t>(rng() % 300));
            // Merging a into b makes the subset answer true for a set that is not empty, which
            // independent random sets would seldom give. b may then hold more than 150 keys.
            if (round == 3)
                b.insert(a.begin(), a.end());
            // Candidates are the keys of both inputs, so keys that an operation must leave out are
            // probed too.
            candidates.insert(a.begin(), a.end());
            candidates.insert(b.begin(), b.end());
            container_t first(table(), *ops), second(table(), *ops);
            fill(first, a);
            fill(second, b);
            // Keys erased again count as absent.
            ASSERT_EQ(first.put(1000), status_t::success_k);
            // 1000 lies above the drawn range of 0 to 299, so erasing it cannot remove a key of
            // the model, and a still describes the first store.
            ASSERT_EQ(table().erase(first.releases, first.store, key_numbered(*ops, 1000), nullptr),
                      status_t::success_k);
            for (algebra_t algebra : all_algebras) {
                // Each operation gets its own empty result store, since keys left by an earlier
                // one would spoil the size check.
                container_t result(table(), *ops);
                ASSERT_EQ(table().set_algebra(first.releases, first.store, second.store,
                                              result.store, algebra),
                          status_t::success_k);
                expect_holds(result, expected_of(algebra, a, b), candidates);
            }
            // std::includes takes the larger range first, so b comes before a here, while
            // is_subset takes the supposed subset first.
            bool const subset = std::includes(b.begin(), b.end(), a.begin(), a.end());
            std::set<std::int64_t> common;
            std::set_intersection(a.begin(), a.end(), b.begin(), b.end(),
                                  std::inserter(common, common.end()));
            EXPECT_EQ(*table().is_subset(first.store, second.store), subset);
            EXPECT_EQ(*table().is_disjoint(first.store, second.store), common.empty());
            // Disjointness does not depend on order, so swapping the stores must give the same
            // answer, also when their sizes differ widely.
            EXPECT_EQ(*table().is_disjoint(second.store, first.store), common.empty());
        }
    }
}

TEST_P(every_set_table, the_same_store_on_both_sides) {
    // One empty and one filled store. With itself, union and intersection return all the keys and
    // both differences return none, and a store is disjoint from itself only when it is empty.
    for (std::size_t count : {std::size_t{0}, std::size_t{57}}) {
        container_t c(table(), key_ops_str);
        std::set<std::int64_t> keys;
        for (std::int64_t k = 0; k != static_cast<std::int64_t>(count); ++k)
            keys.insert(k * 7);
        fill(c, keys);
        for (algebra_t algebra : all_algebras) {
            container_t result(table(), key_ops_str);
            ASSERT_EQ(table().set_algebra(c.releases, c.store, c.store, result.store, algebra),
                      status_t::success_k);
            expect_holds(result, expected_of(algebra, keys, keys), keys);
        }
        EXPECT_TRUE(*table().is_subset(c.store, c.store));
        EXPECT_EQ(*table().is_disjoint(c.store, c.store), count == 0);
    }
}

TEST_P(every_set_table, unknown_algebra_leaves_the_result_empty) {
    // The first operand gets a key, so an empty result cannot be put down to empty inputs.
    container_t a(table(), key_ops_i64), b(table(), key_ops_i64), result(table(), key_ops_i64);
    ASSERT_EQ(a.put(1), status_t::success_k);
    // 4 matches none of the four operations. The call still reports success, writes nothing to the
    // result and leaves the releases object unarmed.
    EXPECT_EQ(
        table().set_algebra(a.releases, a.store, b.store, result.store, static_cast<algebra_t>(4)),
        status_t::success_k);
    EXPECT_EQ(result.size(), 0u);
    EXPECT_FALSE(a.releases.armed());
}

TEST_P(every_set_table, algebra_under_failing_allocations) {
    // Keys 0 to 29 and 20 to 49 share ten, so each operation has something to store: 50 for union,
    // 10 for intersection, 20 for difference and 40 for symmetric difference.
    container_t a(table(), key_ops_str), b(table(), key_ops_str);
    for (std::int64_t k = 0; k != 30; ++k)
        ASSERT_EQ(a.put(k), status_t::success_k);
    for (std::int64_t k = 20; k != 50; ++k)
        ASSERT_EQ(b.put(k), status_t::success_k);
    for (algebra_t algebra : all_algebras) {
        for (long allowed = 0;; ++allowed) {
            ASSERT_LT(allowed, 100000);
            live_blocks_t const before;
            status_t status;
            {
                // The result store is made before the failures start, so only set_algebra can be
                // refused. It is destroyed before the blocks are compared, and whatever a refused
                // call left in it must go with it.
                container_t result(table(), key_ops_str);
                {
                    failing_allocations_t const failing(allowed);
                    status =
                        table().set_algebra(a.releases, a.store, b.store, result.store, algebra);
                }
            }
            EXPECT_EQ(live_blocks_t(), before) << allowed;
            // The leak check above comes before this exit, so the successful attempt is checked as
            // well as the refused ones.
            if (succeeded(status))
                break;
            ASSERT_EQ(status, status_t::out_of_memory_heap_k);
        }
    }
    // The operands are only read, so after all the refused and successful calls both still have
    // their 30 keys.
    EXPECT_EQ(a.size(), 30u);
    EXPECT_EQ(b.size(), 30u);
}

INSTANTIATE_TEST_SUITE_P(set_tables, every_set_table, ::testing::ValuesIn(set_tables()),
                         table_row_name_t());

} // namespace
} // namespace tavrix_bridge_test
