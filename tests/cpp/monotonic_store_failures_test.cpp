// Exhausted memory in the monotonic engine: every operation that allocates is
// run with the N-th allocation refused, for every N until it goes through.
// A refusal must come back as `out_of_memory_heap_k` with the store sound and
// its readable contents unchanged (and, for a transaction's own writes, its
// view unchanged), and every block must be given back once the store is gone.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/monotonic_forms.hpp"
#include "support/monotonic_store_validator.hpp"
#include "support/test_support.hpp"
#include "tavrix/monotonic_store.hpp"

namespace {

using namespace zephlon::tavrix;
using tavrix_test::allocation_control;
using tavrix_test::monotonic_store_is_valid;
using tavrix_test::monotonic_transaction_is_valid;
using numbers_t = std::map<std::int64_t, std::int64_t>;

// A store with live keys 1, 2, 4, 5, 6, a committed tombstone at 3, and
// another transaction (`other`) staged on key 2 and on the new key 7. With
// `crowded`, keys 100 to 116 fill the hashed form up to its growth threshold.
template <typename Form>
struct world_t {
    // Declared before both transactions so that it outlives them when the world is destroyed.
    typename Form::store_t store;
    std::optional<typename Form::transaction_t> other;
    std::optional<typename Form::transaction_t> open;
    std::vector<typename Form::element_t> batch;

    // Builds the same world for each refused allocation, so that the runs differ only in where
    // memory gives out. It must run with allocation unlimited, as its own calls are all expected
    // to succeed.
    explicit world_t(bool crowded) {
        for (std::int64_t key = 1; key <= 6; ++key)
            EXPECT_EQ(store.upsert(Form::element(key, key * 10)), status_t::success_k);
        // The erase goes through a transaction, not the store directly, because the world needs a
        // committed tombstone at key 3.
        auto burying = *store.transaction();
        EXPECT_EQ(burying.erase(Form::key(3)), status_t::success_k);
        EXPECT_EQ(burying.stage(), status_t::success_k);
        EXPECT_EQ(burying.commit(), status_t::success_k);
        // Stays staged for as long as the world lives. The committed values therefore remain 20 at
        // key 2 and nothing at key 7, and a direct `clear` is refused.
        other.emplace(*store.transaction());
        EXPECT_EQ(other->upsert(Form::element(2, 21)), status_t::success_k);
        EXPECT_EQ(other->upsert(Form::element(7, 70)), status_t::success_k);
        EXPECT_EQ(other->stage(), status_t::success_k);
        for (std::int64_t key = 100; crowded && key <= 116; ++key)
            EXPECT_EQ(store.upsert(Form::element(key, key)), status_t::success_k);
        // Opened last with no writes; the `prepare` step of a case gives it some where needed.
        open.emplace(*store.transaction());
    }

    status_t put(std::int64_t key, std::int64_t value) {
        return open->upsert(Form::element(key, value));
    }

    // The open transaction's usual writes: an overwrite, two new keys (one of
    // them written twice), an erase, and a key another transaction staged.
    void write_a_little() {
        // After these calls the open transaction sees six keys: 1 as 11, 2 as 22, 5 as 50, 6 as
        // 60, 20 as 201 and 21 as 210. The walk test counts on that number.
        EXPECT_EQ(put(1, 11), status_t::success_k);
        EXPECT_EQ(put(20, 200), status_t::success_k);
        EXPECT_EQ(put(21, 210), status_t::success_k);
        EXPECT_EQ(put(20, 201), status_t::success_k);
        EXPECT_EQ(open->erase(Form::key(4)), status_t::success_k);
        EXPECT_EQ(put(2, 22), status_t::success_k);
        // Nothing in the stage and commit cases changes key 5, so this watch takes up room without
        // causing a conflict.
        EXPECT_EQ(open->watch(Form::key(5)), status_t::success_k);
    }

    void stage_a_little() {
        write_a_little();
        EXPECT_EQ(open->stage(), status_t::success_k);
    }
};

// One operation to be swept. `prepare` runs with memory unlimited, so only the allocations made by
// `operation` are refused, and `operation` must answer success once it has done what the case
// expects.
template <typename Form>
struct sweep_case_t {
    char const* what;
    bool crowded;
    std::function<void(world_t<Form>&)> prepare;
    std::function<status_t(world_t<Form>&)> operation;
    bool keeps_view; // a refusal leaves the open transaction's view as it was
};

// Runs a case once for each refused allocation on a freshly built world, then checks soundness,
// unchanged contents and the balance of blocks. The expectations are not fatal, so one bad
// allocation point does not hide the others.
template <typename Form>
void sweep(sweep_case_t<Form> const& c) {
    SCOPED_TRACE(c.what);
    // Starts as a value that is not success, so the final check fails if the operation was never
    // run.
    status_t last = status_t::unknown_k;
    tavrix_test::sweep_allocation_failures(
        [&](long n) {
            allocation_control::unlimited();
            // Taken before the world exists and compared after the inner scope has destroyed it,
            // so the world's own blocks cancel out and a leak by the operation remains.
            long const blocks_before = allocation_control::live_blocks.load();
            {
                world_t<Form> world(c.crowded);
                c.prepare(world);
                // Both copies are made before the limit is set, because filling a map allocates
                // and would use up the allocation meant for the operation.
                numbers_t const committed = Form::contents(world.store);
                numbers_t const view = Form::contents(*world.open);
                allocation_control::fail_after(n);
                last = c.operation(world);
                // Lifted at once, since the checks below build maps of their own and must not meet
                // the refusal.
                allocation_control::unlimited();
                EXPECT_TRUE(monotonic_store_is_valid(world.store)) << "refusing allocation " << n;
                EXPECT_TRUE(monotonic_transaction_is_valid(*world.other))
                    << "refusing allocation " << n;
                EXPECT_TRUE(monotonic_transaction_is_valid(*world.open))
                    << "refusing allocation " << n;
                // Contents are compared only after a refusal; an operation that went through has
                // changed them rightfully.
                if (failed(last)) {
                    EXPECT_EQ(last, status_t::out_of_memory_heap_k) << "refusing allocation " << n;
                    EXPECT_EQ(Form::contents(world.store), committed)
                        << "refusing allocation " << n;
                    // A refused rollback may drop writes, so cases that involve one do not promise
                    // an unchanged view.
                    if (c.keeps_view) {
                        EXPECT_EQ(Form::contents(*world.open), view) << "refusing allocation " << n;
                    }
                }
            }
            EXPECT_EQ(allocation_control::live_blocks.load(), blocks_before)
                << "blocks leaked refusing allocation " << n;
            return last;
        },
        [](long, status_t) {});
    EXPECT_EQ(last, status_t::success_k) << "the operation goes through once memory suffices";
}

template <typename Form>
class MonotonicStoreFailures : public ::testing::Test {
  protected:
    // The limit is static state shared by all tests, so it is lifted on both sides of each test to
    // keep one from starving the next.
    void SetUp() override { allocation_control::unlimited(); }
    void TearDown() override { allocation_control::unlimited(); }
};

TYPED_TEST_SUITE(MonotonicStoreFailures, tavrix_test::build_half_t<tavrix_test::monotonic_forms_t>,
                 tavrix_test::monotonic_form_names_t);

TYPED_TEST(MonotonicStoreFailures, DirectWrites) {
    using F = TypeParam;
    using world = world_t<F>;
    auto nothing = [](world&) {};
    std::vector<sweep_case_t<F>> const cases{
        {"upsert of a new key", false, nothing,
         [](world& w) { return w.store.upsert(F::element(30, 300)); }, true},
        {"upsert of a new key into a full table", true, nothing,
         [](world& w) { return w.store.upsert(F::element(30, 300)); }, true},
        {"upsert beside a staged-only version", false, nothing,
         [](world& w) { return w.store.upsert(F::element(7, 71)); }, true},
        {"upsert over a tombstone", false, nothing,
         [](world& w) { return w.store.upsert(F::element(3, 31)); }, true},
        {"insert_if_missing of a new key", false, nothing,
         [](world& w) { return w.store.insert_if_missing(F::element(30, 300)); }, true},
        {"insert_if_missing beside a staged-only version", false, nothing,
         [](world& w) { return w.store.insert_if_missing(F::element(7, 71)); }, true},
        {"erase", false, nothing, [](world& w) { return w.store.erase(F::key(2)); }, true},
        {"clear refused", false, nothing,
         [](world& w) {
             // Being refused is the right outcome here, because `other` holds staged writes. It is
             // turned into success so that the sweep can finish, and any other answer becomes a
             // failure.
             return w.store.clear() == status_t::operation_not_permitted_k ? status_t::success_k
                                                                           : status_t::unknown_k;
         },
         true},
        {"batch of new, existing and repeated keys", false,
         [](world& w) {
             // Key 30 comes twice, so 301 must win over 300. Key 31 is new, 1 is live, 7 exists
             // only as a staged version and 3 is a tombstone. The batch is filled during
             // `prepare`, so its own growth is not refused.
             for (auto [key, value] :
                  {std::pair{30, 300}, {1, 12}, {31, 310}, {30, 301}, {7, 72}, {3, 32}})
                 w.batch.push_back(F::element(key, value));
         },
         [](world& w) { return w.store.upsert(w.batch.begin(), w.batch.end()); }, true},
        {"batch into a full table", true,
         [](world& w) {
             // Ten new keys are added at once to the crowded world, so growth is met in the middle
             // of a batch.
             for (std::int64_t key = 30; key != 40; ++key)
                 w.batch.push_back(F::element(key, key));
         },
         [](world& w) { return w.store.upsert(w.batch.begin(), w.batch.end()); }, true},
    };
    for (auto const& c : cases)
        sweep(c);
}

TYPED_TEST(MonotonicStoreFailures, TransactionWrites) {
    using F = TypeParam;
    using world = world_t<F>;
    // Gives the transaction earlier writes, so that a refusal has a view to damage.
    auto some = [](world& w) { w.write_a_little(); };
    std::vector<sweep_case_t<F>> const cases{
        {"first upsert", false, [](world&) {}, [](world& w) { return w.put(30, 300); }, true},
        {"upsert of a new key", false, some, [](world& w) { return w.put(30, 300); }, true},
        {"upsert over an own write", false, some, [](world& w) { return w.put(21, 211); }, true},
        {"erase of a committed key", false, some, [](world& w) { return w.open->erase(F::key(5)); },
         true},
        {"erase of an own write", false, some, [](world& w) { return w.open->erase(F::key(21)); },
         true},
        {"watch", false, some, [](world& w) { return w.open->watch(F::key(6)); }, true},
        {"stage", false, some, [](world& w) { return w.open->stage(); }, true},
        {"stage into a full table", true, some, [](world& w) { return w.open->stage(); }, true},
        {"commit", false, [](world& w) { w.stage_a_little(); },
         [](world& w) { return w.open->commit(); }, true},
        {"rollback", false, [](world& w) { w.stage_a_little(); },
         [](world& w) { return w.open->rollback(); }, false},
        {"rollback, stage again and commit", false, [](world& w) { w.stage_a_little(); },
         [](world& w) {
             // The first failing status is handed back at once, so a refusal in rollback or stage
             // is reported as such and the later steps do not run on top of it.
             status_t const rolled_back = w.open->rollback();
             if (failed(rolled_back))
                 return rolled_back;
             status_t const staged = w.open->stage();
             return failed(staged) ? staged : w.open->commit();
         },
         false},
        {"reset of a staged transaction", false, [](world& w) { w.stage_a_little(); },
         [](world& w) {
             // The case answers success whatever happens inside, so the sweep checks soundness and
             // leaks for it but does not compare contents.
             w.open->reset();
             return status_t::success_k;
         },
         false},
        {"destruction of a staged transaction", false, [](world& w) { w.stage_a_little(); },
         [](world& w) {
             // Destroys the staged transaction, then opens another in its place because `sweep`
             // still inspects `world.open` afterwards.
             w.open.reset();
             w.open.emplace(*w.store.transaction());
             return status_t::success_k;
         },
         false},
    };
    for (auto const& c : cases)
        sweep(c);
}

// A rollback that cannot take a write back drops it and says so. Whatever it
// dropped, staging and committing afterwards must publish exactly the view the
// transaction is left with: a key whose write was dropped keeps its committed
// value.
TYPED_TEST(MonotonicStoreFailures, RefusedRollbackThenCommitPublishesTheRemainingView) {
    using F = TypeParam;
    // `sweep` cannot be used here, as the interesting part comes after the refusal: the
    // transaction is staged and committed with whatever the rollback left it.
    tavrix_test::sweep_allocation_failures(
        [&](long n) {
            allocation_control::unlimited();
            world_t<F> world(false);
            world.stage_a_little();
            allocation_control::fail_after(n);
            status_t const rolled_back = world.open->rollback();
            allocation_control::unlimited();
            // Read after the rollback and before the stage, which hides the writes again. If the
            // write to key 1 was dropped this holds 10 for it, otherwise 11, and the store must
            // show the same after the commit.
            numbers_t const remaining = F::contents(*world.open);
            EXPECT_TRUE(monotonic_transaction_is_valid(*world.open)) << "refusing allocation " << n;
            EXPECT_EQ(world.open->stage(), status_t::success_k) << "refusing allocation " << n;
            EXPECT_TRUE(monotonic_transaction_is_valid(*world.open)) << "refusing allocation " << n;
            EXPECT_EQ(world.open->commit(), status_t::success_k) << "refusing allocation " << n;
            EXPECT_EQ(F::contents(world.store), remaining) << "refusing allocation " << n;
            EXPECT_TRUE(monotonic_store_is_valid(world.store)) << "refusing allocation " << n;
            // The status of the rollback is returned, not that of the commit, because the sweep
            // has to continue for as long as the rollback is being refused.
            return rolled_back;
        },
        [](long, status_t) {});
}

// A separate fixture, so that window operations are instantiated only for forms that keep keys in
// order. The lifting of the allocation limit is inherited.
template <typename Form>
class MonotonicOrderedStoreFailures : public MonotonicStoreFailures<Form> {};

TYPED_TEST_SUITE(MonotonicOrderedStoreFailures, tavrix_test::build_half_t<tavrix_test::ordered_monotonic_forms_t>,
                 tavrix_test::monotonic_form_names_t);

TYPED_TEST(MonotonicOrderedStoreFailures, WindowErasesAndWalks) {
    using F = TypeParam;
    using world = world_t<F>;
    auto some = [](world& w) { w.write_a_little(); };
    std::vector<sweep_case_t<F>> const cases{
        {"transaction erase_range", false, some,
         [](world& w) { return w.open->erase_range(F::key(2), F::key(21)); }, true},
        {"transaction erase_from", false, some,
         [](world& w) { return w.open->erase_from(F::key(5)); }, true},
        {"transaction erase_up_to", false, some,
         [](world& w) { return w.open->erase_up_to(F::key(100)); }, true},
        {"store erase_range", false, some,
         [](world& w) { return w.store.erase_range(F::key(2), F::key(6)); }, true},
        {"store erase_up_to", false, some,
         [](world& w) { return w.store.erase_up_to(F::key(100)); }, true},
        {"pop_smallest", false, some, [](world& w) { return w.store.pop_smallest(); }, true},
        {"transaction walks", false, some,
         [](world& w) {
             // Counts visits across the walks. The bounds 0 and 50 enclose all six visible keys,
             // so the four full walks give 24 and `smallest` adds one, making 25. A walk that
             // skipped or repeated a key would change the sum and fail the case.
             std::size_t seen = 0;
             auto count = [&](auto const&) { ++seen; };
             w.open->range(F::key(0), F::key(50), count);
             w.open->range_up_to(F::key(50), count);
             w.open->range_from(F::key(0), count);
             w.open->for_each(count);
             w.open->smallest(count);
             return seen == 4 * 6 + 1 ? status_t::success_k : status_t::unknown_k;
         },
         true},
    };
    for (auto const& c : cases)
        sweep(c);
}

} // namespace
