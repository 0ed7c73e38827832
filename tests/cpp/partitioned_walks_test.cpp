// The partitioned store's ordered walks from one thread: the merged walk
// over sixteen fronts (driven with parts of the test's own), a transaction's
// windows and whole view in key order with its own writes shadowing the
// committed state and, where reads are recorded, every partition validated,
// the smallest-entry pop, the resumable cursor's case table, and keys that
// cannot be copied for lack of memory.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/boxed.hpp"
#include "support/partitioned_fixture.hpp"
#include "support/test_support.hpp"
#include "tavrix/snapshot_store.hpp"

namespace zephlon::tavrix {

// Lets the tests call two static members of the store directly, the choice of the smallest front
// and the merged walk itself, so that a walk can run over parts, seeds and step callbacks the
// tests supply instead of a filled store.
struct partitioned_walk_test_access {
    template <typename Store, typename... Args>
    static auto smallest_front(Args&&... args) {
        return Store::smallest_front_(std::forward<Args>(args)...);
    }
    template <typename Store, typename... Args>
    static status_t walk_merged(Args&&... args) {
        return Store::walk_merged_(std::forward<Args>(args)...);
    }
};

} // namespace zephlon::tavrix

namespace {

using namespace tavrix_test;
using keys_t = std::vector<std::int64_t>;
using pairs_t = std::vector<std::pair<std::int64_t, std::int64_t>>;
using access = partitioned_walk_test_access;

/* ---- the merged walk --------------------------------------------------------- */

using host_t = partitioned_t<monotonic_t<int_key_tree_t>>;
constexpr std::size_t partitions_k = host_t::partitions_k;
using front_state_t = host_t::front_state_t;
using merge_control_t = host_t::merge_control_t;

// One ordered part: its keys, the partitions re-seeded (in call order) and
// what each re-seed answers.
struct fake_part_t {
    std::size_t index = 0;
    keys_t keys;
    // One log shared by the sixteen parts, so it keeps the order of re-seeds across partitions.
    // Being a pointer, it can be appended to from the const `upper_bound`.
    std::vector<std::size_t>* reseeded = nullptr;
    std::vector<status_t> answers; // one per re-seed; success once used up

    // Stands in for a partition's own search: it logs the call, offers the next key if there is
    // one, and then answers with the scripted status. The key is offered even when the answer is a
    // failure, which is what lets a test fail a re-seed without losing a key.
    template <typename Fill>
    status_t upper_bound(std::int64_t key, Fill&& fill) const {
        // The count is taken before this call is logged, so a part's first re-seed reads
        // `answers[0]`. With answers {success, out of memory}, the part's second re-seed is the
        // one that fails.
        std::size_t const call =
            static_cast<std::size_t>(std::count(reseeded->begin(), reseeded->end(), index));
        reseeded->push_back(index);
        // Strictly greater than the consumed key: for keys 1, 4, 9 a re-seed after 4 offers 9.
        // Offering 4 again would make the walk repeat it forever.
        auto const next = std::upper_bound(keys.begin(), keys.end(), key);
        if (next != keys.end())
            fill(*next);
        return call < answers.size() ? answers[call] : status_t::success_k;
    }
};

// The sixteen parts a walk runs over, plus their common log. Each part points at the `reseeded`
// member of this very object, so an instance has to stay where it was built; a copy's parts would
// go on writing to the log of the source.
struct fake_parts_t {
    std::array<fake_part_t, partitions_k> parts;
    std::vector<std::size_t> reseeded;

    // Partitions past the end of the given list still get their index and the log but hold no
    // keys, so a test names just the leading partitions it needs.
    explicit fake_parts_t(std::vector<keys_t> const& by_partition) {
        for (std::size_t i = 0; i != partitions_k; ++i) {
            parts[i].index = i;
            parts[i].reseeded = &reseeded;
            if (i < by_partition.size())
                parts[i].keys = by_partition[i];
        }
    }

    // Makes the callback that supplies the first front of each partition. A partition without keys
    // never calls `fill`, which is how it says it has nothing to offer. Seeding is not logged, so
    // `reseeded` holds nothing but the searches made after a key was consumed.
    auto seed() const {
        return [this](std::size_t i, auto&& fill) {
            if (!parts[i].keys.empty())
                fill(parts[i].keys.front());
        };
    }
};

// What a walk did, as seen by its step callback. A halting step appears in `stepped` but not in
// `keys`, so the two differ in length by one after a halt.
struct merged_t {
    status_t status;
    keys_t keys;
    std::vector<std::size_t> stepped; // the partition of each step
};

// Runs the merged walk over the fake parts and accepts `halt_after` keys before it halts. The
// default is a count no test reaches, so the walk then runs until the fronts are empty.
merged_t walk(fake_parts_t const& fake, std::size_t halt_after = SIZE_MAX) {
    merged_t out{status_t::success_k, {}, {}};
    out.status = access::walk_merged<host_t>(int_less_t(), fake.parts, fake.seed(),
                                             [&](std::size_t i, std::int64_t const& key) {
                                                 // Logged before the halt is decided, so the step
                                                 // that refuses its key is counted too.
                                                 out.stepped.push_back(i);
                                                 // The size is compared before the key is added: with
                                                 // 0 the very first key offered is refused, and with
                                                 // 3 the fourth is.
                                                 if (out.keys.size() == halt_after)
                                                     return merge_control_t::halt_k;
                                                 out.keys.push_back(key);
                                                 return merge_control_t::resume_k;
                                             });
    return out;
}

TEST(MergedWalk, TiesGoToTheLowerPartition) {
    // Value-initialised states mean that no front holds a key, and the first check relies on this.
    // The keys in `fronts` are then zeros that must not be mistaken for real ones.
    host_t::fronts_t fronts{};
    host_t::front_states_t states{};
    EXPECT_EQ(access::smallest_front<host_t>(int_less_t(), fronts, states).presence,
              host_t::marked_presence_t::none_marked_k)
        << "fronts without a key are never chosen, whatever they contain";
    fronts[3] = 7;
    fronts[5] = 2; // smaller, but holds no key
    fronts[9] = 7;
    fronts[12] = 8;
    // Partitions 3 and 9 now tie at 7 and 12 holds 8. The 2 in partition 5 stays unmarked, so the
    // smallest valid key is 7 and the tie goes to index 3.
    states[3] = states[9] = states[12] = front_state_t::holds_a_key_k;
    auto const chosen = access::smallest_front<host_t>(int_less_t(), fronts, states);
    EXPECT_EQ(chosen.presence, host_t::marked_presence_t::one_marked_k);
    EXPECT_EQ(chosen.index, 3u);
    // A strictly smaller key beats a lower index: 6 in partition 12 wins over the two sevens.
    fronts[12] = 6;
    EXPECT_EQ(access::smallest_front<host_t>(int_less_t(), fronts, states).index, 12u);
}

// Compares the merge with a plain sorted list for several spreads of keys, and compares the log of
// re-seeds with the log of steps to show that one search is made for each key consumed.
TEST(MergedWalk, HandsOutOneOrderAndReseedsOnlyTheConsumedPartition) {
    struct row_t {
        char const* name;
        std::vector<keys_t> parts;
        keys_t expected;
    } const rows[] = {
        {"every part empty", {}, {}},
        {"all keys in one part", {{}, {}, {}, {}, {}, {}, {}, {1, 4, 9}}, {1, 4, 9}},
        {"interleaved over all sixteen",
         {{0, 16},
          {1, 17},
          {2},
          {3},
          {4},
          {5},
          {6},
          {7},
          {8},
          {9},
          {10},
          {11},
          {12},
          {13},
          {14},
          {15, 31}},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 31}},
        {"uneven parts", {{5, 50}, {}, {1, 2, 3, 60}, {4}}, {1, 2, 3, 4, 5, 50, 60}},
    };
    for (row_t const& row : rows) {
        SCOPED_TRACE(row.name);
        fake_parts_t fake(row.parts);
        merged_t const out = walk(fake);
        EXPECT_EQ(out.status, status_t::success_k);
        EXPECT_EQ(out.keys, row.expected);
        // In the last row the keys 1, 2, 3, 4, 5, 50, 60 come from partitions 2, 2, 2, 3, 0, 0, 2,
        // and the re-seeds must follow in that same order. A partition's last key is followed by a
        // re-seed as well, one that finds nothing.
        EXPECT_EQ(fake.reseeded, out.stepped)
            << "each consumed key re-seeds its own partition, and nothing else is re-seeded";
    }
}

// A key counts as consumed once its step answers resume. Halting must therefore leave the
// partition of the refused key without a re-seed.
TEST(MergedWalk, AHaltingStepConsumesNothingMore) {
    fake_parts_t fake({{3, 9}, {1, 8}, {5}});
    // Key 1 in partition 1 is the smallest front, so it is the single key offered, and it is
    // refused.
    merged_t const first = walk(fake, 0);
    EXPECT_EQ(first.stepped, (std::vector<std::size_t>{1}));
    EXPECT_TRUE(fake.reseeded.empty());
    // Starts the second walk with an empty log even if the check above failed, because the parts
    // also derive their scripted answers from it.
    fake.reseeded.clear();
    // The walk consumes 1, 3 and 5 from partitions 1, 0 and 2 and is then offered 8, where it
    // halts. That makes four steps but three re-seeds.
    merged_t const later = walk(fake, 3);
    EXPECT_EQ(later.keys, (keys_t{1, 3, 5}));
    EXPECT_EQ(later.stepped.size(), 4u) << "the halting key is offered once, not consumed";
    EXPECT_EQ(fake.reseeded.size(), 3u);
}

TEST(MergedWalk, AFailingReseedStillHandsOutEveryKeyAndTheFirstFailureWins) {
    fake_parts_t fake({{1, 4, 7}, {2, 5}, {3, 6}});
    // Partition 1 is re-seeded after 2 and after 5, and the second of these fails. Keys 6 and 7
    // are still waiting in other partitions at that moment and must come out regardless.
    fake.parts[1].answers = {status_t::success_k, status_t::out_of_memory_heap_k};
    // Partition 0 is re-seeded after 1, 4 and 7, and the third of these fails with another status.
    // Since it comes after the failure at 5, it must not replace the status already kept.
    fake.parts[0].answers = {status_t::success_k, status_t::success_k, status_t::read_conflict_k};
    merged_t const out = walk(fake);
    EXPECT_EQ(out.keys, (keys_t{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(out.status, status_t::out_of_memory_heap_k)
        << "the re-seed after 5 failed first; the one after 7 came later";
}

// Keys that own memory: copying one into a front can be refused.
struct boxed_partition_hash_t {
    std::uint64_t operator()(boxed_t const& key) const noexcept {
        return static_cast<std::uint64_t>(key.value());
    }
};
using boxed_entry_t = mapping<boxed_t, boxed_t>;
using boxed_tree_t = basic_avl_tree<boxed_entry_t, boxed_less_t, failing_allocator<boxed_entry_t>>;
template <typename Store>
using boxed_partitioned_t = partitioned_store<Store, boxed_partition_hash_t>;
using boxed_host_t = boxed_partitioned_t<monotonic_store<boxed_tree_t>>;

// A part whose keys own memory. Its search scans from the front for the first larger key, so
// `entries` must be in ascending order.
struct boxed_part_t {
    std::vector<boxed_entry_t> entries;

    template <typename Fill>
    status_t upper_bound(boxed_t const& key, Fill&& fill) const {
        for (boxed_entry_t const& entry : entries)
            if (key.value() < entry.key.value()) {
                // Just the first larger entry is offered; going on would overwrite the front with
                // a later key and skip the ones between.
                fill(entry);
                break;
            }
        return status_t::success_k;
    }
};

// Refuses the allocations of a walk at one point after another and checks that each shortened walk
// handed out the smallest keys without a gap.
TEST(MergedWalk, ARefusedFrontCopyStopsWithoutSkippingOrRepeatingAKey) {
    std::array<boxed_part_t, partitions_k> parts;
    keys_t everything;
    for (std::int64_t key = 0; key != 40; ++key) {
        // Spreads the keys over five partitions: 0, 1, 2, 3, 4 go to partitions 0, 2, 4, 1, 3, and
        // the pattern repeats from 5. Keys are added in rising order, which keeps each part sorted
        // as its search needs.
        parts[static_cast<std::size_t>(key * 7 % 5)].entries.emplace_back(boxed_t(key),
                                                                          boxed_t(key));
        everything.push_back(key);
    }
    long failing_points = 0;
    // One complete walk under whatever limit the sweep has set. It returns the walk's status so
    // that the sweep can tell a refused run from a complete one.
    auto attempt = [&](long) {
        keys_t handed;
        status_t const status = access::walk_merged<boxed_host_t>(
            boxed_less_t(), parts,
            [&](std::size_t i, auto&& fill) {
                if (!parts[i].entries.empty())
                    fill(parts[i].entries.front());
            },
            [&](std::size_t, boxed_t const& key) {
                handed.push_back(key.value());
                return boxed_host_t::merge_control_t::resume_k;
            });
        allocation_control::unlimited();
        // The keys run from 0 without a gap, so after k keys the result has to be exactly 0 to k -
        // 1. A skipped or repeated key shows as a mismatch at its position.
        keys_t const prefix(everything.begin(),
                            everything.begin() + static_cast<std::ptrdiff_t>(handed.size()));
        EXPECT_EQ(handed, prefix) << "what was handed out is a gapless prefix";
        if (succeeded(status))
            EXPECT_EQ(handed, everything);
        else
            EXPECT_EQ(status, status_t::out_of_memory_heap_k);
        return status;
    };
    // Taken after the parts are filled, because their boxed entries stay alive until the test
    // ends. Anything above this number afterwards belongs to a front that was not released.
    long const baseline = allocation_control::live_blocks.load();
    // The expected count adds up from five copies that seed the occupied partitions and
    // thirty-five that re-seed them. All forty keys cause a re-seed, but the last one in each of
    // the five partitions finds no successor and copies nothing.
    failing_points = sweep_allocation_failures(attempt, [](long, status_t) {});
    EXPECT_EQ(failing_points, 40) << "one copy per key: every one of them was refused once";
    EXPECT_EQ(allocation_control::live_blocks.load(), baseline) << "fronts are released";
}

/* ---- transaction windows and the whole view -------------------------------- */

template <typename Store>
class PartitionedWindows : public partitioned_fixture<Store> {
  protected:
    using transaction_t = typename Store::transaction_t;
    using entry_t = typename Store::value_t;

    enum class shape_t { range, from, up_to, whole };

    struct walked_t {
        status_t status;
        pairs_t entries;
    };

    // Runs one of the four walks and gathers what it hands out along with its status. A bound that
    // the shape does not use is ignored, so callers can pass both bounds every time.
    static walked_t walk(transaction_t const& transaction, shape_t shape, std::int64_t lower = 0,
                         std::int64_t upper = 0) {
        walked_t out{status_t::success_k, {}};
        auto collect = [&](entry_t const& element) {
            out.entries.emplace_back(element.key, element.mapped);
        };
        switch (shape) {
        case shape_t::range:
            out.status = transaction.range(lower, upper, collect);
            break;
        case shape_t::from:
            out.status = transaction.range_from(lower, collect);
            break;
        case shape_t::up_to:
            out.status = transaction.range_up_to(upper, collect);
            break;
        case shape_t::whole:
            out.status = transaction.for_each(collect);
            break;
        }
        return out;
    }

    // Derives the expected window from the model with the lower bound included and the upper bound
    // excluded. Equal or reversed bounds let no key through: for a range from 31 to 7 no key is
    // both at least 31 and below 7, so the expected window is empty.
    static pairs_t window_of(std::map<std::int64_t, std::int64_t> const& model, shape_t shape,
                             std::int64_t lower, std::int64_t upper) {
        pairs_t out;
        for (auto const& [key, value] : model) {
            bool const above = shape == shape_t::up_to || shape == shape_t::whole || key >= lower;
            bool const below = shape == shape_t::from || shape == shape_t::whole || key < upper;
            if (above && below)
                out.emplace_back(key, value);
        }
        return out;
    }

    // Every shape over a spread of bounds, against the model.
    void expect_windows(transaction_t const& transaction,
                        std::map<std::int64_t, std::int64_t> const& model) {
        // The bounds include values below and above the stored keys, neighbouring values such as
        // 30 and 31, and values on keys as well as between them. Pairing each with each also
        // yields equal and reversed windows.
        std::int64_t const bounds[] = {-5, 0, 7, 30, 31, 58, 59, 200};
        // The walks run one after another on the same transaction, so this also checks that
        // walking a window leaves later walks' results unchanged.
        for (shape_t shape : {shape_t::range, shape_t::from, shape_t::up_to, shape_t::whole})
            for (std::int64_t lower : bounds)
                for (std::int64_t upper : bounds) {
                    SCOPED_TRACE(::testing::Message() << "shape " << static_cast<int>(shape) << " ["
                                                      << lower << ", " << upper << ")");
                    walked_t const out = walk(transaction, shape, lower, upper);
                    EXPECT_EQ(out.status, status_t::success_k);
                    EXPECT_EQ(out.entries, window_of(model, shape, lower, upper));
                }
    }
};
TYPED_TEST_SUITE(PartitionedWindows, tavrix_test::build_half_t<partitioned_ordered_map_kinds_t>, kind_names_t);

TYPED_TEST(PartitionedWindows, BoundsOverKeysOfEveryPartition) {
    std::map<std::int64_t, std::int64_t> model;
    // Twenty keys, 0 to 57 in steps of three. Bound 30 is thus a stored key, 31 is not, and 58
    // lies past the last one.
    for (std::int64_t key = 0; key < 60; key += 3) {
        this->put(key, key * 10);
        model[key] = key * 10;
    }
    std::set<std::size_t> partitions;
    for (auto const& entry : model)
        partitions.insert(this->partition_of(entry.first));
    // Guards the test's own premise: if the keys fell into a few partitions, the windows would
    // hardly depend on the merge.
    ASSERT_GT(partitions.size(), 8u) << "the keys spread over many partitions";
    auto transaction = this->open();
    this->expect_windows(transaction, model);
}

TYPED_TEST(PartitionedWindows, OwnWritesAndErasuresShadowTheCommittedState) {
    std::size_t const p = 4;
    // Both keys live in one partition, so with the first erased the walk has to search on within
    // that partition rather than treat it as finished.
    std::int64_t const first = this->key_in(p, 0), second = this->key_in(p, 1);
    std::map<std::int64_t, std::int64_t> model;
    for (std::int64_t key : {first, second, std::int64_t{9}, std::int64_t{31}, std::int64_t{40}}) {
        this->put(key, 1);
        model[key] = 1;
    }
    auto transaction = this->open();
    ASSERT_EQ(transaction.erase(first), status_t::success_k); // its partition's next key shows
    this->write(transaction, 31, 310);                        // an overwrite shows once
    this->write(transaction, 33, 330);                        // a key only this one wrote
    this->write(transaction, 50, 500);
    ASSERT_EQ(transaction.erase(50), status_t::success_k); // its own write taken back
    model.erase(first);
    model[31] = 310;
    model[33] = 330;
    // The bound 31 now falls on an overwritten key. As a lower bound it must show 31 with the
    // value 310, and as an upper bound it must hide the key whether it looks at the committed
    // entry or at the transaction's own.
    this->expect_windows(transaction, model);
    EXPECT_EQ(this->committed(31), 1) << "nothing is visible before commit";
}

TYPED_TEST(PartitionedWindows, ReadsAtTheSnapshotOrTheNewestCommit) {
    this->put(10, 1);
    this->put(20, 2);
    auto transaction = this->open();
    this->put(15, 3);  // committed after the transaction opened
    this->put(20, 22); // a committed overwrite
    ASSERT_EQ(this->store().erase(10), status_t::success_k);
    pairs_t const seen = this->walk(transaction, TestFixture::shape_t::from, 0).entries;
    // With snapshot reads the later insertion of 15, the new value of 20 and the erasure of 10 all
    // stay hidden. Otherwise the walk shows the state committed by the time it runs, in which 10
    // is gone.
    if (TestFixture::traits::snapshot_reads)
        EXPECT_EQ(seen, (pairs_t{{10, 1}, {20, 2}}));
    else
        EXPECT_EQ(seen, (pairs_t{{15, 3}, {20, 22}}));
}

// The whole view comes out in key order, never grouped by partition, so a
// caller that keeps the first n keeps the n smallest.
TYPED_TEST(PartitionedWindows, TheWholeViewIsInKeyOrder) {
    seeded_rng_t rng;
    std::map<std::int64_t, std::int64_t> model;
    // Draws may repeat a key; the later put then overwrites in the store as in the model, so the
    // two stay equal.
    for (int i = 0; i != 300; ++i) {
        auto const key = static_cast<std::int64_t>(rng() % 5000);
        this->put(key, key);
        model[key] = key;
    }
    auto transaction = this->open();
    for (int i = 0; i != 40; ++i) {
        auto const key = static_cast<std::int64_t>(rng() % 5000);
        // The negated value sets the transaction's writes apart from committed ones, which hold
        // the key itself. Some draws may land on committed keys and others on new ones, and the
        // walk has to merge both kinds into one order.
        this->write(transaction, key, -key);
        model[key] = -key;
    }
    pairs_t kept;
    std::size_t const limit = 25;
    // The callback cannot end the walk; it is called for the whole view and drops what comes after
    // the first 25 entries.
    ASSERT_EQ(transaction.for_each([&](typename TypeParam::value_t const& element) {
        if (kept.size() < limit)
            kept.emplace_back(element.key, element.mapped);
    }),
              status_t::success_k);
    pairs_t smallest(model.begin(), std::next(model.begin(), static_cast<std::ptrdiff_t>(limit)));
    EXPECT_EQ(kept, smallest);
    EXPECT_EQ(this->walk(transaction, TestFixture::shape_t::whole).entries,
              pairs_t(model.begin(), model.end()));
}

TYPED_TEST(PartitionedWindows, WhereReadsAreRecordedEveryPartitionRecordsItsWindow) {
    // Chosen at compile time, because the other branch uses record types and accessors that need
    // not exist where no reads are recorded.
    if constexpr (!TestFixture::traits::records_reads) {
        auto transaction = this->open();
        (void)this->walk(transaction, TestFixture::shape_t::range, 0, 10);
        EXPECT_EQ(this->touched_bits(transaction), 0u) << "nothing to validate at this level";
    } else {
        using records_t = std::vector<std::pair<std::int64_t, int>>;
        // Turns a partition's access records into pairs of key and number, in the order they were
        // made. The comparison below thus also fixes the order of recording.
        auto records_of = [](auto const& inner) {
            records_t out;
            for (auto const& record : inner.accesses())
                out.emplace_back(record.identifier, static_cast<int>(record.access));
            return out;
        };
        // The transaction sees two keys, both in partition p; the window's
        // upper bound is the second of them.
        std::size_t const p = 3;
        // `beyond` is the excluded upper bound, so it is not handed out, yet it appears in the
        // expected records of its partition because the walk meets it there and stops.
        std::int64_t const seen = this->key_in(p, 0), beyond = this->key_in(p, 1);
        std::int64_t const lower = -1;
        this->put(seen, 1);
        this->put(beyond, 2);
        auto transaction = this->open();
        auto const before = this->epochs();
        auto const out = this->walk(transaction, TestFixture::shape_t::range, lower, beyond);
        EXPECT_EQ(out.status, status_t::success_k);
        EXPECT_EQ(out.entries, (pairs_t{{seen, 1}}));
        // Partitions in which the walk found nothing must be touched as well: a key inserted there
        // later would belong to the window just as much as one in partition p.
        EXPECT_EQ(this->touched_bits(transaction), TestFixture::every_partition_bits);
        EXPECT_EQ(this->moved_since(before), this->moved({})) << "a walk moves no epoch";
        for (std::size_t i = 0; i != TypeParam::partitions_k; ++i) {
            SCOPED_TRACE(i);
            // Partition p records its way from `lower` over `seen` to `beyond`. The other
            // partitions met no key, so both of their records are tied to `lower`.
            records_t const expected =
                i == p ? records_t{{lower, 2}, {seen, 4},   {seen, 1},  {seen, 1},
                                   {seen, 2},  {beyond, 4}, {beyond, 1}}
                       : records_t{{lower, 2}, {lower, 20}};
            EXPECT_EQ(records_of(transaction.inner(i)), expected);
        }

        using read_set_t = typename TypeParam::inner_transaction_t::read_set_t;
        // A second, empty store covers the case where there is neither a lower bound nor a key
        // that a record could be tied to.
        auto empty_store = TypeParam::make();
        auto over_nothing = std::move(*empty_store->transaction());
        EXPECT_EQ(over_nothing.range_up_to(5, no_op<>()), status_t::success_k);
        for (std::size_t i = 0; i != TypeParam::partitions_k; ++i)
            EXPECT_EQ(over_nothing.inner(i).read_set(), read_set_t::covers_everything_k)
                << "nothing seen below the bound reads the whole key space";
    }
}

// A key inserted into a walked window, in a partition the transaction never
// wrote, must stop a serializable commit.
TYPED_TEST(PartitionedWindows, APhantomInAnUnwrittenPartitionIsCaught) {
    // The transaction writes in partition 2 at most, while the phantom appears in partition 9. A
    // commit that validated just the partitions it writes to would miss the conflict.
    std::size_t const written = 2, elsewhere = 9;
    std::int64_t const own = this->key_in(written, 0);
    std::int64_t const phantom = this->key_in(elsewhere, 2);
    // Gives the phantom's partition a committed key, so the walk meets an entry there and the
    // partition is not simply empty.
    this->put(this->key_in(elsewhere, 0), 0);
    struct row_t {
        char const* name;
        bool writes;
        typename TestFixture::shape_t shape;
    } const rows[] = {
        {"read-only range", false, TestFixture::shape_t::range},
        {"range with a write elsewhere", true, TestFixture::shape_t::range},
        {"range_from", true, TestFixture::shape_t::from},
        {"range_up_to", true, TestFixture::shape_t::up_to},
        {"the whole view", true, TestFixture::shape_t::whole},
    };
    for (row_t const& row : rows) {
        SCOPED_TRACE(row.name);
        (void)this->store().erase(phantom);
        // Opened after the previous row's phantom has been erased, so the key is absent from this
        // transaction's view. The result of that erase is ignored because the first row has
        // nothing to remove.
        auto transaction = this->open();
        if (row.writes)
            this->write(transaction, own, 1);
        (void)this->walk(transaction, row.shape, 0, phantom + 1);
        // The order matters: the insertion comes after the walk and before the commit. The walk's
        // upper bound is `phantom + 1` because that bound is excluded, which places the phantom as
        // the last possible key of the bounded windows.
        this->put(phantom, 7);
        status_t const finished = this->finish(transaction);
        // The conflict is expected for the read-only row too, so having no writes does not spare a
        // transaction the validation of its reads.
        if (TestFixture::traits::records_reads)
            EXPECT_EQ(finished, status_t::phantom_conflict_k);
        else
            EXPECT_EQ(finished, status_t::success_k) << "no reads are validated at this level";
    }
}

/* ---- the smallest-entry pop -------------------------------------------------- */

template <typename Store>
class PartitionedPop : public partitioned_fixture<Store> {
  protected:
    using entry_t = typename Store::value_t;

    struct popped_t {
        status_t status;
        std::optional<std::pair<std::int64_t, std::int64_t>> entry;
        int missing = 0;
    };

    // Pops once and keeps what each callback reported. Tests can then check that exactly one of
    // the two outcomes happened and that it agrees with the status.
    popped_t pop() {
        popped_t out{status_t::success_k, std::nullopt, 0};
        out.status = this->store().pop_smallest(
            [&](entry_t const& element) {
                EXPECT_FALSE(out.entry) << "one element per pop";
                out.entry.emplace(element.key, element.mapped);
            },
            [&] { ++out.missing; });
        return out;
    }
};
TYPED_TEST_SUITE(PartitionedPop, tavrix_test::build_half_t<partitioned_ordered_map_kinds_t>, kind_names_t);

TYPED_TEST(PartitionedPop, AnEmptyStoreHasNothingToPop) {
    auto const before = this->epochs();
    auto const out = this->pop();
    EXPECT_EQ(out.status, status_t::key_not_found_k);
    EXPECT_FALSE(out.entry);
    EXPECT_EQ(out.missing, 1);
    EXPECT_EQ(this->moved_since(before), this->moved({}));

    // Puts the single key into the partition with the highest index, which a search ending one
    // partition early would miss.
    std::int64_t const last = this->key_in(TypeParam::partitions_k - 1);
    this->put(last, 5);
    auto const only = this->pop();
    EXPECT_EQ(only.status, status_t::success_k);
    EXPECT_EQ(only.entry, std::make_pair(last, std::int64_t{5}));
    EXPECT_EQ(this->pop().status, status_t::key_not_found_k);
}

TYPED_TEST(PartitionedPop, DrainsInAscendingOrderWithoutMovingEpochs) {
    seeded_rng_t rng;
    std::map<std::int64_t, std::int64_t> model;
    for (int i = 0; i != 200; ++i) {
        // Keys lie between -50000 and 49999, so negative ones have to sort before positive ones
        // across partitions.
        auto const key = static_cast<std::int64_t>(rng() % 100000) - 50000;
        this->put(key, key * 2);
        model[key] = key * 2;
    }
    // Taken after the puts, so that the comparison at the end covers the pops alone.
    auto const before = this->epochs();
    // The model iterates in ascending order, so each pop must return the next entry of the model.
    // A pop that took the smallest key of the wrong partition would fail at once.
    for (auto const& [key, value] : model) {
        auto const out = this->pop();
        ASSERT_EQ(out.status, status_t::success_k);
        ASSERT_EQ(out.entry, std::make_pair(key, value));
    }
    EXPECT_EQ(this->pop().status, status_t::key_not_found_k);
    EXPECT_EQ(this->store().size(), 0u);
    EXPECT_EQ(this->moved_since(before), this->moved({})) << "a pop moves no epoch";
}

// Only committed, readable entries are popped: not a transaction's write,
// staged or not, and not a key whose committed version is an erasure.
TYPED_TEST(PartitionedPop, PopsOnlyWhatIsCommitted) {
    this->put(10, 1);
    this->put(20, 2);
    this->put(30, 3);
    // Erases 10 through a committed transaction, which leaves the erasure as the newest committed
    // state of the smallest stored key.
    auto erasing = this->open();
    ASSERT_EQ(erasing.erase(10), status_t::success_k);
    ASSERT_EQ(this->finish(erasing), status_t::success_k);
    auto pending = this->open();
    this->write(pending, 1, 0);
    auto staged = this->open();
    this->write(staged, 2, 0);
    ASSERT_EQ(staged.stage(), status_t::success_k);
    // Keys 1, 2 and 10 are all smaller than 20, but the first is merely written, the second merely
    // staged and the third erased. The pop has to pass over each of them.
    auto const out = this->pop();
    EXPECT_EQ(out.status, status_t::success_k);
    EXPECT_EQ(out.entry, std::make_pair(std::int64_t{20}, std::int64_t{2}));
    ASSERT_EQ(staged.commit(), status_t::success_k);
    // Once its transaction commits, 2 becomes the smallest readable key and goes before 30. Key 1
    // is never committed and so never shows up.
    EXPECT_EQ(this->pop().entry, std::make_pair(std::int64_t{2}, std::int64_t{0}));
    EXPECT_EQ(this->pop().entry, std::make_pair(std::int64_t{30}, std::int64_t{3}));
}

/* ---- the resumable ordered cursor ------------------------------------------ */

template <typename Store>
class PartitionedCursor : public partitioned_fixture<Store> {
  protected:
    using cursor_t = typename Store::ordered_cursor_t;
    using entry_t = typename Store::value_t;

    // Picks the cursor constructor by which bounds are present, so a table row can leave out
    // either bound or both.
    cursor_t make(std::optional<std::int64_t> from, std::optional<std::int64_t> upper) {
        auto const& store = this->store();
        return from && upper ? store.cursor_range(*from, *upper)
               : from        ? store.cursor_from(*from)
               : upper       ? store.cursor_up_to(*upper)
                             : store.cursor();
    }

    // Steps once, as the bridge does: nothing once the cursor is exhausted.
    std::optional<std::pair<std::int64_t, std::int64_t>> step(cursor_t& cursor) {
        // An empty result can mean that the cursor was already exhausted or that this very step
        // found nothing. `drain` relies on the second case, since it has to take that last step
        // before the cursor reports its end.
        if (cursor.exhausted())
            return std::nullopt;
        std::optional<std::pair<std::int64_t, std::int64_t>> handed;
        EXPECT_EQ(cursor.next(
                      [&](entry_t const& element) { handed.emplace(element.key, element.mapped); }),
                  status_t::success_k);
        return handed;
    }

    pairs_t drain(cursor_t& cursor) {
        pairs_t out;
        while (auto handed = step(cursor))
            out.push_back(*handed);
        // The loop ends at the first step that hands out nothing, and such a step must have
        // finished the cursor; otherwise a caller polling `exhausted` would never stop.
        EXPECT_TRUE(cursor.exhausted());
        return out;
    }

    static pairs_t tenfold(keys_t const& keys) {
        pairs_t out;
        for (std::int64_t key : keys)
            out.emplace_back(key, key * 10);
        return out;
    }
};
TYPED_TEST_SUITE(PartitionedCursor, tavrix_test::build_half_t<partitioned_ordered_map_kinds_t>, kind_names_t);

TYPED_TEST(PartitionedCursor, Windows) {
    struct row_t {
        char const* name;
        keys_t stored;
        std::optional<std::int64_t> from, upper;
        keys_t expected;
    } const rows[] = {
        {"empty store", {}, {}, {}, {}},
        {"whole store", {50, 1, 33, 7, 12, 2}, {}, {}, {1, 2, 7, 12, 33, 50}},
        {"from a present key", {1, 3, 5, 7}, 3, {}, {3, 5, 7}},
        {"from an absent key", {1, 3, 5, 7}, 4, {}, {5, 7}},
        {"from past the end", {1, 3, 5}, 6, {}, {}},
        {"up to an exclusive bound", {1, 3, 5, 7}, {}, 5, {1, 3}},
        {"up to below every key", {4, 5}, {}, 1, {}},
        {"range", {1, 3, 5, 7, 9}, 2, 7, {3, 5}},
        {"equal bounds on a present key", {1, 3, 5}, 3, 3, {}},
        {"reversed bounds", {1, 3, 5}, 5, 1, {}},
    };
    for (row_t const& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one store, so the keys of the previous row have to go first.
        ASSERT_EQ(this->store().clear(), status_t::success_k);
        for (std::int64_t key : row.stored)
            this->put(key, key * 10);
        auto cursor = this->make(row.from, row.upper);
        EXPECT_FALSE(cursor.exhausted()) << "only a step that finds nothing finishes a walk";
        EXPECT_EQ(this->drain(cursor), this->tenfold(row.expected));
        EXPECT_TRUE(cursor.exhausted());
    }
    // A cursor that was never tied to a store reports its end at once, so a loop that checks
    // `exhausted` first never steps it.
    typename TypeParam::ordered_cursor_t defaulted;
    EXPECT_TRUE(defaulted.exhausted());
}

// Each row takes some steps over 10, 20, 30, 40, changes the store and drains the rest. The rule
// tested is that a cursor resumes strictly after the last key it handed out and shows what is
// committed by then.
TYPED_TEST(PartitionedCursor, ChangesBetweenSteps) {
    auto& store = this->store();
    // Lives outside the rows so that a transaction staged by a change is still staged while the
    // cursor is drained; a local in the change would end before that.
    std::optional<typename TypeParam::transaction_t> staged;
    struct row_t {
        char const* name;
        std::size_t steps_before; // keys handed out before the change
        std::function<void()> change;
        pairs_t rest;
    };
    auto pop = [&] { ASSERT_EQ(store.pop_smallest(), status_t::success_k); };
    std::vector<row_t> const rows = {
        {"nothing", 2, [] {}, {{30, 300}, {40, 400}}},
        {"insertions behind the position",
         2,
         [&] {
             // Both keys lie below 20, the last key handed out, so the cursor must not go back for
             // them.
             this->put(5, 1);
             this->put(15, 1);
         },
         {{30, 300}, {40, 400}}},
        {"insertions ahead, in any partition",
         2,
         [&] {
             for (std::int64_t key : {21, 25, 35, 45, 1000})
                 this->put(key, key);
         },
         {{21, 21}, {25, 25}, {30, 300}, {35, 35}, {40, 400}, {45, 45}, {1000, 1000}}},
        {"the next key erased",
         2,
         [&] { ASSERT_EQ(store.erase(30), status_t::success_k); },
         {{40, 400}}},
        {"the position erased and inserted again",
         2,
         [&] {
             // Key 20 returns as a new entry at the cursor's position. It must not come out a
             // second time, because the cursor goes on with keys strictly greater than 20.
             ASSERT_EQ(store.erase(20), status_t::success_k);
             this->put(20, 1);
         },
         {{30, 300}, {40, 400}}},
        {"the cached smallest key popped", 0, pop, {{20, 200}, {30, 300}, {40, 400}}},
        {"pops up to the next key",
         2,
         [&] {
             // Three pops remove 10, 20 and 30. The first two are behind the cursor already; the
             // third is the key it would have handed out next.
             pop();
             pop();
             pop();
         },
         {{40, 400}}},
        {"a value replaced ahead", 2, [&] { this->put(30, -3); }, {{30, -3}, {40, 400}}},
        {"a window erased ahead",
         2,
         [&] { ASSERT_EQ(store.erase_range(25, 35), status_t::success_k); },
         {{40, 400}}},
        {"cleared, then a key behind and one ahead",
         2,
         [&] {
             // The fronts the cursor has cached refer to keys that are now gone. Of the two new
             // keys, 15 lies behind the position and 35 ahead, so 35 alone remains.
             ASSERT_EQ(store.clear(), status_t::success_k);
             this->put(15, 1);
             this->put(35, 2);
         },
         {{35, 2}}},
        {"a transaction committed",
         2,
         [&] {
             // One commit makes three changes: 35 appears ahead, 15 lands behind the position and
             // stays unseen, and 40 disappears before the cursor gets there.
             auto transaction = this->open();
             this->write(transaction, 35, 3);
             this->write(transaction, 15, 3);
             ASSERT_EQ(transaction.erase(40), status_t::success_k);
             ASSERT_EQ(this->finish(transaction), status_t::success_k);
         },
         {{30, 300}, {35, 3}}},
        {"a transaction staged but not committed",
         2,
         [&] {
             staged.emplace(this->open());
             this->write(*staged, 35, 3);
             ASSERT_EQ(staged->stage(), status_t::success_k);
         },
         {{30, 300}, {40, 400}}},
    };
    for (row_t const& row : rows) {
        SCOPED_TRACE(row.name);
        // Ends a transaction that an earlier row left staged, so that its entries do not carry
        // over into this row's store.
        staged.reset();
        ASSERT_EQ(store.clear(), status_t::success_k);
        for (std::int64_t key : {10, 20, 30, 40})
            this->put(key, key * 10);
        auto cursor = store.cursor();
        for (std::size_t i = 0; i != row.steps_before; ++i)
            ASSERT_TRUE(this->step(cursor).has_value());
        // An ASSERT that fails inside the change leaves only the change itself; the row still goes
        // on to drain the cursor.
        row.change();
        EXPECT_EQ(this->drain(cursor), row.rest);
    }
}

// A pop moves no epoch, so the cursor still holds the popped key as its
// partition's front; the re-check under the lock finds the partition's next
// key instead, which must wait its turn behind the other partition's key.
TYPED_TEST(PartitionedCursor, APoppedFrontIsNeverYielded) {
    std::size_t const p = 6;
    std::int64_t const first = this->key_in(p);
    std::int64_t between = first + 1;
    // Finds the nearest larger key that belongs to another partition, and the next loop finds a
    // still larger one back in partition p. The result is first < between < after, with the outer
    // two sharing a partition.
    while (this->partition_of(between) == p)
        ++between;
    std::int64_t after = between + 1;
    while (this->partition_of(after) != p)
        ++after;
    for (std::int64_t key : {first, between, after})
        this->put(key, key * 10);
    // The cursor has to be made before the pop, or it would never have held the popped key as a
    // front.
    auto cursor = this->store().cursor();
    auto const before = this->epochs();
    std::optional<std::int64_t> popped;
    ASSERT_EQ(this->store().pop_smallest([&](auto const& element) { popped = element.key; }),
              status_t::success_k);
    EXPECT_EQ(popped, first);
    EXPECT_EQ(this->moved_since(before), this->moved({}));
    // If the cursor handed out whatever its re-check found in partition p, `after` would come
    // before `between`. The comparison is by order, so that would fail.
    EXPECT_EQ(this->drain(cursor), this->tenfold({between, after}));
}

TYPED_TEST(PartitionedCursor, AFinishedCursorStaysFinished) {
    this->put(1, 10);
    this->put(2, 20);
    auto cursor = this->store().cursor();
    EXPECT_EQ(this->drain(cursor), this->tenfold({1, 2}));
    // Key 3 lies ahead of the last key handed out, so a cursor that searched again would find it.
    // A finished one must not, and stepping it still counts as a success.
    this->put(3, 30);
    bool handed = false;
    EXPECT_EQ(cursor.next([&](auto const&) { handed = true; }), status_t::success_k);
    EXPECT_FALSE(handed) << "nothing is read once no front holds a key";

    // Key 3 is stored by now and equals the excluded bound, so this walk ends by meeting a key it
    // may not hand out, not by running out of keys.
    auto bounded = this->store().cursor_up_to(3);
    EXPECT_EQ(this->drain(bounded), this->tenfold({1, 2}));
    this->put(0, 0);
    EXPECT_TRUE(bounded.exhausted()) << "meeting the bound is final";

    auto moved_from = this->store().cursor_from(2);
    EXPECT_EQ(this->step(moved_from), std::make_pair(std::int64_t{2}, std::int64_t{20}));
    // The move carries the position along: 2 was handed out before it, so the new cursor goes on
    // with 3.
    auto moved = std::move(moved_from);
    EXPECT_EQ(this->drain(moved), this->tenfold({3}));
}

/* ---- keys that cannot be copied ----------------------------------------------- */

template <typename Collection>
using boxed_ordered_kinds_over_t = ::testing::Types<
    boxed_partitioned_t<monotonic_store<Collection>>,
    boxed_partitioned_t<snapshot_store<Collection, isolation_t::snapshot_k>>,
    boxed_partitioned_t<snapshot_store<Collection, isolation_t::serializable_k>>,
    boxed_partitioned_t<snapshot_store<Collection, isolation_t::strict_serializable_k>>>;

// Holds a store with keys 0 to 23 whose copies need memory, and the means to refuse that memory at
// a chosen point. Tests set the limit themselves, and the fixture checks at the end that no block
// is left over.
template <typename Store>
class PartitionedWalkFailures : public ::testing::Test {
  protected:
    static constexpr std::int64_t keys_k = 24;

    void SetUp() override {
        unlimited_allocation_scope lifted;
        // Taken before the store exists, so that TearDown can expect to return to it once the
        // store is destroyed.
        baseline_ = allocation_control::live_blocks.load();
        store_ = std::make_unique<Store>(std::move(*Store::make()));
        for (std::int64_t key = 0; key != keys_k; ++key)
            ASSERT_EQ(store_->upsert(boxed_entry_t(boxed_t(key), boxed_t(key))),
                      status_t::success_k);
    }

    void TearDown() override {
        // The order counts here: the limit is lifted first, then the store is destroyed, and the
        // blocks are counted last. Counting before the reset would include the store's own
        // entries.
        allocation_control::unlimited();
        store_.reset();
        EXPECT_EQ(allocation_control::live_blocks.load(), baseline_) << "every copied key is freed";
    }

    // Runs `body` with every allocation from the n-th on refused, for n = 0,
    // 1, ... until a run meets no refusal.
    template <typename Body>
    void sweep(Body&& body) {
        // The body sets the limit from n itself. The upper end is a stop for a walk that never
        // completes without a refusal.
        for (long n = 0; n != 5000; ++n) {
            long const refused_before = allocation_control::refused.load();
            body(n);
            allocation_control::unlimited();
            // An unchanged counter means that n lies past the last allocation of the body, so each
            // failure point has been tried. The sweep also stops at the first failed check, which
            // avoids repeating the same message for the remaining points.
            if (allocation_control::refused.load() == refused_before || HasFailure()) {
                EXPECT_GT(n, 10) << "the walk copies a key per step";
                return;
            }
        }
        ADD_FAILURE() << "the sweep never ran free of refusals";
    }

    // Refusals apply only while the store is being walked.
    template <typename F>
    static auto freely(F&& f) {
        // The remaining allowance is put aside and restored afterwards, so the allocations made by
        // `f` do not shift the failure point being tested. `f` has to return a value, because its
        // result is held across the restore.
        long const saved = allocation_control::remaining.exchange(-1);
        auto result = f();
        allocation_control::remaining.store(saved);
        return result;
    }

    // Lists the keys from `first` up to but not including `last`, and is empty if `first` is not
    // below `last`.
    static keys_t range(std::int64_t first, std::int64_t last) {
        keys_t out;
        for (std::int64_t key = first; key < last; ++key)
            out.push_back(key);
        return out;
    }

    std::unique_ptr<Store> store_;
    long baseline_ = 0;
};
using boxed_ordered_kinds_t = boxed_ordered_kinds_over_t<boxed_tree_t>;
TYPED_TEST_SUITE(PartitionedWalkFailures, tavrix_test::build_half_t<boxed_ordered_kinds_t>, kind_names_t);

// A refused copy fails the step it happens in and costs no key: stepping on
// once memory is back hands out exactly the keys a free walk would, also
// when a cached front is erased or popped meanwhile.
TYPED_TEST(PartitionedWalkFailures, ACursorStepReportsARefusedCopyAndLosesNothing) {
    this->sweep([&](long n) {
        // Set before the cursor is made, so that copies made while it is set up fall under the
        // limit as well as those made by later steps.
        allocation_control::fail_after(n);
        auto cursor = this->store_->cursor();
        keys_t handed;
        auto collect = [&](boxed_entry_t const& e) { handed.push_back(e.key.value()); };
        std::optional<std::int64_t> popped;
        bool popped_unseen = false;
        for (int step = 0; step != 40 && !cursor.exhausted(); ++step) {
            // Changes the store after three steps. At most 0, 1 and 2 have been handed out by
            // then, so the erased 9 is always still ahead, while the popped key may or may not
            // have been seen.
            if (step == 3) {
                TestFixture::freely([&] { return this->store_->erase(boxed_t(9)); });
                TestFixture::freely([&] {
                    return this->store_->pop_smallest(
                        [&](boxed_entry_t const& e) { popped = e.key.value(); });
                });
                // If the first three steps were all refused, the smallest key is popped before the
                // cursor handed it out and must not appear at all. If it was handed out earlier,
                // it rightly stays in the list.
                popped_unseen = std::find(handed.begin(), handed.end(), *popped) == handed.end();
            }
            status_t const status = cursor.next(collect);
            EXPECT_TRUE(succeeded(status) || status == status_t::out_of_memory_heap_k)
                << name_of(status);
            // Memory comes back part way through, so the later steps show that a cursor recovers
            // from a run of failed ones.
            if (step == 20)
                allocation_control::unlimited();
        }
        allocation_control::unlimited();
        // Refused steps use up turns of the loop above, so some keys may still be left. From here
        // on each step has to succeed.
        while (!cursor.exhausted())
            EXPECT_EQ(cursor.next(collect), status_t::success_k);
        keys_t expected;
        // Builds what a free walk would have given: 0 to 23 without 9, and without the popped key
        // if it went unseen. A key lost in a failed step or handed out twice breaks the match.
        for (std::int64_t key = 0; key != TestFixture::keys_k; ++key)
            if (key != 9 && !(popped_unseen && key == *popped))
                expected.push_back(key);
        EXPECT_EQ(handed, expected) << "failure point " << n;
        // Puts both removed keys back, so that the next failure point starts again from the full
        // 24 keys.
        for (std::int64_t key : {std::int64_t{9}, *popped})
            EXPECT_EQ(this->store_->upsert(boxed_entry_t(boxed_t(key), boxed_t(key))),
                      status_t::success_k);
    });
}

TYPED_TEST(PartitionedWalkFailures, AWindowWalkStopsAtARefusedCopyWithAGaplessPrefix) {
    this->sweep([&](long n) {
        // Opening the transaction and writing 100 are kept free of refusals, so that a failure can
        // come from nowhere but the walk.
        auto transaction =
            TestFixture::freely([&] { return std::move(*this->store_->transaction()); });
        TestFixture::freely(
            [&] { return transaction.upsert(boxed_entry_t(boxed_t(100), boxed_t(100))); });
        for (int shape = 0; shape != 2; ++shape) {
            keys_t handed;
            auto collect = [&](boxed_entry_t const& e) { handed.push_back(e.key.value()); };
            // Set anew for each shape, because the limit is lifted after each walk; both shapes
            // are thus tried with the same failure point.
            allocation_control::fail_after(n);
            status_t const status = shape == 0
                                        ? transaction.range(boxed_t(3), boxed_t(200), collect)
                                        : transaction.for_each(collect);
            allocation_control::unlimited();
            // The range starts at 3 and the whole view at 0. Both go on to 23 and end with 100,
            // the transaction's own write, which lies below the range's upper bound of 200.
            keys_t expected = TestFixture::range(shape == 0 ? 3 : 0, TestFixture::keys_k);
            expected.push_back(100);
            if (succeeded(status)) {
                EXPECT_EQ(handed, expected);
                continue;
            }
            EXPECT_EQ(status, status_t::out_of_memory_heap_k);
            // Has to hold before the comparison below, which reads as many expected keys as were
            // handed out.
            ASSERT_LE(handed.size(), expected.size());
            EXPECT_TRUE(std::equal(handed.begin(), handed.end(), expected.begin()))
                << "failure point " << n << ": a prefix, never a gap";
        }
    });
}

TYPED_TEST(PartitionedWalkFailures, APopWhoseSearchIsRefusedRemovesNothing) {
    this->sweep([&](long n) {
        // Read anew in each run, because a run that succeeds removes an entry and the store is not
        // refilled.
        std::size_t const before = TestFixture::freely([&] { return this->store_->size(); });
        std::optional<std::int64_t> popped;
        allocation_control::fail_after(n);
        status_t const status =
            this->store_->pop_smallest([&](boxed_entry_t const& e) { popped = e.key.value(); });
        allocation_control::unlimited();
        // The search for the smallest key copies keys before anything is removed, so a refusal
        // there must leave the size as it was.
        if (failed(status)) {
            EXPECT_EQ(status, status_t::out_of_memory_heap_k);
            EXPECT_EQ(this->store_->size(), before) << "failure point " << n;
            return;
        }
        // Keys leave in ascending order from 0, so the next one equals the number already popped:
        // with 24 entries left it is 0, with 23 it is 1.
        EXPECT_EQ(popped, TestFixture::keys_k - static_cast<std::int64_t>(before));
        EXPECT_EQ(this->store_->size(), before - 1);
    });
}

} // namespace
