// Ordered snapshot stores: a transaction's walks and seeks over its view, what
// they record at the serializable levels and which later commits that makes a
// conflict, window erase inside transactions and outside them (one
// publication, one stamp), publications, and the store's own ordered reads.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/snapshot_store_kinds.hpp"
#include "support/snapshot_store_validator.hpp"
#include "support/test_support.hpp"

namespace {

using namespace zephlon::tavrix;
using namespace tavrix_test;

using ordered_kinds_t = ::testing::Types<snapshot_kind<true, true, std::int64_t, snapshot_k>,
                                         snapshot_kind<true, true, std::int64_t, serializable_k>,
                                         snapshot_kind<true, false, std::int64_t, strict_k>,
                                         snapshot_kind<true, false, boxed_t, snapshot_k>,
                                         snapshot_kind<true, true, boxed_t, strict_k>>;

// One recorded access as (key, access flags).
using recorded_t = std::vector<std::pair<std::int64_t, int>>;

// Typed fixture that gives each test its own store of one kind. The same expectations run at the
// snapshot level and at the serializable ones; where the two differ, a test goes through
// `expected` or `records_k` instead of having a second version.
template <typename Kind>
class OrderedSnapshot : public ::testing::Test {
  protected:
    using store_t = typename Kind::store_t;
    using transaction_t = typename Kind::transaction_t;
    static constexpr bool records_k = Kind::level_k != snapshot_k;

    // A value of 0 stands for "use the key as the value", so put(5) stores 5 under 5, and an
    // explicit 0 cannot be stored under a nonzero key this way. A failed assertion returns from
    // this helper only; the calling test goes on.
    void put(std::int64_t key, std::int64_t value = 0) {
        ASSERT_EQ(store.upsert(Kind::element(key, value == 0 ? key : value)), status_t::success_k);
    }
    void erase(std::int64_t key) { ASSERT_EQ(store.erase(Kind::key(key)), status_t::success_k); }

    // The transaction's snapshot is fixed here, so the place of this call among the writes
    // matters: what a test puts or erases afterwards is outside the view.
    transaction_t open() { return std::move(*store.transaction()); }

    // Flattens the accesses to plain pairs in the order they were recorded, so that a test can
    // compare whole sequences, bounds included, with one literal list.
    static recorded_t recorded(transaction_t const& t) {
        recorded_t seen;
        for (auto const& access : t.accesses())
            seen.emplace_back(number_of(access.identifier), static_cast<int>(access.access));
        return seen;
    }

    // What the transaction recorded at the serializable levels; nothing at the
    // snapshot level.
    static recorded_t expected(recorded_t const& at_serializable) {
        return records_k ? at_serializable : recorded_t{};
    }

    // Hands a collecting callback to the walk and returns the keys in the order visited, so a
    // comparison checks order and duplicates as well as membership. The walk's status is not seen
    // here.
    template <typename Walk>
    static std::vector<std::int64_t> keys_of(Walk&& walk) {
        key_list_t<Kind> list;
        walk(list);
        return list.keys;
    }

    store_t store = Kind::make();
};

TYPED_TEST_SUITE(OrderedSnapshot, tavrix_test::build_half_t<ordered_kinds_t>);

// Access flags as plain ints; they combine by or, so `opens | lowest` is 10 and `closes | highest`
// is 20. An end without a bound still carries a key: range_from 5 closes with (5, closes |
// highest), where the flag, not the 5, says how far the window reaches.
constexpr int opens = 2, closes = 4, lowest = 8, highest = 16, read = 1;

// Committed 1, 5, 7 and a write set holding a new 5, a tombstone for 7 and a 9;
// 3 erased before the snapshot and 4 first committed after it.
TYPED_TEST(OrderedSnapshot, WalksMergeTheWriteSetOverTheSnapshotInKeyOrder) {
    using kind = TypeParam;
    for (std::int64_t key : {1, 3, 5, 7})
        this->put(key);
    // Erased before the snapshot is taken, so 3 must read as absent in every walk below.
    this->erase(3);
    auto t = this->open();
    // Committed after the snapshot: if 4 showed up in a walk, the transaction would be reading
    // newer state than its view.
    this->put(4);
    ASSERT_EQ(t.upsert(kind::element(5, 50)), status_t::success_k);
    ASSERT_EQ(t.erase(kind::key(7)), status_t::success_k);
    ASSERT_EQ(t.upsert(kind::element(9, 90)), status_t::success_k);
    // Marks where the accesses of the walks begin, so that whatever the three writes may have
    // recorded stays out of the comparison below.
    std::size_t const before = t.accesses().size();

    std::vector<std::int64_t> values;
    // The snapshot holds 5 and 7 in [2, 10). The write set replaces the 5, hides the 7 and adds
    // the 9, so two elements are expected, both with the transaction's own values.
    EXPECT_EQ(t.range(kind::key(2), kind::key(10),
                      [&](typename kind::element_t const& element) {
                          values.push_back(kind::value_of(element));
                      }),
              status_t::success_k);
    EXPECT_EQ(values, (std::vector<std::int64_t>{kind::shown(5, 50), kind::shown(9, 90)}));
    EXPECT_EQ(this->keys_of([&](auto& list) { (void)t.for_each(list); }),
              (std::vector<std::int64_t>{1, 5, 9}));
    EXPECT_EQ(this->keys_of([&](auto& list) { (void)t.range_from(kind::key(5), list); }),
              (std::vector<std::int64_t>{5, 9}));
    // The upper bound is exclusive: 9 is in the view but not in a walk up to 9, whereas range_from
    // 5 above includes its bound.
    EXPECT_EQ(this->keys_of([&](auto& list) { (void)t.range_up_to(kind::key(9), list); }),
              (std::vector<std::int64_t>{1, 5}));
    EXPECT_EQ(this->keys_of([&](auto& list) { (void)t.range(kind::key(6), kind::key(2), list); }),
              (std::vector<std::int64_t>{}))
        << "an upper bound below the lower one";

    std::vector<std::pair<int, std::int64_t>> found;
    // Builds a callback that tags the key found with the number of the seek, so one list checks
    // both what each seek found and that it called back once.
    auto note = [&](int which) {
        return [&, which](typename kind::element_t const& element) {
            found.emplace_back(which, kind::key_of(element));
        };
    };
    // The next committed key at or after 6 is 7, but the transaction erased it, so the seek has to
    // step over its own tombstone and on to 9, which exists only in the write set.
    EXPECT_EQ(t.lower_bound(kind::key(6), note(0)), status_t::success_k);
    EXPECT_EQ(t.lower_bound(kind::key(5), note(1)), status_t::success_k);
    EXPECT_EQ(t.upper_bound(kind::key(1), note(2)), status_t::success_k);
    // Nothing lies after 9, so the second callback runs and notes -1. The status is still success:
    // finding nothing is not an error for a seek.
    EXPECT_EQ(t.upper_bound(kind::key(9), note(3), [&] { found.emplace_back(3, -1); }),
              status_t::success_k);
    EXPECT_EQ(t.smallest(note(4)), status_t::success_k);
    EXPECT_EQ(found,
              (std::vector<std::pair<int, std::int64_t>>{{0, 9}, {1, 5}, {2, 5}, {3, -1}, {4, 1}}));

    recorded_t all = this->recorded(t);
    recorded_t const walks(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // A walk records its window as an opening and a closing bound. A seek closes its window at the
    // key it found and adds a read of that key, so a later insert in the gap and a later update of
    // the found key can be told apart. The full walk by for_each has no entry here.
    EXPECT_EQ(walks,
              this->expected(
                  {{2, opens},          {10, closes},                     // range [2, 10)
                   {5, opens},          {5, closes | highest},            // range_from 5
                   {9, opens | lowest}, {9, closes},                      // range_up_to 9
                   {6, opens},          {2, closes},                      // range [6, 2)
                   {6, opens},          {9, closes},           {9, read}, // lower_bound 6 finds 9
                   {5, opens},          {5, closes},           {5, read}, // lower_bound 5 finds 5
                   {1, opens},          {5, closes},           {5, read}, // upper_bound 1 finds 5
                   {9, opens},          {9, closes | highest}, // upper_bound 9 finds none
                   {1, opens | lowest}, {1, closes},           {1, read}})); // smallest finds 1
    using read_set_t = typename TestFixture::transaction_t::read_set_t;
    // At the serializable levels the read set has grown to the whole key space, although the list
    // above names only windows and keys. At the snapshot level nothing was recorded and the read
    // set stays as it began.
    EXPECT_EQ(t.read_set(),
              this->records_k ? read_set_t::covers_everything_k : read_set_t::names_every_key_k);
}

// Staging takes the write set out of what the transaction's own walks merge in; rollback puts it
// back without dropping the writes.
TYPED_TEST(OrderedSnapshot, StagedWritesLeaveTheViewUntilRolledBack) {
    using kind = TypeParam;
    for (std::int64_t key : {1, 5, 7})
        this->put(key);
    auto t = this->open();
    ASSERT_EQ(t.erase(kind::key(7)), status_t::success_k);
    ASSERT_EQ(t.upsert(kind::element(9, 90)), status_t::success_k);
    ASSERT_EQ(t.stage(), status_t::success_k);
    // The plain snapshot: 7 is back although the transaction erased it, and its own 9 is gone.
    EXPECT_EQ(this->keys_of([&](auto& list) { (void)t.for_each(list); }),
              (std::vector<std::int64_t>{1, 5, 7}));
    ASSERT_EQ(t.rollback(), status_t::success_k);
    // The erase of 7 and the new 9 are both in effect again, so the write set survived the
    // rollback.
    EXPECT_EQ(this->keys_of([&](auto& list) { (void)t.for_each(list); }),
              (std::vector<std::int64_t>{1, 5, 9}));
}

TYPED_TEST(OrderedSnapshot, SeeksOverAnEmptyViewFindNothingAndRecordTheOpenEnd) {
    using kind = TypeParam;
    this->put(3);
    auto t = this->open();
    // Erasing the committed 3, then writing and erasing 4, leaves a view that is empty while the
    // write set is not. The seek must pass one tombstone over a snapshot key and one over a key
    // the snapshot never had.
    ASSERT_EQ(t.erase(kind::key(3)), status_t::success_k);
    ASSERT_EQ(t.upsert(kind::element(4, 4)), status_t::success_k);
    ASSERT_EQ(t.erase(kind::key(4)), status_t::success_k);
    std::size_t const before = t.accesses().size();
    bool missing = false;
    EXPECT_EQ(t.smallest([](auto const&) { ADD_FAILURE() << "only own tombstones"; },
                         [&] { missing = true; }),
              status_t::success_k);
    EXPECT_TRUE(missing);
    EXPECT_EQ(t.accesses().size(), before)
        << "an empty view's smallest records the whole key space instead";
    using read_set_t = typename TestFixture::transaction_t::read_set_t;
    EXPECT_EQ(t.read_set(),
              this->records_k ? read_set_t::covers_everything_k : read_set_t::names_every_key_k);
    // Further walks keep working once the read set covers everything, and they still find no
    // element.
    EXPECT_EQ(t.range_up_to(kind::key(10), [](auto const&) { ADD_FAILURE(); }),
              status_t::success_k);
}

/* ---- which commits conflict with what a walk or seek recorded ------------ */

struct window_case_t {
    char const* name;
    std::vector<std::int64_t> committed; // keys present at the snapshot
    int walk;                            // what the transaction does, see `walk_of`
    std::int64_t written;                // the key another writer then commits
    bool erase;                          // ... by erasing it
    status_t at_serializable;
};

// The digits in a name are the bounds passed in `walk_of`; windows are half open. The two erasing
// entries write tombstones as well as recording a window, which is how a write conflict can come
// up in the table.
constexpr int walk_range_5_8 = 0, lower_bound_6 = 1, range_7_7 = 2, range_8_5 = 3,
              erase_up_to_4 = 4, smallest_walk = 5, upper_bound_9 = 6, erase_from_6 = 7;

// Performs one numbered access and drops its status, since the table judges only the later stage.
// `Kind` cannot be deduced from the arguments, so callers name both template parameters.
template <typename Transaction, typename Kind>
void walk_of(int walk, Transaction& t) {
    // The callbacks ignore what they are given: the window and the key found are recorded whether
    // or not the caller uses the element.
    auto const nothing = [](auto const&) {};
    switch (walk) {
    case walk_range_5_8:
        (void)t.range(Kind::key(5), Kind::key(8), nothing);
        break;
    case lower_bound_6:
        (void)t.lower_bound(Kind::key(6), nothing);
        break;
    case range_7_7:
        (void)t.range(Kind::key(7), Kind::key(7), nothing);
        break;
    case range_8_5:
        (void)t.range(Kind::key(8), Kind::key(5), nothing);
        break;
    case erase_up_to_4:
        (void)t.erase_up_to(Kind::key(4));
        break;
    case smallest_walk:
        (void)t.smallest(nothing);
        break;
    case upper_bound_9:
        (void)t.upper_bound(Kind::key(9), nothing);
        break;
    case erase_from_6:
        (void)t.erase_from(Kind::key(6));
        break;
    }
}

// Runs one access, lets another writer commit one key after it, and checks what staging the
// transaction then reports. The cases sit on both sides of each bound, where an off-by-one in the
// recorded window would show.
TYPED_TEST(OrderedSnapshot, WindowRecordingEdges) {
    using kind = TypeParam;
    auto const s = status_t::success_k;
    auto const r = status_t::read_conflict_k;
    auto const p = status_t::phantom_conflict_k;
    auto const w = status_t::write_conflict_k;
    // A key changed inside a walked window is a phantom, even an update or erase of 5, which was
    // present and visited. A seek also reads the key it finds, so an update of that 9 is a read
    // conflict, while an insert of 6 in the gap before it is a phantom. upper_bound 9 opens its
    // window at 9 itself, so an update of 9 counts although the seek cannot return it. Empty and
    // inverted windows hold no key and conflict with nothing.
    window_case_t const cases[] = {
        {"walk [5, 8), commit at 8", {5, 9}, walk_range_5_8, 8, false, s},
        {"walk [5, 8), commit at 7", {5, 9}, walk_range_5_8, 7, false, p},
        {"walk [5, 8), commit at 5", {5, 9}, walk_range_5_8, 5, false, p},
        {"walk [5, 8), erase of 5", {5, 9}, walk_range_5_8, 5, true, p},
        {"walk [5, 8), commit at 4", {5, 9}, walk_range_5_8, 4, false, s},
        {"lower_bound 6 finds 9, 9 updated", {5, 9}, lower_bound_6, 9, false, r},
        {"lower_bound 6 finds 9, 6 inserted", {5, 9}, lower_bound_6, 6, false, p},
        {"lower_bound 6 finds 9, 10 inserted", {5, 9}, lower_bound_6, 10, false, s},
        {"lower_bound 6 finds 9, 5 updated", {5, 9}, lower_bound_6, 5, false, s},
        {"empty window [7, 7), commit at 7", {5, 9}, range_7_7, 7, false, s},
        {"inverted window [8, 5), commit at 6", {5, 9}, range_8_5, 6, false, s},
        {"smallest finds 5, 4 inserted", {5, 9}, smallest_walk, 4, false, p},
        {"smallest finds 5, 5 updated", {5, 9}, smallest_walk, 5, false, r},
        {"smallest finds 5, 6 inserted", {5, 9}, smallest_walk, 6, false, s},
        {"upper_bound 9 finds nothing, 9 updated", {5, 9}, upper_bound_9, 9, false, p},
        {"upper_bound 9 finds nothing, 8 inserted", {5, 9}, upper_bound_9, 8, false, s},
        {"erase_up_to 4 over an empty store, 3 inserted", {}, erase_up_to_4, 3, false, p},
        {"erase_up_to 4 over an empty store, 4 inserted", {}, erase_up_to_4, 4, false, s},
        {"erase_from 6 erased 9, 9 updated", {5, 9}, erase_from_6, 9, false, w},
        {"erase_from 6 erased 9, 7 inserted", {5, 9}, erase_from_6, 7, false, p},
    };
    for (window_case_t const& c : cases) {
        SCOPED_TRACE(c.name);
        // A store for each case, so that neither the keys nor the commits of one case can affect
        // the next.
        auto fresh = kind::make();
        for (std::int64_t key : c.committed)
            ASSERT_EQ(fresh.upsert(kind::element(key, key)), status_t::success_k);
        // The transaction opens and walks before the other writer commits. With the commit first,
        // its key would belong to the snapshot and there would be nothing to conflict with.
        auto opened = fresh.transaction();
        walk_of<typename kind::transaction_t, kind>(c.walk, *opened);
        if (c.erase)
            ASSERT_EQ(fresh.erase(kind::key(c.written)), status_t::success_k);
        else
            ASSERT_EQ(fresh.upsert(kind::element(c.written, 77)), status_t::success_k);
        // Read and phantom conflicts rest on recorded accesses, so at the snapshot level they turn
        // into success. A write conflict rests on the write set and is expected at every level.
        // For example, a commit at 7 under the walk [5, 8) gives a phantom at the serializable
        // levels and success at the snapshot level.
        status_t const expected =
            TestFixture::records_k || c.at_serializable == status_t::write_conflict_k
                ? c.at_serializable
                : s;
        EXPECT_EQ(opened->stage(), expected);
    }
}

/* ---- window erase inside a transaction ------------------------------------- */

TYPED_TEST(OrderedSnapshot, TransactionWindowEraseWritesATombstonePerKeyOfItsView) {
    using kind = TypeParam;
    for (std::int64_t key : {1, 3, 5, 7, 9})
        this->put(key);
    auto t = this->open();
    // An own insert inside the window and an own erase in it, so the window erase has to work from
    // the merged view: it finds 3, 4 and 7, with 5 already hidden.
    ASSERT_EQ(t.upsert(kind::element(4, 4)), status_t::success_k);
    ASSERT_EQ(t.erase(kind::key(5)), status_t::success_k);
    ASSERT_EQ(t.erase_range(kind::key(3), kind::key(8)), status_t::success_k);
    EXPECT_EQ(this->keys_of([&](auto& list) { (void)t.for_each(list); }),
              (std::vector<std::int64_t>{1, 9}));
    // Exclusive above and inclusive below: 1 goes because it is less than 2, and 9 goes because
    // erase_from includes its bound. Nothing is left in the view, which makes the next erase an
    // empty one.
    ASSERT_EQ(t.erase_up_to(kind::key(2)), status_t::success_k);
    ASSERT_EQ(t.erase_from(kind::key(9)), status_t::success_k);
    EXPECT_EQ(t.erase_range(kind::key(0), kind::key(100)), status_t::success_k)
        << "an empty window";
    ASSERT_EQ(t.stage(), status_t::success_k);
    ASSERT_EQ(t.commit(), status_t::success_k);
    EXPECT_EQ(this->store.size(), 0u);
    EXPECT_TRUE(this->store.entries().empty())
        << "with no lease left, nothing but the commit's tombstones existed";
    EXPECT_TRUE(snapshot_store_is_valid(this->store));
}

// Keys are gathered first: a failure while gathering erases nothing; a point
// erase that fails leaves the tombstones of the keys before it.
TYPED_TEST(OrderedSnapshot, AllocationFailuresInATransactionWindowErase) {
    using kind = TypeParam;
    // Built afresh for every attempt, so each failure meets the same store. The transaction is
    // declared after the store and is therefore destroyed before it; it is optional because it
    // must open only once the keys are in.
    struct state_t {
        typename kind::store_t store = kind::make();
        std::optional<typename kind::transaction_t> transaction;
        state_t() {
            for (std::int64_t key : {1, 3, 5, 7, 9})
                EXPECT_EQ(store.upsert(kind::element(key, key)), status_t::success_k);
            transaction.emplace(std::move(*store.transaction()));
        }
    };
    sweep_fresh(
        [] { return std::make_unique<state_t>(); },
        [](state_t& state) { return state.transaction->erase_range(kind::key(2), kind::key(8)); },
        [](state_t& state, status_t status, long) {
            auto& t = *state.transaction;
            // Read before staging, because a staged write set no longer shows in the transaction's
            // walks and all of 3, 5 and 7 would seem to be left.
            std::vector<std::int64_t> const left = [&] {
                key_list_t<kind> list;
                (void)t.range(kind::key(2), kind::key(8), list);
                return list.keys;
            }();
            if (status == status_t::success_k) {
                EXPECT_TRUE(left.empty());
            } else {
                EXPECT_EQ(status, status_t::out_of_memory_heap_k);
                std::vector<std::int64_t> const window = {3, 5, 7};
                // Has to stop the check here: with more than three keys left, the iterator
                // arithmetic below would step before the start of `window`.
                ASSERT_LE(left.size(), window.size());
                // Keys are erased in ascending order, so what remains must be the tail of the
                // window. With {5, 7} left, the comparison starts two from the end, at 5, and
                // shows that only 3 was erased.
                EXPECT_TRUE(std::equal(left.begin(), left.end(), window.end() - left.size()))
                    << "the keys erased form a prefix of the window";
            }
            // A failed window erase does not spoil the transaction: it still stages and commits,
            // and it publishes exactly the tombstones it managed to write.
            ASSERT_EQ(t.stage(), status_t::success_k);
            ASSERT_EQ(t.commit(), status_t::success_k);
            // 1 and 9 lie outside [2, 8) and must survive every attempt; between them stand the
            // keys the erase did not reach.
            std::vector<std::int64_t> expected = {1};
            expected.insert(expected.end(), left.begin(), left.end());
            expected.push_back(9);
            key_list_t<kind> published;
            (void)state.store.for_each(published);
            EXPECT_EQ(published.keys, expected);
        });
}

/* ---- window erase outside transactions --------------------------------------- */

TYPED_TEST(OrderedSnapshot, StoreWindowErasePublishesEveryTombstoneUnderOneStamp) {
    using kind = TypeParam;
    for (std::int64_t key : {1, 3, 5, 7, 9, 11})
        this->put(key);
    this->erase(9);
    // This snapshot holds on to the erased values, which lets the test check that a reader from
    // before the erase still sees all of the window.
    auto before = this->open();
    generation_t const drawn = this->store.clock().drawn_stamp();
    EXPECT_EQ(this->store.erase_range(kind::key(2), kind::key(10)), status_t::success_k);
    EXPECT_EQ(this->store.clock().drawn_stamp(), drawn + 1) << "one stamp for the window";
    auto after = this->open();
    EXPECT_EQ(this->keys_of([&](auto& list) { (void)before.for_each(list); }),
              (std::vector<std::int64_t>{1, 3, 5, 7, 11}));
    EXPECT_EQ(this->keys_of([&](auto& list) { (void)after.for_each(list); }),
              (std::vector<std::int64_t>{1, 11}));
    EXPECT_EQ(this->store.size(), 2u);
    std::vector<std::int64_t> tombstones;
    // Every tombstone still in the store must bear the one new stamp. The earlier erase of 9 took
    // place with no transaction open, and its tombstone is not expected among the entries.
    for (auto const& version : this->store.entries()) {
        if (!version.erased())
            continue;
        tombstones.push_back(number_of(identifier_of(version.payload)));
        EXPECT_EQ(static_cast<generation_t>(version.committed), drawn + 1);
    }
    EXPECT_EQ(tombstones, (std::vector<std::int64_t>{3, 5, 7}))
        << "9 already read as absent: no second tombstone";
    EXPECT_TRUE(snapshot_store_is_valid(this->store));

    // Asking for the next generation uses one up. The second call below therefore returns one more
    // than this one only if the three erases in between took none.
    generation_t const generation = this->store.clock().next_generation();
    EXPECT_EQ(this->store.erase_range(kind::key(2), kind::key(10)), status_t::success_k);
    EXPECT_EQ(this->store.erase_from(kind::key(12)), status_t::success_k);
    // The bound is exclusive, so the live key 1 is outside this window and the erase is as empty
    // as the two before it.
    EXPECT_EQ(this->store.erase_up_to(kind::key(1)), status_t::success_k);
    EXPECT_EQ(this->store.clock().drawn_stamp(), drawn + 1) << "an empty window draws no stamp";
    EXPECT_EQ(this->store.clock().next_generation(), generation + 1) << "nor a generation";

    EXPECT_EQ(this->store.erase_from(kind::key(11)), status_t::success_k);
    EXPECT_EQ(this->store.erase_up_to(kind::key(2)), status_t::success_k);
    EXPECT_EQ(this->store.size(), 0u);
}

// A store-level window erase goes by what is visible. It passes a key that exists only as another
// transaction's staged write, without failing and without disturbing the later commit.
TYPED_TEST(OrderedSnapshot, StoreWindowEraseLeavesAStagedKeyAlone) {
    using kind = TypeParam;
    this->put(1);
    auto t = this->open();
    ASSERT_EQ(t.upsert(kind::element(2, 2)), status_t::success_k);
    ASSERT_EQ(t.stage(), status_t::success_k);
    EXPECT_EQ(this->store.erase_up_to(kind::key(5)), status_t::success_k);
    // The staged version of 2 is still pending at this point, so its generation is handed to the
    // validator.
    EXPECT_TRUE(snapshot_store_is_valid(this->store, {t.generation()}));
    ASSERT_EQ(t.commit(), status_t::success_k);
    // 1 was erased and 2 published afterwards. The erase of a window covering 2 must not have left
    // a tombstone that hides the later commit.
    EXPECT_EQ(this->keys_of([&](auto& list) { (void)this->store.for_each(list); }),
              (std::vector<std::int64_t>{2}));
}

TYPED_TEST(OrderedSnapshot, AllocationFailuresInAStoreWindowEraseChangeNothing) {
    using kind = TypeParam;
    struct state_t {
        typename kind::store_t store = kind::make();
        // The version count and drawn stamp before the erase, kept as the baseline a failed erase
        // must return to.
        std::size_t versions = 0;
        generation_t drawn = 0;
        state_t() {
            for (std::int64_t key = 0; key != 12; ++key)
                EXPECT_EQ(store.upsert(kind::element(key, key)), status_t::success_k);
            versions = store.entries().size();
            drawn = store.clock().drawn_stamp();
        }
    };
    long const points = sweep_fresh(
        [] { return std::make_unique<state_t>(); },
        [](state_t& state) { return state.store.erase_range(kind::key(3), kind::key(9)); },
        [](state_t& state, status_t status, long blocks_before) {
            key_list_t<kind> left;
            (void)state.store.for_each(left);
            EXPECT_TRUE(snapshot_store_is_valid(state.store));
            if (status == status_t::success_k) {
                EXPECT_EQ(left.keys, (std::vector<std::int64_t>{0, 1, 2, 9, 10, 11}));
                // The comparisons below hold for failures only: a successful erase draws a stamp
                // and changes the contents.
                return;
            }
            EXPECT_EQ(status, status_t::out_of_memory_heap_k);
            // Unlike the erase inside a transaction, which may keep a prefix, this one is all or
            // nothing: all twelve keys remain, or [3, 9) is gone in full.
            EXPECT_EQ(left.keys.size(), 12u) << "the window is erased whole or not at all";
            EXPECT_EQ(state.store.entries().size(), state.versions)
                << "no staged tombstone left behind";
            EXPECT_EQ(state.store.clock().drawn_stamp(), state.drawn);
            EXPECT_EQ(allocation_control::live_blocks.load(), blocks_before);
        });
    EXPECT_GT(points, 2);
}

/* ---- publications ------------------------------------------------------------ */

TYPED_TEST(OrderedSnapshot, PublicationsPublishOnceAndWithdrawWhatTheyDoNotPublish) {
    using kind = TypeParam;
    for (std::int64_t key : {1, 2, 3})
        this->put(key);
    std::size_t const versions = this->store.entries().size();
    {
        // The inner scope ends without a publish, so it is the destructor that has to take the
        // staged tombstones back.
        auto publication = this->store.publication();
        ASSERT_EQ(publication->erase(kind::key(1)), status_t::success_k);
        ASSERT_EQ(publication->erase(kind::key(2)), status_t::success_k);
        // Each staged erase adds a version beside the live one instead of replacing it, which is
        // why the count rises by two while the visible size stays at three.
        EXPECT_EQ(this->store.entries().size(), versions + 2);
        EXPECT_EQ(this->store.size(), 3u) << "staged tombstones are invisible";
    }
    EXPECT_EQ(this->store.entries().size(), versions)
        << "destruction withdrew the staged tombstones";
    EXPECT_TRUE(snapshot_store_is_valid(this->store));

    auto publication = this->store.publication();
    generation_t const drawn = this->store.clock().drawn_stamp();
    ASSERT_EQ(publication->erase(kind::key(3)), status_t::success_k);
    ASSERT_EQ(publication->publish(), status_t::success_k);
    ASSERT_EQ(publication->publish(), status_t::success_k);
    EXPECT_EQ(this->store.clock().drawn_stamp(), drawn + 1)
        << "nothing staged the second time: no stamp";
    EXPECT_EQ(this->store.size(), 2u);
    ASSERT_EQ(publication->erase(kind::key(2)), status_t::success_k)
        << "a publication serves another batch";
    ASSERT_EQ(publication->publish(), status_t::success_k);
    EXPECT_EQ(this->store.size(), 1u);

    // Only the inner object is moved from; the holder still has a value, so the calls below reach
    // the emptied publication and must be refused by status. The moved-to object keeps working on
    // the same store.
    auto moved = std::move(*publication);
    EXPECT_EQ(publication->erase(kind::key(1)), status_t::operation_not_permitted_k);
    EXPECT_EQ(publication->reserve(4), status_t::operation_not_permitted_k);
    EXPECT_EQ(publication->publish(), status_t::operation_not_permitted_k);
    ASSERT_EQ(moved.erase(kind::key(1)), status_t::success_k);
    ASSERT_EQ(moved.publish(), status_t::success_k);
    EXPECT_EQ(this->store.size(), 0u);
    EXPECT_TRUE(snapshot_store_is_valid(this->store));
}

/* ---- the store's own ordered reads ----------------------------------------------- */

TYPED_TEST(OrderedSnapshot, StoreSeeksStepOverKeysThatReadAsAbsent) {
    using kind = TypeParam;
    // Runs a seek with both callbacks and checks that the right one was called. A negative
    // `expected` means that nothing should be found, in which case `found` keeps its initial -1
    // and `missing` must be set.
    auto expect_found = [&](auto seek, std::int64_t expected) {
        std::int64_t found = -1;
        bool missing = false;
        seek([&](typename kind::element_t const& element) { found = kind::key_of(element); },
             [&] { missing = true; });
        EXPECT_EQ(found, expected);
        EXPECT_EQ(missing, expected < 0);
    };
    expect_found([&](auto f, auto m) { (void)this->store.smallest(f, m); }, -1);
    EXPECT_TRUE(this->store.visible_keys().exhausted());
    EXPECT_EQ(this->store.pop_smallest(), status_t::key_not_found_k);

    this->put(2);
    this->put(4);
    this->erase(2);
    auto t = this->open(); // keeps the tombstone of 2
    // Written and erased while `t` is open, so that a second absent key may lie in front of 4.
    // Cursor and seeks have to step over both 1 and 2.
    this->put(1);
    this->erase(1);
    auto cursor = this->store.visible_keys();
    ASSERT_FALSE(cursor.exhausted());
    EXPECT_EQ(number_of(cursor.key()), 4);
    expect_found([&](auto f, auto m) { (void)this->store.lower_bound(kind::key(2), f, m); }, 4);
    expect_found([&](auto f, auto m) { (void)this->store.upper_bound(kind::key(2), f, m); }, 4);
    expect_found([&](auto f, auto m) { (void)this->store.upper_bound(kind::key(4), f, m); }, -1);
    expect_found([&](auto f, auto m) { (void)this->store.smallest(f, m); }, 4);

    // What a cursor step reads in one descent: the first visible key at or
    // after the bound and, when asked for, the visible key after it.
    this->put(6);
    // The first callback's return value decides whether the following visible key is read too:
    // from 1 with `go_on` the result is 4 and 6, without it only 4. From 5 the second callback has
    // nothing to report, and from 7 neither runs.
    auto pair_from = [&](std::int64_t key, bool go_on) {
        std::vector<std::int64_t> seen;
        this->store.lower_bound_and_next(
            kind::key(key),
            [&](typename kind::element_t const& element) {
                seen.push_back(kind::key_of(element));
                return go_on;
            },
            [&](typename kind::element_t const& element) {
                seen.push_back(kind::key_of(element));
            });
        return seen;
    };
    EXPECT_EQ(pair_from(1, true), (std::vector<std::int64_t>{4, 6})) << "over tombstones";
    EXPECT_EQ(pair_from(1, false), (std::vector<std::int64_t>{4}));
    EXPECT_EQ(pair_from(5, true), (std::vector<std::int64_t>{6}));
    EXPECT_EQ(pair_from(7, true), std::vector<std::int64_t>{});
    // Leaves 4 as the only visible key, so the second pop below must find nothing.
    this->erase(6);

    std::int64_t popped = -1;
    EXPECT_EQ(this->store.pop_smallest(
                  [&](typename kind::element_t const& element) { popped = kind::key_of(element); }),
              status_t::success_k);
    EXPECT_EQ(popped, 4);
    EXPECT_EQ(this->store.pop_smallest(), status_t::key_not_found_k) << "only tombstones are left";
    EXPECT_TRUE(snapshot_store_is_valid(this->store));
}

// Pops beside a snapshot leave the popped keys' versions for it to read; each
// later pop, and each read of the smallest key, starts past those it knows to
// be gone for good. A key that comes back before them (written directly, or
// published by a transaction, whether its write was staged before the pops
// passed it or after) is found again.
TYPED_TEST(OrderedSnapshot, PopsBesideASnapshotFindWhatComesBackBelowThePoppedKeys) {
    using kind = TypeParam;
    // Returns the popped key, or -1 when there was none; the test's keys are all positive, so the
    // two cannot be confused.
    auto pop = [&] {
        std::int64_t popped = -1;
        status_t const status = this->store.pop_smallest(
            [&](typename kind::element_t const& element) { popped = kind::key_of(element); });
        return status == status_t::success_k ? popped : -1;
    };
    auto smallest = [&] {
        std::int64_t found = -1;
        (void)this->store.smallest(
            [&](typename kind::element_t const& element) { found = kind::key_of(element); });
        return found;
    };
    for (std::int64_t key = 10; key != 40; ++key)
        this->put(key);
    // Stays open to the end, so the versions of popped keys remain in the store and the pops
    // really have something to skip.
    auto reader = this->open();
    this->erase(12);
    // Staged before the pops pass key 12, which reads as absent to them, its
    // erased value and tombstone kept for the reader.
    auto early = this->open();
    ASSERT_EQ(early.upsert(kind::element(12, 12)), status_t::success_k);
    ASSERT_EQ(early.stage(), status_t::success_k);

    // 12 is missing from this list: its new value is staged but not published, so the pops go past
    // it.
    for (std::int64_t expected : {10, 11, 13, 14, 15})
        ASSERT_EQ(pop(), expected);
    EXPECT_EQ(smallest(), 16);
    // Publishes a key below the point the pops have reached. A starting point that only moved
    // forward would miss it and go on reporting 16.
    ASSERT_EQ(early.commit(), status_t::success_k);
    EXPECT_EQ(smallest(), 12) << "a staged key the pops stepped over";
    EXPECT_EQ(pop(), 12);

    this->put(11);
    EXPECT_EQ(smallest(), 11) << "a key written below the popped ones";
    EXPECT_EQ(pop(), 11);
    // Once the returned 11 is gone, popping goes on at 16; neither 12 nor anything popped earlier
    // comes up again.
    EXPECT_EQ(pop(), 16);

    // The opposite order to `early`: 5 is staged only after the pops have moved beyond it, and it
    // must still be found once committed.
    auto late = this->open();
    ASSERT_EQ(late.upsert(kind::element(5, 5)), status_t::success_k);
    EXPECT_EQ(pop(), 17);
    ASSERT_EQ(late.stage(), status_t::success_k);
    EXPECT_EQ(pop(), 18) << "staged, not yet published";
    ASSERT_EQ(late.commit(), status_t::success_k);
    EXPECT_EQ(pop(), 5);

    for (std::int64_t expected = 19; expected != 40; ++expected)
        ASSERT_EQ(pop(), expected);
    EXPECT_EQ(pop(), -1);
    EXPECT_EQ(smallest(), -1);
    // The higher key goes in first, so the write of 3 must bring the smallest key down again
    // instead of leaving it at 1000.
    this->put(1000);
    this->put(3);
    EXPECT_EQ(smallest(), 3) << "after a pop that found the store empty";

    // The reader's view is 10 to 39, thirty keys. It includes 12, erased only after the snapshot,
    // and leaves out 3, 5 and 1000, which came later.
    EXPECT_EQ((contents_of<kind>(reader)).size(), 30u) << "the snapshot still reads every key";
    EXPECT_TRUE(snapshot_store_is_valid(this->store));
    this->store.clear();
}

} // namespace
